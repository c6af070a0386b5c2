// The module's own logic: its entry, the software-SMI service and the hook image installer.
#pragma once
#include "Protocols.h"

#define HOOK_SW_SMI_VALUE 0xC1

#pragma pack(push, 1)
struct INT15_HOOK_SETTINGS {
  UINT8 Byte[7];
};
#pragma pack(pop)

EFI_STATUS EFIAPI HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ReadHookSettings (INT15_HOOK_SETTINGS *Settings);
EFI_STATUS EFIAPI HookSwSmiHandler (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize);
void EFIAPI HookSmiWorker ();
EFI_STATUS EFIAPI InstallInt15OpRom (EFI_HANDLE ImageHandle);

extern UINT8 mHookParameter7;
extern UINT8 mHookParameter8;
extern EFI_SMM_CPU_PROTOCOL *mSmmCpu;
