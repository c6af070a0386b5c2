// The image's entry: revision test, constructors, the module entry under its jump buffer, destructors on failure.
#include "entry/DriverEntry.h"
#include "BuildSettings.h"
#include "Protocols.h"
#include "diagnostics/Debug.h"
#include "services/ServiceTables.h"

// Takes the image from load to a finished start and ties its clean-up to the outcome. A failed
// entry runs the destructors at once; after a success they are left to the unload handler.
#define DEBUG_SOURCE_PATH "MdePkg/Library/UefiDriverEntryPoint/DriverEntryPoint"

extern "C" EFI_STATUS EFIAPI
ModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // Tested before any constructor runs, so this return has nothing to undo. A required revision of
  // 0 turns the test off.
  if (PCD_REQUIRED_UEFI_REVISION != 0 && SystemTable->Hdr.Revision < PCD_REQUIRED_UEFI_REVISION) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  RunLibraryConstructors (ImageHandle, SystemTable);

  if constexpr (PCD_UNLOAD_IMAGE_COUNT != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (void **)&LoadedImage);
    ASSERT_EFI_ERROR (Status);
    if (!EFI_ERROR (Status) && LoadedImage != nullptr) {
      LoadedImage->Unload = ModuleUnloadHandler;
    }
  }

  EFI_STATUS Status = RunModuleEntryPoints (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    RunLibraryDestructors (ImageHandle, SystemTable);
  }
  return Status;
}

EFI_STATUS EFIAPI
ModuleUnloadHandler (EFI_HANDLE ImageHandle)
{
  // The module has no unload routines of its own.
  EFI_STATUS Status = EFI_SUCCESS;
  if (!EFI_ERROR (Status)) {
    // An unload call brings only the image handle, so the system table comes from the global.
    RunLibraryDestructors (ImageHandle, gST);
  }
  return Status;
}
