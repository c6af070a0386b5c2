// TEMPORARY placeholder until the HOB library lands; delete with it.
#include "Uefi.h"
EFI_STATUS EFIAPI HobListConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
