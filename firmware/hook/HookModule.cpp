// The module entry and the software-SMI service it leaves behind: the hook raises SMI 0xC1 through the
// command port, and the handler finds the raising CPU by its saved AL and BX.
#include "hook/Int15Hook.h"
#include "BuildSettings.h"
#include "Guids.h"
#include "base/BaseLib.h"
#include "config/KernelConfig.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

UINT8 mHookParameter7;
UINT8 mHookParameter8;
EFI_SMM_CPU_PROTOCOL *mSmmCpu;

// Kernel configuration byte offset of each settings byte, in settings-byte order.
static const UINT8 mHookSettingsOffsets[sizeof (INT15_HOOK_SETTINGS)] = { 68, 69, 66, 67, 63, 64, 65 };

EFI_STATUS EFIAPI
ReadHookSettings (INT15_HOOK_SETTINGS *Settings)
{
  if (Settings == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  KERNEL_CONFIG_RECORD KernelConfig;
  if (EFI_ERROR (ReadKernelConfig (&KernelConfig))) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < sizeof (INT15_HOOK_SETTINGS); Index++) {
    Settings->Byte[Index] = KernelConfig.Bytes[mHookSettingsOffsets[Index]];
  }
  return EFI_SUCCESS;
}

void EFIAPI
HookSmiWorker ()
{
  // The hook's SMI service has nothing further to do in this system.
}

EFI_STATUS EFIAPI
HookSwSmiHandler (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  // Both pointers are written only at start-up, so the scan keeps its own copies: read through the
  // globals, they would be loaded again around every call. NumberOfCpus is still read on every pass.
  EFI_SMM_SYSTEM_TABLE2 *Smst = gSmst;
  EFI_SMM_CPU_PROTOCOL *SmmCpu = mSmmCpu;
  // Without the CPU protocol no save state can be read, so no CPU can be the raising one.
  if (Smst == nullptr || SmmCpu == nullptr) {
    return EFI_NOT_FOUND;
  }

  for (UINTN CpuIndex = 0; CpuIndex < Smst->NumberOfCpus; CpuIndex++) {
    // Each CPU starts from values that match nothing: a read that answers success without writing
    // its buffer must not leave the match to an earlier CPU's values or to what the stack held.
    // The two values sit side by side, so one store makes both known.
    UINT32 Saved[2] = { 0, 0 };
    UINT32 *SavedEax = &Saved[0];
    UINT32 *SavedEbx = &Saved[1];
    EFI_STATUS EaxStatus = SmmCpu->ReadSaveState (SmmCpu, sizeof (UINT32), EFI_SMM_SAVE_STATE_REGISTER_RAX, CpuIndex, SavedEax);
    EFI_STATUS EbxStatus = SmmCpu->ReadSaveState (SmmCpu, sizeof (UINT32), EFI_SMM_SAVE_STATE_REGISTER_RBX, CpuIndex, SavedEbx);
    // A save state that could not be read left its buffer unwritten: that CPU does not match.
    if (EFI_ERROR (EaxStatus) || EFI_ERROR (EbxStatus)) {
      continue;
    }
    if ((UINT8)*SavedEax == HOOK_SW_SMI_VALUE && (UINT16)*SavedEbx == PCD_SW_SMI_COMMAND_PORT) {
      HookSmiWorker ();
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  INT15_HOOK_SETTINGS Settings;
  ZeroMem (&Settings, sizeof (Settings));

  // Unreadable settings are no failure: the image then gets 0 and the build default.
  mHookParameter8 = PCD_DEFAULT_HOOK_PARAMETER_BYTE8;
  if (!EFI_ERROR (ReadHookSettings (&Settings))) {
    mHookParameter7 = Settings.Byte[1];
    mHookParameter8 = Settings.Byte[0];
  }

  EFI_STATUS Status = InstallInt15OpRom (ImageHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Without the SMM table bound there is nothing to locate the protocols in.
  if (gSmst == nullptr) {
    return EFI_NOT_READY;
  }
  // A lookup that succeeds without an interface is as good as none: nothing is called through null.
  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = nullptr;
  Status = gSmst->SmmLocateProtocol (&gEfiSmmSwDispatch2ProtocolGuid, nullptr, (void **)&SwDispatch);
  Status = LookupStatus (Status, SwDispatch);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gSmst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, (void **)&mSmmCpu);
  Status = LookupStatus (Status, mSmmCpu);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_SMM_SW_REGISTER_CONTEXT SwContext;
  SwContext.SwSmiInputValue = HOOK_SW_SMI_VALUE;
  EFI_HANDLE DispatchHandle = nullptr;
  Status = SwDispatch->Register (SwDispatch, HookSwSmiHandler, &SwContext, &DispatchHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}
