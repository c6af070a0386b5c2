// The call log: one line per service call the driver makes, written to a debug port of its own
// (run.sh --call-log FILE), so that the simulator's log of the same platform can be set beside it:
//   call gSmst->SmmLocateProtocol gEfiSmmCpuProtocolGuid = EFI_SUCCESS @+0x1a2b
// Only the arguments that decide the answer are written (GUIDs by name, sizes, registers, CPU
// indexes), never pointers, which differ between the two machines. "@+0x..." is the return address
// as an offset in the driver's image ("@-" for a caller outside it). Lines starting "#" mark phases.
//
// After the arguments, " ->" and the outputs the driver acts on, written by the service once its
// work is done, each "name=value" (the simulator's JSON call event carries the same words in "out"):
//   call SmmCpu->ReadSaveState 0x4 0x26 0x0 -> value=0x000000c1 = EFI_SUCCESS @+0x2d0d
//   call SmmVariable->SmmGetVariable L"Setup" gSetupVariableGuid -> size=0xe6 data=fnv1a:7000da33 = EFI_SUCCESS @+0x1d6b
//   call LegacyBios->FarCall86 0xf000 0xe010 -> AX=0000 BX=0000 ... GS=0000 CF=0 = FALSE @+0x311b
// Sizes and types have as many digits as they need, a save-state value as many as its width asks,
// data are named by their FNV-1a digest (format/digest.h), registers have four digits. A call the
// fault plan failed writes none; which outputs a failing call writes is said where each service is.
#pragma once
#include "Base.h"
#include "Protocols.h"
#include "format/services.h"
#include "format/text.h"

constexpr UINT16 kCallLogPort = 0x402;

// A service's log name, from its row of the table (kept in the SMM core, for boot-side code too).
const CHAR8 *ServiceName (format::Service Id);

class CALL_LOG {
 public:
  // ReturnSlot: where the service's return address lies, so that its return goes through
  // ServiceReturned (smm/Uninitialised.h) and the stack it leaves below the driver is poisoned again.
  CALL_LOG (format::Service Service, const void *ReturnAddress, void **ReturnSlot);
  CALL_LOG &Guid (const EFI_GUID *Guid);
  CALL_LOG &Value (UINT64 Value);
  CALL_LOG &Name (const CHAR16 *Name);
  // A logged argument the service cannot read (behind a null pointer): nothing written, but counted,
  // for the line holds as many arguments as the service's row of the table says, or is a platform
  // fault (a body and its row that went apart).
  CALL_LOG &Absent ();
  // Bytes the service reads as input (a record, a register set, the value an in-out size carries
  // in): not written, judged for uninitialised SMRAM as the GUIDs and names are (smm/Uninitialised.h).
  CALL_LOG &Input (const CHAR8 *What, const void *Data, UINTN Size);
  // Outputs: "Name=0x..." with at least Digits digits, "Name=fnv1a:xxxxxxxx" of Size bytes,
  // "Name=TRUE", and a real-mode call's registers "AX=0000 ... GS=0000 CF=0" (SS:SP, CS and the
  // other flags are the thunk's: not written).
  CALL_LOG &Out (const CHAR8 *Name, UINT64 Value, UINTN Digits = 1);
  CALL_LOG &OutDigest (const CHAR8 *Name, const void *Data, UINTN Size);
  CALL_LOG &OutBoolean (const CHAR8 *Name, BOOLEAN Value);
  CALL_LOG &OutRegisters (const EFI_IA32_REGISTER_SET *Regs);
  // Writes the line with the call's result and hands the result back.
  EFI_STATUS End (EFI_STATUS Status);
  BOOLEAN EndBoolean (BOOLEAN Result);
  // Counts the call; TRUE when the fault plan fails this one (its line ends " [injected]").
  BOOLEAN Injected ();
  const CHAR8 *Service () const { return mService; }  // "gBS->FreePool", for the service's messages

 private:
  void Put (const CHAR8 *Text);
  // " -> " before the first output, " " after, and the word (format/text.h writes both logs' words).
  void PutOutput (const CHAR8 *Name, format::OutputForm Form, UINT64 Value, UINTN Digits = 1);
  void Finish ();
  const CHAR8 *mService;
  UINTN mArgsExpected;
  UINTN mArgs;
  CHAR8 mLine[320];
  UINTN mLength;
  UINT64 mReturnAddress;
  BOOLEAN mInjected;
  BOOLEAN mOutputs;
};

// Starts the log line of the service the enclosing function implements: Id names its row of the
// service table (format/services.h), which gives the line its name and the simulator's log the same.
// A row the table marks unlogged has no body here.
#define Q35_CALL(Id)                                                                                                     \
  static_assert (format::kServices[(UINTN)format::Service::Id].Args.Logged, "the service table marks " #Id " unlogged"); \
  CALL_LOG Log (format::Service::Id, __builtin_return_address (0), (void **)__builtin_frame_address (0) + 1)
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
