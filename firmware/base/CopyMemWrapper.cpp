// CopyMem: range checks over the string-instruction worker.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseMemoryLibRepStr/CopyMemWrapper"

void *EFIAPI
CopyMem (void *DestinationBuffer, const void *SourceBuffer, UINTN Length)
{
  if (Length == 0) {
    return DestinationBuffer;
  }

  BOOLEAN DestinationFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)DestinationBuffer);
  BOOLEAN SourceFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)SourceBuffer);
  ASSERT_TEXT (DestinationFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)DestinationBuffer)");
  ASSERT_TEXT (SourceFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)SourceBuffer)");
  // A range past the top of the address space has no valid end: copy nothing.
  if (!DestinationFits || !SourceFits) {
    return DestinationBuffer;
  }

  if (DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  return InternalCopyBytes (DestinationBuffer, SourceBuffer, Length);
}
