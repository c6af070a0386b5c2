// TEMPORARY placeholders until the service table and pool library lands; delete with it.
#include "services/ServiceTables.h"
EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
// Nothing here assigns it: BindSmmServicesTable only reports success and leaves the pointer null.
EFI_SMM_SYSTEM_TABLE2 *gSmst;
EFI_STATUS EFIAPI BindSmmServicesTable (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
// st is dereferenced at once, so it must not be null, and gBS may be used only after this has run.
EFI_STATUS EFIAPI BindBootServicesTables (EFI_HANDLE h, EFI_SYSTEM_TABLE *st) { gImageHandle = h; gST = st; gBS = st->BootServices; return EFI_SUCCESS; }
EFI_STATUS EFIAPI LoadSmramRanges (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FreeSmramRanges (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BindRuntimeServicesTable (EFI_HANDLE, EFI_SYSTEM_TABLE *st) { gRT = st->RuntimeServices; return EFI_SUCCESS; }

