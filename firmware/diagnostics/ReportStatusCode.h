// Status code delivery: a record built in pool memory, handed to the SMM status code protocol,
// else to the status code runtime protocol.
#pragma once
#include "Protocols.h"

// Extended data sizes above this do not fit the record header's 16-bit Size field.
#define STATUS_CODE_MAX_EXTENDED_DATA_SIZE 0xFFFFU

// Reports nested deeper than this (a report raised while delivering a report raised while
// delivering another) are refused, so that a failing routine on the delivery path cannot recurse.
#define STATUS_CODE_MAX_REPORT_DEPTH 2U

BOOLEAN EFIAPI ProgressCodesEnabled ();
BOOLEAN EFIAPI ErrorCodesEnabled ();
BOOLEAN EFIAPI DebugCodesEnabled ();

EFI_STATUS EFIAPI ReportStatusCodeWithData (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                            const EFI_GUID *CallerId, const EFI_GUID *ExtendedDataGuid,
                                            const void *ExtendedData, UINTN ExtendedDataSize);
EFI_STATUS EFIAPI DeliverStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
EFI_SMM_REPORT_STATUS_CODE EFIAPI LocateSmmReportStatusCode ();

extern EFI_SMM_REPORT_STATUS_CODE mSmmReportStatusCode;
extern EFI_SMM_STATUS_CODE_PROTOCOL *mSmmStatusCodeProtocol;
extern UINTN mStatusCodeReportDepth;
