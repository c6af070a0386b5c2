// Planted fault: a handler of the hook's SMI takes a pointer from the raising CPU's saved R8 and reads
// through it, wherever it points.
#include "PlantedModule.h"

static EFI_STATUS EFIAPI
ReadsThroughSavedR8 (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  return ReadThroughSavedRegister (CommBuffer, EFI_SMM_SAVE_STATE_REGISTER_R8);
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  return RunShippedEntryWithPlantedHandler (ImageHandle, SystemTable, ReadsThroughSavedR8);
}
