// TEMPORARY placeholders until PCD access and the checkpoint list land; delete with them.
#include "Uefi.h"
EFI_STATUS EFIAPI PcdAccessConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI PcdAccessDestructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI PublishCheckpointList (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
