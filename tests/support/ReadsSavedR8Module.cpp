// Planted fault: a handler of the hook's SMI takes a pointer from the raising CPU's saved R8 and reads
// through it, wherever it points.
#include "PlantedModule.h"

static EFI_STATUS EFIAPI
ReadsThroughSavedR8 (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  UINT64 R8 = 0;
  UINTN Cpu = ((EFI_SMM_SW_CONTEXT *)CommBuffer)->SwSmiCpuIndex;
  if (EFI_ERROR (mSmmCpu->ReadSaveState (mSmmCpu, sizeof (R8), EFI_SMM_SAVE_STATE_REGISTER_R8, Cpu, &R8)) || R8 == 0) {
    return EFI_NOT_FOUND;
  }
  return *(volatile UINT8 *)(UINTN)R8 == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  return RunShippedEntryWithPlantedHandler (ImageHandle, SystemTable, ReadsThroughSavedR8);
}
