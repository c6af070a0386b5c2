// The SMM core of the q35 machine: what its parts share.
#pragma once
#include "Protocols.h"
#include "common/Machine.h"
#include "smm/Platform.h"
#include "smm/StepCount.h"

// Rendezvous and dispatch (SmmCore.cpp).
extern UINTN gSmmCpuCount;                    // CPUs with an SMBASE in TSEG, known from the boot SMI on
extern BOOLEAN gSmmCpuPresent[Q35_MAX_CPUS];  // in SMM for the SMI being answered

// The SMM service table, pool and protocol database (SmmServices.cpp), all inside TSEG. The boot
// side (UEFI system table, boot services, boot protocols) lies outside it: dxe/BootServices.h.
void *SmmPoolAllocate (UINTN Size);
BOOLEAN InSmram (UINT64 Address, UINT64 Size);
extern EFI_SMM_SYSTEM_TABLE2 gSmst;
void InitSmmServiceTable ();
EFI_STATUS InstallSmmProtocol (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface);

// The SMM protocols (SmmProtocols.cpp); the variable store's read, also behind gRT->GetVariable.
void InstallSmmProtocols ();
EFI_STATUS SmmGetVariableService (const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, void *Data);
// The outputs of a variable read for its call log line (smm/CallLog.h), once the read is done.
class CALL_LOG;
void LogVariableOutputs (CALL_LOG &Log, EFI_STATUS Status, const UINT32 *Attributes, const UINTN *DataSize, const void *Data);

// Software SMI dispatch (SmmProtocols.cpp): handlers for Value, run with the handler page tables.
struct SW_DISPATCH_RESULT {
  UINT32 Dispatched;
  UINT32 MatchedCpu;
  EFI_STATUS Status;
  STEP_COUNT Steps;  // the last handler's, when counting was asked for
};
SW_DISPATCH_RESULT DispatchSoftwareSmi (UINT8 Value, UINT8 Data);
UINT32 RegisteredSwHandlers ();
extern UINT64 gHandlerCr3;  // SMRAM only: what a driver's SMI handler runs with

// The driver (ImageLoader.cpp): loads the first SMM driver of the volume into SMRAM and starts it.
struct DRIVER_START {
  BOOLEAN Found;
  EFI_STATUS EntryStatus;
  UINT64 ImageBase;
  UINT64 ImageSize;
};
DRIVER_START StartVolumeDriver (const void *Volume, UINTN VolumeSize, EFI_HANDLE VolumeHandle);

// What a debugger reads to find the driver and the save-state maps (testbed/q35/debug/q35-debug.gdb):
// where the driver lies, the base it was linked for (gdb's symbol offset is the difference) and each
// CPU's SMBASE. DebuggerImageLoaded runs once the driver is in place, before its entry: gdb stops there.
struct DEBUGGER_RECORD {
  UINT64 DriverBase;
  UINT64 DriverLinkedBase;
  UINT64 DriverSize;
  UINT64 Smbase[Q35_MAX_CPUS];
};
extern DEBUGGER_RECORD gDebugger;
void DebuggerImageLoaded ();

// Debug messages and assertion reports sent as status codes (StatusCodeListener.cpp).
EFI_STATUS ListenStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                             const EFI_STATUS_CODE_DATA *Data);

BOOLEAN SameGuid (const EFI_GUID *A, const EFI_GUID *B);
extern UINT32 gDebugMessages;
extern UINT32 gAssertionReports;
extern CHAR8 gFirstAssertion[Q35_ASSERTION_TEXT_SIZE];
