// The bottom floor of the SMM core: what every part of it may use and that uses none of them (the
// platform faults, the variant asked for at boot, where each CPU's save state lies).
#pragma once
#include "Base.h"
#include "common/Machine.h"

// A misuse of the machine's services: counted, the first kept for normal mode, each printed.
void PlatformFault (const CHAR8 *Format, ...) __attribute__ ((format (printf, 1, 2)));
extern UINT32 gPlatformFaults;
extern CHAR8 gFirstPlatformFault[96];

// The platform variant normal mode asked for at boot: "no-hob-list" boots without a HOB list,
// "unlock-fails" has Legacy Region2 UnLock fail and leave the region read-only; the broken ones,
// "no-smram-lock" and "region-lock-ignored", exist to show the run's checks failing.
extern CHAR8 gVariant[Q35_VARIANT_SIZE];
BOOLEAN IsVariant (const CHAR8 *Name);

UINT8 *SaveStateOf (UINTN CpuIndex);  // the CPU's save-state map base (its SMBASE)
