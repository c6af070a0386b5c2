// Variable reading. In SMM the SMM variable protocol serves (found at start-up or when it is installed);
// outside SMM the runtime GetVariable serves until ExitBootServices.
#include "config/Variable.h"
#include "config/FlashDeviceMap.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "services/MemoryAllocation.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"
#include "PiFirmwareVolume.h"

#define DEBUG_SOURCE_PATH "Library/DxeVariableLib/DxeVariable"

EFI_SMM_SYSTEM_TABLE2 *mVariableSmst;
EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable;
void *mSmmVariableRegistration;
EFI_RUNTIME_SERVICES *mVariableRuntimeServices;
EFI_EVENT mVariableExitBootServicesEvent;
BOOLEAN mVariableAtRuntime;
UINT64 mMapRegionAddress;
UINT64 mMapRegionSize;
UINT64 mMapVolumeDataAddress;

// One read by the service that is current now; the choice is made anew for every read.
static EFI_STATUS
GetVariableThroughService (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *DataSize, void *Data)
{
  if (mSmmVariable != nullptr) {
    // A protocol without the read it exists for serves nothing: there is nothing to call.
    if (mSmmVariable->SmmGetVariable == nullptr) {
      return EFI_UNSUPPORTED;
    }
    return mSmmVariable->SmmGetVariable (VariableName, VendorGuid, nullptr, DataSize, Data);
  }
  // In SMM before the protocol is installed, and after a constructor that failed before choosing
  // a service, there is nothing to call.
  if (mVariableSmst != nullptr || mVariableRuntimeServices == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return mVariableRuntimeServices->GetVariable (VariableName, VendorGuid, nullptr, DataSize, Data);
}

EFI_STATUS EFIAPI
ReadVariable (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *DataSize, void **Data)
{
  if (DataSize == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mVariableSmst == nullptr && mVariableAtRuntime) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINTN Size = 0;
  EFI_STATUS Status = GetVariableThroughService (VariableName, VendorGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A query without a buffer that does not fail has delivered nothing; it must not pass for a read.
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }

  const UINTN BufferSize = Size;
  void *Buffer = AllocateVariableBuffer (BufferSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = GetVariableThroughService (VariableName, VendorGuid, &Size, Buffer);
  if (!EFI_ERROR (Status) && Size > BufferSize) {
    // The service claims more data than the buffer it was given can hold.
    Status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR (Status)) {
    FreePoolBuffer (Buffer);
    return Status;
  }

  *DataSize = Size;
  *Data = Buffer;
  return EFI_SUCCESS;
}

void *EFIAPI
AllocateVariableBuffer (UINTN Size)
{
  void *Buffer = nullptr;
  EFI_STATUS Status;
  if (mVariableSmst != nullptr) {
    Status = mVariableSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Buffer);
  } else if (mVariableAtRuntime) {
    return nullptr;
  } else {
    Status = gBS->AllocatePool (EfiBootServicesData, Size, &Buffer);
  }
  if (EFI_ERROR (Status) || Buffer == nullptr) {
    return nullptr;
  }
  // Its owner releases it with FreePoolBuffer, which must find this SMM pool even without SMRAM ranges.
  RememberSmmPoolBuffer (Buffer, mVariableSmst);
  ZeroMem (Buffer, Size);
  return Buffer;
}

static void
LocateFlashRegions ()
{
  mMapRegionAddress = GetFlashRegionAddressById (&gFlashRegionFirstTypeGuid, &gZeroGuid, 1);
  mMapRegionSize = GetFlashRegionSizeById (&gFlashRegionFirstTypeGuid, &gZeroGuid, 1);

  // The volume's contents begin HeaderLength bytes into the region; with no region there is no header to read.
  UINT64 VolumeAddress = GetFlashRegionAddressByType (&gFlashRegionVolumeTypeGuid, 1);
  if (VolumeAddress == 0) {
    mMapVolumeDataAddress = 0;
    return;
  }
  UINT16 HeaderLength = 0;
  CopyMem (&HeaderLength, (const UINT8 *)(UINTN)VolumeAddress + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength),
           sizeof (HeaderLength));
  mMapVolumeDataAddress = VolumeAddress + HeaderLength;
}

EFI_STATUS EFIAPI
VariableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  LocateFlashRegions ();

  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  if (LocateSmmBase2AndAskInSmm (SmmBase2AnyNonError, &SmmBase2)) {
    SmmBase2 = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (void **)&SmmBase2);
    Status = LookupStatus (Status, SmmBase2);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
    Status = LookupStatus (Status, Smst);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    mVariableSmst = Smst;

    Status = mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, (void **)&mSmmVariable);
    if (!EFI_ERROR (LookupStatus (Status, mSmmVariable))) {
      return EFI_SUCCESS;
    }
    mSmmVariable = nullptr;
    Status = mVariableSmst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, SmmVariableNotify, &mSmmVariableRegistration);
    // A registration that failed registered nothing, whatever it wrote: nothing for the destructor to cancel.
    if (EFI_ERROR (Status)) {
      mSmmVariableRegistration = nullptr;
    }
    return Status;
  }

  mVariableRuntimeServices = gRT;
  EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableExitBootServicesNotify, nullptr,
                                          &gEfiEventExitBootServicesGuid, &mVariableExitBootServicesEvent);
  // An event that was not created is none for the destructor to close, whatever the call wrote.
  if (EFI_ERROR (Status)) {
    mVariableExitBootServicesEvent = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI
VariableLibDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  ASSERT_TEXT (gBS != nullptr, "gBS != ((void *) 0)");

  if (mVariableExitBootServicesEvent != nullptr && gBS != nullptr) {
    EFI_STATUS Status = gBS->CloseEvent (mVariableExitBootServicesEvent);
    ASSERT_EFI_ERROR (Status);
    mVariableExitBootServicesEvent = nullptr;
  }

  if (mVariableSmst != nullptr && mSmmVariableRegistration != nullptr) {
    // A null function cancels the notification.
    mVariableSmst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, nullptr, &mSmmVariableRegistration);
    mSmmVariableRegistration = nullptr;
  }
  return EFI_SUCCESS;
}

void EFIAPI
VariableExitBootServicesNotify (EFI_EVENT Event, void *Context)
{
  mVariableAtRuntime = 1;
  gBS->CloseEvent (Event);
  if (Event == mVariableExitBootServicesEvent) {
    // Closed already; the destructor must not close it again.
    mVariableExitBootServicesEvent = nullptr;
  }
}

EFI_STATUS EFIAPI
SmmVariableNotify (const EFI_GUID *Protocol, void *Interface, EFI_HANDLE Handle)
{
  EFI_STATUS Status = mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, (void **)&mSmmVariable);
  if (EFI_ERROR (Status)) {
    mSmmVariable = nullptr;
  }
  return Status;
}
