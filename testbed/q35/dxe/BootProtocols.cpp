// The boot database's SMM-facing protocols, as a platform's SMM IPL leaves them: SMM Base2, SMM
// Access2 (the real TSEG), and the status code runtime protocol (COM1, through the same listener).
#include "dxe/BootServices.h"
#include "common/Io.h"
#include "smm/CallLog.h"

#pragma clang section bss = ".boot.bss" data = ".boot.data" rodata = ".boot.rodata" text = ".boot.text"

namespace {

// SMM Base2: the driver starts in SMM.
EFI_STATUS EFIAPI
InSmm (const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram)
{
  Q35_CALL (SmmBase2InSmm);
  Q35_INJECT (EFI_DEVICE_ERROR);
  if (InSmram == nullptr) {
    return Log.End (EFI_INVALID_PARAMETER);
  }
  *InSmram = TRUE;
  Log.OutBoolean ("InSmram", *InSmram);
  return Log.End (EFI_SUCCESS);
}
EFI_STATUS EFIAPI
GetSmstLocation (const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  Q35_CALL (SmmBase2GetSmstLocation);
  Q35_INJECT (EFI_UNSUPPORTED);
  if (Smst == nullptr) {
    return Log.End (EFI_INVALID_PARAMETER);
  }
  *Smst = &gSmst;
  return Log.End (EFI_SUCCESS);
}
EFI_SMM_BASE2_PROTOCOL mSmmBase2 = { InSmm, GetSmstLocation };

// SMM Access2: one range, TSEG as the chipset decodes it.
EFI_STATUS
ListSmram (UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap)
{
  if (SmramMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*SmramMapSize < sizeof (EFI_SMRAM_DESCRIPTOR)) {
    *SmramMapSize = sizeof (EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (SmramMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Locked = (PciRead8 (MCH_DEVICE, 0, MCH_SMRAM) & SMRAM_D_LCK) != 0;
  SmramMap[0] = { Q35_TSEG_BASE, Q35_TSEG_BASE, Q35_TSEG_SIZE, EFI_SMRAM_CLOSED | EFI_CACHEABLE | (Locked ? EFI_SMRAM_LOCKED : 0) };
  *SmramMapSize = sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
GetCapabilities (const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap)
{
  Q35_CALL (SmmAccess2GetCapabilities);
  Log.Input ("map size", SmramMapSize, sizeof (*SmramMapSize));
  if (SmramMapSize != nullptr) {
    Log.Value (*SmramMapSize);
  } else {
    Log.Absent ();
  }
  Q35_INJECT (EFI_DEVICE_ERROR);
  EFI_STATUS Status = ListSmram (SmramMapSize, SmramMap);
  // The size of the map, also the one a too small buffer needs; the map itself holds addresses.
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
    Log.Out ("size", *SmramMapSize);
  }
  return Log.End (Status);
}
EFI_STATUS EFIAPI
AccessNotProvided ()
{
  return EFI_UNSUPPORTED;
}
EFI_SMM_ACCESS2_PROTOCOL mSmmAccess2 = { (void *)AccessNotProvided, (void *)AccessNotProvided, (void *)AccessNotProvided,
                                         GetCapabilities, FALSE, FALSE };

// Status codes from outside SMM: the same listener as the SMM protocol's.
EFI_STATUS EFIAPI
RuntimeReportStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                         EFI_STATUS_CODE_DATA *Data)
{
  Q35_CALL (StatusCodeReportStatusCode);
  Log.Value (Type).Value (Value).Value (Instance).Guid (CallerId);
  if (Data != nullptr && InSmram ((UINT64)(UINTN)Data, sizeof (*Data))) {
    Log.Input ("record", Data, (UINTN)Data->HeaderSize + Data->Size);
  }
  Q35_INJECT (EFI_DEVICE_ERROR);
  return Log.End (ListenStatusCode (Type, Value, Instance, CallerId, Data));
}
EFI_STATUS_CODE_PROTOCOL mStatusCode = { RuntimeReportStatusCode };

}  // namespace

void
InstallBootProtocols ()
{
  EFI_HANDLE Handle = nullptr;
  InstallBootProtocol (&Handle, &gEfiSmmBase2ProtocolGuid, &mSmmBase2);
  InstallBootProtocol (&Handle, &gEfiSmmAccess2ProtocolGuid, &mSmmAccess2);
  InstallBootProtocol (&Handle, &gEfiStatusCodeRuntimeProtocolGuid, &mStatusCode);
  NameBootObject (&mSmmBase2, sizeof (mSmmBase2), "SMM Base2 protocol");
  NameBootObject (&mSmmAccess2, sizeof (mSmmAccess2), "SMM Access2 protocol");
  NameBootObject (&mStatusCode, sizeof (mStatusCode), "status code protocol");
  NameBootEntry ((const void *)InSmm, format::Service::SmmBase2InSmm);
  NameBootEntry ((const void *)GetSmstLocation, format::Service::SmmBase2GetSmstLocation);
  NameBootEntry ((const void *)GetCapabilities, format::Service::SmmAccess2GetCapabilities);
  NameBootEntry ((const void *)RuntimeReportStatusCode, format::Service::StatusCodeReportStatusCode);
}
