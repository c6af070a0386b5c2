// CompareMem: argument checks over the string-instruction worker.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseMemoryLibRepStr/CompareMemWrapper"

INTN EFIAPI
CompareMem (const void *DestinationBuffer, const void *SourceBuffer, UINTN Length)
{
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return 0;
  }

  ASSERT_TEXT (DestinationBuffer != nullptr, "DestinationBuffer != ((void *) 0)");
  ASSERT_TEXT (SourceBuffer != nullptr, "SourceBuffer != ((void *) 0)");
  BOOLEAN DestinationFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)DestinationBuffer);
  BOOLEAN SourceFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)SourceBuffer);
  ASSERT_TEXT (DestinationFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)DestinationBuffer)");
  ASSERT_TEXT (SourceFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)SourceBuffer)");

  // Without two valid ranges nothing is read. The answer is "different", never "equal", so that no
  // caller takes an unreadable buffer for a match: the side that could not be read orders first.
  if (DestinationBuffer == nullptr || !DestinationFits) {
    return -1;
  }
  if (SourceBuffer == nullptr || !SourceFits) {
    return 1;
  }
  return InternalCompareBytes (DestinationBuffer, SourceBuffer, Length);
}
