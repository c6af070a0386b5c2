// The lookup rules shared by every library that locates a protocol.
#include "services/ProtocolLookup.h"
#include "Guids.h"
#include "services/ServiceTables.h"

EFI_STATUS EFIAPI
LookupStatus (EFI_STATUS Status, const void *Interface)
{
  return !EFI_ERROR (Status) && Interface == nullptr ? EFI_NOT_FOUND : Status;
}

BOOLEAN EFIAPI
LocateSmmBase2AndAskInSmm (SMM_BASE2_LOOKUP_RULE Rule, EFI_SMM_BASE2_PROTOCOL **SmmBase2)
{
  EFI_SMM_BASE2_PROTOCOL *Found = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (void **)&Found);
  const BOOLEAN Passes = Rule == SmmBase2ExactSuccess ? Status == EFI_SUCCESS : !EFI_ERROR (Status);
  // What a failed lookup left in its output is not a protocol.
  if (!Passes || EFI_ERROR (LookupStatus (Status, Found))) {
    *SmmBase2 = nullptr;
    return FALSE;
  }
  *SmmBase2 = Found;

  // An InSmm that fails may have written anything into its answer: the image then counts as outside SMM.
  BOOLEAN InSmm = FALSE;
  if (EFI_ERROR (Found->InSmm (Found, &InSmm))) {
    return FALSE;
  }
  return InSmm ? TRUE : FALSE;
}
