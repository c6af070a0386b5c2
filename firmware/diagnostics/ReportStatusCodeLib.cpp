// Status code reporting for SMM drivers: the record lives in pool memory for one report.
#include "diagnostics/ReportStatusCode.h"
#include "BuildSettings.h"
#include "Guids.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "services/MemoryAllocation.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

#define DEBUG_SOURCE_PATH "Override/MdeModulePkg/Library/SmmReportStatusCodeLib/ReportStatusCodeLib"

EFI_SMM_REPORT_STATUS_CODE mSmmReportStatusCode;
EFI_SMM_STATUS_CODE_PROTOCOL *mSmmStatusCodeProtocol;
UINTN mStatusCodeReportDepth;

BOOLEAN EFIAPI
ProgressCodesEnabled ()
{
  return (PCD_STATUS_CODE_PROPERTY_MASK & REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED) != 0;
}

BOOLEAN EFIAPI
ErrorCodesEnabled ()
{
  return (PCD_STATUS_CODE_PROPERTY_MASK & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0;
}

BOOLEAN EFIAPI
DebugCodesEnabled ()
{
  return (PCD_STATUS_CODE_PROPERTY_MASK & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0;
}

EFI_SMM_REPORT_STATUS_CODE EFIAPI
LocateSmmReportStatusCode ()
{
  // Without the SMM table the SMM protocol cannot be there; delivery falls back to the runtime one.
  if (gSmst == nullptr || gSmst->SmmLocateProtocol == nullptr) {
    return nullptr;
  }
  EFI_STATUS Status = gSmst->SmmLocateProtocol (&gEfiSmmStatusCodeProtocolGuid, nullptr, (void **)&mSmmStatusCodeProtocol);
  if (EFI_ERROR (LookupStatus (Status, mSmmStatusCodeProtocol))) {
    return nullptr;
  }
  return mSmmStatusCodeProtocol->ReportStatusCode;
}

EFI_STATUS EFIAPI
DeliverStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                   EFI_STATUS_CODE_DATA *Data)
{
  UINT32 Class = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (!((ProgressCodesEnabled () && Class == EFI_PROGRESS_CODE) || (ErrorCodesEnabled () && Class == EFI_ERROR_CODE) ||
        (DebugCodesEnabled () && Class == EFI_DEBUG_CODE))) {
    return EFI_UNSUPPORTED;
  }

  if (mSmmReportStatusCode == nullptr) {
    mSmmReportStatusCode = LocateSmmReportStatusCode ();
  }
  if (mSmmReportStatusCode != nullptr) {
    return mSmmReportStatusCode (mSmmStatusCodeProtocol, Type, Value, Instance, CallerId, Data);
  }

  if (gBS == nullptr || gBS->LocateProtocol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, nullptr, (void **)&StatusCode);
  if (EFI_ERROR (Status) || StatusCode == nullptr || StatusCode->ReportStatusCode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return StatusCode->ReportStatusCode (Type, Value, Instance, CallerId, Data);
}

EFI_STATUS EFIAPI
ReportStatusCodeWithData (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                          const EFI_GUID *ExtendedDataGuid, const void *ExtendedData, UINTN ExtendedDataSize)
{
  // An assertion raised on the delivery path reports again; one level of that is delivered, deeper ones are not.
  if (mStatusCodeReportDepth >= STATUS_CODE_MAX_REPORT_DEPTH) {
    return EFI_ALREADY_STARTED;
  }
  mStatusCodeReportDepth++;

  EFI_STATUS Status;
  ASSERT_TEXT (!((ExtendedData == nullptr) && (ExtendedDataSize != 0)),
               "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))");
  ASSERT_TEXT (!((ExtendedData != nullptr) && (ExtendedDataSize == 0)),
               "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))");

  // The header's Size field holds 16 bits: a larger block cannot be described, so it is not sent cut.
  // The same bound keeps the record size (data plus header) from wrapping.
  if (ExtendedDataSize > STATUS_CODE_MAX_EXTENDED_DATA_SIZE) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    EFI_STATUS_CODE_DATA *Record = (EFI_STATUS_CODE_DATA *)AllocatePoolBuffer (ExtendedDataSize + sizeof (EFI_STATUS_CODE_DATA));
    if (Record == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Record->HeaderSize = (UINT16)sizeof (EFI_STATUS_CODE_DATA);
      Record->Size = (UINT16)ExtendedDataSize;
      CopyGuid (&Record->Type, ExtendedDataGuid != nullptr ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid);
      if (ExtendedDataSize != 0) {
        // The record may leave SMRAM: a size without data goes out as zeros, never as old pool contents.
        if (ExtendedData != nullptr) {
          CopyMem (Record + 1, ExtendedData, ExtendedDataSize);
        } else {
          ZeroMem (Record + 1, ExtendedDataSize);
        }
      }
      Status = DeliverStatusCode (Type, Value, Instance, CallerId != nullptr ? CallerId : &gTarveloModuleFileGuid, Record);
      FreePoolBuffer (Record);
    }
  }

  mStatusCodeReportDepth--;
  return Status;
}
