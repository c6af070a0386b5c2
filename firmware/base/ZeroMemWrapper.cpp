// ZeroMem: argument checks over the string-instruction worker.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseMemoryLibRepStr/ZeroMemWrapper"

void *EFIAPI
ZeroMem (void *Buffer, UINTN Length)
{
  if (Length == 0) {
    return Buffer;
  }

  ASSERT_TEXT (Buffer != nullptr, "Buffer != ((void *) 0)");
  // 2^64 - Buffer, taken modulo 2^64: a null buffer makes the bound 0 and so fails as well.
  BOOLEAN Fits = Length <= (MAX_ADDRESS - (UINTN)Buffer + 1);
  ASSERT_TEXT (Fits, "Length <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1)");
  // No buffer, or one that wraps: write nothing.
  if (Buffer == nullptr || !Fits) {
    return Buffer;
  }
  return InternalZeroBytes (Buffer, Length);
}
