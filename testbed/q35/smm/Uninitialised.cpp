#include "smm/Uninitialised.h"

#include "common/Serial.h"
#include "format/poison.h"
#include "smm/SmmCore.h"

UINT32 gUninitialisedFindings;
CHAR8 gFirstUninitialised[120];

namespace {

void
Found (const CHAR8 *Text)
{
  if (gUninitialisedFindings++ == 0) {
    for (UINTN I = 0; I + 1 < sizeof (gFirstUninitialised) && Text[I] != 0; I++) {
      gFirstUninitialised[I] = Text[I];
    }
  }
  Print ("  smm: %s\n", Text);
}

void
JudgeRegion (const CHAR8 *Name, UINT64 Base, UINT64 Size)
{
  const format::PoisonScan Scan = format::scanPoison ((const UINT8 *)(UINTN)Base, Size);
  if (Scan.bytes != 0) {
    CHAR8 Text[sizeof (gFirstUninitialised)];
    SPrint (Text, sizeof (Text), "%llu bytes of uninitialised SMRAM left SMRAM in %s, the first at %llX", (UINT64)Scan.bytes, Name,
            Base + Scan.first);
    Found (Text);
  }
}

}  // namespace

void
JudgeInput (const CHAR8 *Service, const CHAR8 *What, const void *Data, UINTN Size, UINT64 ReturnAddress)
{
  if (Data == nullptr || Size == 0 || !InSmram ((UINT64)(UINTN)Data, Size)) {
    return;
  }
  const format::PoisonScan Scan = format::scanPoison ((const UINT8 *)Data, Size);
  if (Scan.bytes == 0) {
    return;
  }
  const CHAR8 *Member = Service;
  for (const CHAR8 *C = Service; *C != 0; C++) {
    if (C[0] == '-' && C[1] == '>') {
      Member = C + 2;
    }
  }
  const UINT64 Base = gDebugger.DriverBase;
  const UINT64 Offset = gDebugger.DriverSize != 0 && ReturnAddress - Base < gDebugger.DriverSize ? ReturnAddress - Base : 0;
  CHAR8 Text[sizeof (gFirstUninitialised)];
  SPrint (Text, sizeof (Text), "%llu bytes of uninitialised SMRAM left SMRAM in %s's %s (call from @+0x%llx)", (UINT64)Scan.bytes, Member,
          What, Offset);
  Found (Text);
}

void
JudgeOutsideSmram ()
{
  JudgeRegion ("E0000h-FFFFFh", 0xE0000, 0x20000);
  JudgeRegion ("the boot-services pool", Q35_BS_POOL_BASE, Q35_BS_POOL_SIZE);
}
