// PCD access: the protocols are located once; the SMM instance is preferred when the image runs in SMM.
#include "services/PcdAccess.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

PCD_PROTOCOL *mPcdProtocol;
EFI_PCD_PROTOCOL *mPiPcdProtocol;
EFI_PCD_PROTOCOL *mSmmPiPcdProtocol;
GET_PCD_INFO_PROTOCOL *mPcdInfoProtocol;
EFI_GET_PCD_INFO_PROTOCOL *mPiPcdInfoProtocol;
EFI_SMM_SYSTEM_TABLE2 *mPcdSmst;
EFI_EVENT mPcdAddressChangeEvent;

static BOOLEAN
ImageIsRuntimeCode (EFI_HANDLE ImageHandle)
{
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (void **)&LoadedImage);
  return !EFI_ERROR (Status) && LoadedImage != nullptr && LoadedImage->ImageCodeType == EfiRuntimeServicesCode;
}

EFI_STATUS EFIAPI
PcdAccessConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // A missing protocol leaves its pointer null, whatever the failed lookup wrote into it; the get
  // routine looks again later.
  if (EFI_ERROR (gBS->LocateProtocol (&gPcdProtocolGuid, nullptr, (void **)&mPcdProtocol))) {
    mPcdProtocol = nullptr;
  }
  if (EFI_ERROR (gBS->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, (void **)&mPiPcdProtocol))) {
    mPiPcdProtocol = nullptr;
  }
  if (EFI_ERROR (gBS->LocateProtocol (&gGetPcdInfoProtocolGuid, nullptr, (void **)&mPcdInfoProtocol))) {
    mPcdInfoProtocol = nullptr;
  }
  if (EFI_ERROR (gBS->LocateProtocol (&gEfiGetPcdInfoProtocolGuid, nullptr, (void **)&mPiPcdInfoProtocol))) {
    mPiPcdInfoProtocol = nullptr;
  }

  // Only an exact success counts: a warning leaves the image outside SMM.
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  if (LocateSmmBase2AndAskInSmm (SmmBase2ExactSuccess, &SmmBase2)) {
    // A table that was not given is none: the reads then go to the boot-services instance.
    EFI_STATUS Status = SmmBase2->GetSmstLocation (SmmBase2, &mPcdSmst);
    if (EFI_ERROR (Status)) {
      mPcdSmst = nullptr;
    }
    return Status;
  }

  // Only runtime code outlives the switch to virtual addresses and must follow it.
  if (!ImageIsRuntimeCode (ImageHandle)) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertPcdPointers, nullptr,
                                          &gEfiEventVirtualAddressChangeGuid, &mPcdAddressChangeEvent);
  // An event that was not created is none for the destructor to close, whatever the call wrote.
  if (EFI_ERROR (Status)) {
    mPcdAddressChangeEvent = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI
PcdAccessDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (mPcdSmst == nullptr && ImageIsRuntimeCode (ImageHandle) && mPcdAddressChangeEvent != nullptr) {
    gBS->CloseEvent (mPcdAddressChangeEvent);
  }
  return EFI_SUCCESS;
}

void EFIAPI
ConvertPcdPointers (EFI_EVENT Event, void *Context)
{
  // The SMM-side pointers live in SMRAM and are never remapped.
  gRT->ConvertPointer (0, (void **)&mPcdProtocol);
  gRT->ConvertPointer (0, (void **)&mPiPcdProtocol);
  gRT->ConvertPointer (0, (void **)&mPcdInfoProtocol);
  gRT->ConvertPointer (0, (void **)&mPiPcdInfoProtocol);
}

EFI_PCD_PROTOCOL *EFIAPI
GetPiPcdInstance ()
{
  if (mPcdSmst != nullptr) {
    if (mSmmPiPcdProtocol != nullptr) {
      return mSmmPiPcdProtocol;
    }
    EFI_STATUS Status = mPcdSmst->SmmLocateProtocol (&gEfiPcdProtocolGuid, nullptr, (void **)&mSmmPiPcdProtocol);
    if (Status == EFI_SUCCESS && mSmmPiPcdProtocol != nullptr) {
      return mSmmPiPcdProtocol;
    }
    // Only an exact success serves this read. An interface that came with a warning is real and is
    // kept for the next read; what a failed lookup wrote may be anything, and it is asked again.
    if (EFI_ERROR (Status)) {
      mSmmPiPcdProtocol = nullptr;
    }
  }

  if (mPiPcdProtocol != nullptr) {
    return mPiPcdProtocol;
  }
  EFI_STATUS Status = gBS->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, (void **)&mPiPcdProtocol);
  if (EFI_ERROR (Status)) {
    mPiPcdProtocol = nullptr;
  }
  return mPiPcdProtocol;
}

UINT64 EFIAPI
GetPcd64 (const EFI_GUID *TokenSpaceGuid, UINTN TokenNumber)
{
  // With no PCD database at all every value reads as 0, which the callers take as "not configured".
  EFI_PCD_PROTOCOL *Pcd = GetPiPcdInstance ();
  if (Pcd == nullptr || Pcd->Get64 == nullptr) {
    return 0;
  }
  return Pcd->Get64 (TokenSpaceGuid, TokenNumber);
}
