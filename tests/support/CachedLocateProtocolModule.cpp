// Planted fault: the entry copies gBS->LocateProtocol into a module global (inside SMRAM), and a
// handler of the hook's SMI calls boot services through that copy. No table slot is involved.
#include "PlantedModule.h"

static EFI_LOCATE_PROTOCOL mCachedLocateProtocol;

static EFI_STATUS EFIAPI
CallsCachedLocateProtocol (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  void *Interface = nullptr;
  return mCachedLocateProtocol (&gEfiLegacyBiosProtocolGuid, nullptr, &Interface);
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  mCachedLocateProtocol = SystemTable->BootServices->LocateProtocol;
  return RunShippedEntryWithPlantedHandler (ImageHandle, SystemTable, CallsCachedLocateProtocol);
}
