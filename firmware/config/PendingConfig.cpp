// TEMPORARY placeholders until the flash map and variable libraries land; delete with them.
#include "Uefi.h"
EFI_STATUS EFIAPI FlashMapLibConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FlashMapLibDestructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI VariableLibConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI VariableLibDestructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
#include "config/KernelConfig.h"
EFI_STATUS EFIAPI ReadKernelConfig (KERNEL_CONFIG_RECORD *) { return EFI_NOT_FOUND; }
