// A deliberately broken module for the memory audit's test, built into a fixture image and never
// shipped: the real module, plus a second software-SMI handler (value 0xC2) that makes the classic
// SMM fault of taking a pointer from the raising CPU's saved RSI and reading through it.
#include "PlantedModule.h"

static EFI_STATUS EFIAPI
ReadsThroughSavedRsi (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  return ReadThroughSavedRegister (CommBuffer, EFI_SMM_SAVE_STATE_REGISTER_RSI);
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status = ShippedHookModuleEntryPoint (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = nullptr;
  Status = gSmst->SmmLocateProtocol (&gEfiSmmSwDispatch2ProtocolGuid, nullptr, (void **)&SwDispatch);
  if (EFI_ERROR (Status) || SwDispatch == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_SMM_SW_REGISTER_CONTEXT SwContext;
  SwContext.SwSmiInputValue = 0xC2;
  EFI_HANDLE DispatchHandle = nullptr;
  return SwDispatch->Register (SwDispatch, ReadsThroughSavedRsi, &SwContext, &DispatchHandle);
}
