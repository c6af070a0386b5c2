// CopyMem: range checks over the string-instruction worker.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseMemoryLibRepStr/CopyMemWrapper"

// The reports of a range that fails its check, kept out of line and returning the copy's result: a
// copy that needs none then runs its tests without a frame or registers saved for calls it does not make.
// EFIAPI in every build: a native helper of the host's convention would make the wrapper save
// XMM6 to XMM15 around it on every call, a frame the image's wrapper does not have.
static __attribute__ ((noinline, cold)) void *EFIAPI
ReportCopyRanges (void *DestinationBuffer, BOOLEAN DestinationFits, BOOLEAN SourceFits)
{
  ASSERT_HOLDS (DestinationFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)DestinationBuffer)");
  ASSERT_HOLDS (SourceFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)SourceBuffer)");
  // Opaque to the optimiser: otherwise the caller keeps the argument alive across the call to return
  // it itself, which costs the frame this helper exists to save.
  __asm__(""
          : "+r"(DestinationBuffer));
  return DestinationBuffer;
}

void *EFIAPI
CopyMem (void *DestinationBuffer, const void *SourceBuffer, UINTN Length)
{
  if (Length == 0) {
    return DestinationBuffer;
  }

  BOOLEAN DestinationFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)DestinationBuffer);
  BOOLEAN SourceFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)SourceBuffer);
  // A range past the top of the address space has no valid end: copy nothing.
  if (!DestinationFits || !SourceFits) {
    return ReportCopyRanges (DestinationBuffer, DestinationFits, SourceFits);
  }

  if (DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  return InternalCopyBytes (DestinationBuffer, SourceBuffer, Length);
}
