// Reading UEFI variables into new pool buffers, inside SMM or through the runtime services.
#pragma once
#include "Protocols.h"

// Queries the size with a null buffer, then reads into a new one. On success the caller frees
// *Data with FreePoolBuffer; on failure neither output is written.
EFI_STATUS EFIAPI ReadVariable (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *DataSize, void **Data);
void *EFIAPI AllocateVariableBuffer (UINTN Size);
EFI_STATUS EFIAPI VariableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VariableLibDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void EFIAPI VariableExitBootServicesNotify (EFI_EVENT Event, void *Context);
EFI_STATUS EFIAPI SmmVariableNotify (const EFI_GUID *Protocol, void *Interface, EFI_HANDLE Handle);

// Once set, reads wait for the SMM protocol and never fall back to the runtime services.
extern EFI_SMM_SYSTEM_TABLE2 *mVariableSmst;
extern EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable;
extern void *mSmmVariableRegistration;
extern EFI_RUNTIME_SERVICES *mVariableRuntimeServices;
extern EFI_EVENT mVariableExitBootServicesEvent;
extern BOOLEAN mVariableAtRuntime;
extern UINT64 mMapRegionAddress;
extern UINT64 mMapRegionSize;
// Region address plus the volume's HeaderLength, or 0 without a region.
extern UINT64 mMapVolumeDataAddress;
