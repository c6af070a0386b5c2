// Configuration-table lookup and the HOB list the pre-boot phase left behind.
#pragma once
#include "Uefi.h"
#include "PiHob.h"

EFI_STATUS EFIAPI FindConfigurationTable (const EFI_GUID *TableGuid, void **Table);
void *EFIAPI LocateHobList ();
void *EFIAPI FindNextHobOfType (UINT16 Type, const void *HobStart);
void *EFIAPI FindNextGuidHob (const EFI_GUID *Guid, const void *HobStart);
void *EFIAPI FindFirstGuidHob (const EFI_GUID *Guid);
EFI_STATUS EFIAPI HobListConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern void *mHobList;
