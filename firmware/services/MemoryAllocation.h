// Pool memory: buffers come from the SMM pool and go back to the pool they lie in.
#pragma once
#include "PiSmm.h"

void *EFIAPI AllocatePoolBuffer (UINTN AllocationSize);
void *EFIAPI AllocatePoolBufferOfType (EFI_MEMORY_TYPE PoolType, UINTN AllocationSize);
BOOLEAN EFIAPI IsBufferInSmram (EFI_PHYSICAL_ADDRESS Buffer);
void EFIAPI FreePoolBuffer (void *Buffer);
EFI_STATUS EFIAPI LoadSmramRanges (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FreeSmramRanges (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern EFI_SMRAM_DESCRIPTOR *mSmramRanges;
extern UINTN mSmramRangeCount;
