// The global service table pointers, bound by the first four constructors.
#pragma once
#include "PiSmm.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;

EFI_STATUS EFIAPI BindSmmServicesTable (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI BindBootServicesTables (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI BindRuntimeServicesTable (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
