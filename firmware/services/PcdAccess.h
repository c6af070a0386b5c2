// Read access to the PCD values published by the platform's PCD driver.
#pragma once
#include "Protocols.h"

// Needs gBS bound beforehand, since each protocol lookup goes through it.
EFI_STATUS EFIAPI PcdAccessConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PcdAccessDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void EFIAPI ConvertPcdPointers (EFI_EVENT Event, void *Context);
// Null when neither lookup yields an instance, which GetPcd64 checks for before reading.
EFI_PCD_PROTOCOL *EFIAPI GetPiPcdInstance ();
UINT64 EFIAPI GetPcd64 (const EFI_GUID *TokenSpaceGuid, UINTN TokenNumber);

extern PCD_PROTOCOL *mPcdProtocol;
extern EFI_PCD_PROTOCOL *mPiPcdProtocol;
extern EFI_PCD_PROTOCOL *mSmmPiPcdProtocol;
extern GET_PCD_INFO_PROTOCOL *mPcdInfoProtocol;
extern EFI_GET_PCD_INFO_PROTOCOL *mPiPcdInfoProtocol;
// Non-null makes GetPiPcdInstance try the SMM lookup first and keeps the destructor from closing
// the event.
extern EFI_SMM_SYSTEM_TABLE2 *mPcdSmst;
extern EFI_EVENT mPcdAddressChangeEvent;
