// Pool memory: buffers come from the SMM pool; a buffer handed out here goes back to the SMM pool that
// gave it, any other to the pool the SMRAM ranges read at start-up say.
#pragma once
#include "PiSmm.h"

void *EFIAPI AllocatePoolBuffer (UINTN AllocationSize);
void *EFIAPI AllocatePoolBufferOfType (EFI_MEMORY_TYPE PoolType, UINTN AllocationSize);
BOOLEAN EFIAPI IsBufferInSmram (EFI_PHYSICAL_ADDRESS Buffer);
void EFIAPI FreePoolBuffer (void *Buffer);
// For a buffer a library took from the SMM pool of Smst itself: FreePoolBuffer gives it back there.
void EFIAPI RememberSmmPoolBuffer (void *Buffer, EFI_SMM_SYSTEM_TABLE2 *Smst);
EFI_STATUS EFIAPI LoadSmramRanges (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FreeSmramRanges (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern EFI_SMRAM_DESCRIPTOR *mSmramRanges;
extern UINTN mSmramRangeCount;
