// The call log: one line per service call the driver makes, written to a debug port of its own
// (run.sh --call-log FILE), so that the simulator's log of the same platform can be set beside it:
//   call gSmst->SmmLocateProtocol gEfiSmmCpuProtocolGuid = EFI_SUCCESS @+0x1a2b
// Only the arguments that decide the answer are written (GUIDs by name, sizes, registers, CPU
// indexes), never pointers, which differ between the two machines. "@+0x..." is the return address
// as an offset in the driver's image ("@-" for a caller outside it). Lines starting "#" mark phases.
#pragma once
#include "Base.h"

constexpr UINT16 kCallLogPort = 0x402;

class CALL_LOG {
 public:
  CALL_LOG (const CHAR8 *Service, const void *ReturnAddress);
  CALL_LOG &Guid (const EFI_GUID *Guid);
  CALL_LOG &Value (UINT64 Value);
  CALL_LOG &Name (const CHAR16 *Name);
  // Writes the line with the call's result and hands the result back.
  EFI_STATUS End (EFI_STATUS Status);
  BOOLEAN EndBoolean (BOOLEAN Result);
  // Counts the call; TRUE when the fault plan fails this one (its line ends " [injected]").
  BOOLEAN Injected ();

 private:
  void Put (const CHAR8 *Text);
  void Finish ();
  CHAR8 mLine[240];
  UINTN mLength;
  UINT64 mReturnAddress;
  BOOLEAN mInjected;
};

// Starts the log line of the service the enclosing function implements.
#define Q35_CALL(Service) CALL_LOG Log (Service, __builtin_return_address (0))
// The planned failure, after the arguments are logged and before the service does anything: the
// status the service gives when it fails there (the simulator's sweep fails each call the same way).
#define Q35_INJECT(Status) \
  if (Log.Injected ())     \
  return Log.End (Status)
#define Q35_INJECT_BOOLEAN \
  if (Log.Injected ())     \
  return Log.EndBoolean (TRUE)

// The fault plan normal mode was handed (run.sh --fault N: fw_cfg opt/tarvelo/fault = "N"): the
// driver's N-th service call fails alone, without its effect: its natural error (EFI_NOT_FOUND for a
// lookup, EFI_OUT_OF_RESOURCES for an allocation or a registration, EFI_DEVICE_ERROR otherwise; TRUE,
// carry set, for the Legacy BIOS calls). Lock and CloseEvent do their work and then report
// EFI_DEVICE_ERROR, so that only the driver's handling of the status is under test. Read once, at
// the boot SMI.
void ReadFaultPlan ();

// A phase marker ("# entry returned", "# smi C1").
void CallLogNote (const CHAR8 *Format, ...) __attribute__ ((format (printf, 1, 2)));

// Memory as the boot left it, 32 bytes a line: "mem E0000 EB1090..."; lines of zeros are left out
// (each byte is a port write, and most of the legacy region is zeros).
void CallLogMemory (UINT32 Base, UINT32 Size);
