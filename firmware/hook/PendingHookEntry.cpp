// TEMPORARY placeholder until the module entry lands; delete with it.
#include "Uefi.h"
EFI_STATUS EFIAPI HookModuleEntryPoint (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
