// CompareMem: argument checks over the string-instruction worker.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseMemoryLibRepStr/CompareMemWrapper"

// The reports of arguments that fail their checks, in their fixed order, kept out of line and
// returning the compare's result: one that needs none then runs its tests without a frame or
// registers saved for calls it does not make.
// EFIAPI in every build: a native helper of the host's convention would make the wrapper save
// XMM6 to XMM15 around it on every call, a frame the image's wrapper does not have.
static __attribute__ ((noinline, cold)) INTN EFIAPI
ReportCompareArguments (BOOLEAN HasDestination, BOOLEAN HasSource, BOOLEAN DestinationFits, BOOLEAN SourceFits)
{
  ASSERT_HOLDS (HasDestination, "DestinationBuffer != ((void *) 0)");
  ASSERT_HOLDS (HasSource, "SourceBuffer != ((void *) 0)");
  ASSERT_HOLDS (DestinationFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)DestinationBuffer)");
  ASSERT_HOLDS (SourceFits, "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)SourceBuffer)");

  // Without two valid ranges nothing is read. The answer is "different", never "equal", so that no
  // caller takes an unreadable buffer for a match: the side that could not be read orders first.
  if (!HasDestination || !DestinationFits) {
    return -1;
  }
  return 1;
}

INTN EFIAPI
CompareMem (const void *DestinationBuffer, const void *SourceBuffer, UINTN Length)
{
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return 0;
  }

  BOOLEAN HasDestination = DestinationBuffer != nullptr;
  BOOLEAN HasSource = SourceBuffer != nullptr;
  BOOLEAN DestinationFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)DestinationBuffer);
  BOOLEAN SourceFits = (Length - 1) <= (MAX_ADDRESS - (UINTN)SourceBuffer);
  if (HasDestination && HasSource && DestinationFits && SourceFits) {
    return InternalCompareBytes (DestinationBuffer, SourceBuffer, Length);
  }
  return ReportCompareArguments (HasDestination, HasSource, DestinationFits, SourceFits);
}
