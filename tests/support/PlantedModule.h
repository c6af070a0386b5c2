// For the planted-fault fixture modules (the real module plus one deliberate SMM fault each, built into
// fixture images and never shipped). The shipped entry runs under another name; under
// RunShippedEntryWithPlantedHandler its registration of the hook's SMI handler is passed through, so
// that a planted handler runs first on every SMI 0xC1 and the real handler then gives the answer the
// scenarios expect (a value takes one handler only).
#pragma once
#define HookModuleEntryPoint ShippedHookModuleEntryPoint
#include "hook/HookModule.cpp"
#undef HookModuleEntryPoint

static EFI_SMM_HANDLER_ENTRY_POINT2 volatile mPlantedHandler;  // volatile: called as itself, not inlined
static EFI_SMM_HANDLER_ENTRY_POINT2 mShippedHandler;
static EFI_SMM_SYSTEM_TABLE2 *mRealSmst;
static EFI_SMM_SYSTEM_TABLE2 mPassingSmst;
static EFI_SMM_SW_DISPATCH2_PROTOCOL *mRealSwDispatch;
static EFI_SMM_SW_DISPATCH2_PROTOCOL mPassingSwDispatch;

static EFI_STATUS EFIAPI
PlantedThenShipped (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  mPlantedHandler (DispatchHandle, Context, CommBuffer, CommBufferSize);
  return mShippedHandler (DispatchHandle, Context, CommBuffer, CommBufferSize);
}

static EFI_STATUS EFIAPI
PassingRegister (const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_SMM_SW_REGISTER_CONTEXT *Context,
                 EFI_HANDLE *DispatchHandle)
{
  mShippedHandler = Handler;
  return mRealSwDispatch->Register (mRealSwDispatch, PlantedThenShipped, Context, DispatchHandle);
}

static EFI_STATUS EFIAPI
PassingLocateProtocol (const EFI_GUID *Protocol, void *Registration, void **Interface)
{
  EFI_STATUS Status = mRealSmst->SmmLocateProtocol (Protocol, Registration, Interface);
  if (!EFI_ERROR (Status) && Interface != nullptr && *Interface != nullptr && CompareGuid (Protocol, &gEfiSmmSwDispatch2ProtocolGuid)) {
    mRealSwDispatch = (EFI_SMM_SW_DISPATCH2_PROTOCOL *)*Interface;
    CopyMem (&mPassingSwDispatch, mRealSwDispatch, sizeof (mPassingSwDispatch));
    mPassingSwDispatch.Register = PassingRegister;
    *Interface = &mPassingSwDispatch;
  }
  return Status;
}

// Runs the shipped entry with the planted handler put before the real one.
static inline EFI_STATUS
RunShippedEntryWithPlantedHandler (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, EFI_SMM_HANDLER_ENTRY_POINT2 Planted)
{
  mPlantedHandler = Planted;
  mRealSmst = gSmst;
  if (gSmst != nullptr) {
    CopyMem (&mPassingSmst, gSmst, sizeof (mPassingSmst));
    mPassingSmst.SmmLocateProtocol = PassingLocateProtocol;
    gSmst = &mPassingSmst;
  }
  EFI_STATUS Status = ShippedHookModuleEntryPoint (ImageHandle, SystemTable);
  gSmst = mRealSmst;
  return Status;
}

// The Compatibility16 table, found as the installer finds it (null without one).
static inline EFI_COMPATIBILITY16_TABLE *
PlantedFindCompatibility16Table ()
{
  for (UINTN Address = 0xFE000; Address <= 0xFFFF0; Address += 0x10) {
    if (*(const volatile UINT32 *)Address == EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      return (EFI_COMPATIBILITY16_TABLE *)Address;
    }
  }
  return nullptr;
}

// The planted read: the pointer the raising CPU's saved `Register` holds, read through wherever it
// points. Always inlined, so that the read is made in (and named by) the handler that plants it.
static inline __attribute__ ((always_inline)) EFI_STATUS
ReadThroughSavedRegister (void *CommBuffer, EFI_SMM_SAVE_STATE_REGISTER Register)
{
  UINT64 Pointer = 0;
  UINTN Cpu = ((EFI_SMM_SW_CONTEXT *)CommBuffer)->SwSmiCpuIndex;
  if (EFI_ERROR (mSmmCpu->ReadSaveState (mSmmCpu, sizeof (Pointer), Register, Cpu, &Pointer)) || Pointer == 0) {
    return EFI_NOT_FOUND;
  }
  return *(volatile UINT8 *)(UINTN)Pointer == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}
