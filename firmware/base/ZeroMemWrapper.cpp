// ZeroMem: argument checks over the string-instruction worker.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseMemoryLibRepStr/ZeroMemWrapper"

// The reports of a buffer that fails its checks, kept out of line and returning the zeroing's result:
// one that needs none then runs its tests without a frame or registers saved for calls it does not make.
// EFIAPI in every build: a native helper of the host's convention would make the wrapper save
// XMM6 to XMM15 around it on every call, a frame the image's wrapper does not have.
static __attribute__ ((noinline, cold)) void *EFIAPI
ReportZeroArguments (void *Buffer, BOOLEAN HasBuffer, BOOLEAN Fits)
{
  ASSERT_HOLDS (HasBuffer, "Buffer != ((void *) 0)");
  ASSERT_HOLDS (Fits, "Length <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1)");
  // Opaque to the optimiser: otherwise the caller keeps the argument alive across the call to return
  // it itself, which costs the frame this helper exists to save.
  __asm__(""
          : "+r"(Buffer));
  return Buffer;
}

void *EFIAPI
ZeroMem (void *Buffer, UINTN Length)
{
  if (Length == 0) {
    return Buffer;
  }

  BOOLEAN HasBuffer = Buffer != nullptr;
  // 2^64 - Buffer, taken modulo 2^64: a null buffer makes the bound 0 and so fails as well.
  BOOLEAN Fits = Length <= (MAX_ADDRESS - (UINTN)Buffer + 1);
  // No buffer, or one that wraps: write nothing.
  if (!HasBuffer || !Fits) {
    return ReportZeroArguments (Buffer, HasBuffer, Fits);
  }
  return InternalZeroBytes (Buffer, Length);
}
