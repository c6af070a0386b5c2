#include "smm/CallLog.h"

#include "format/status_names.h"
#include "common/FwCfg.h"
#include "common/Io.h"
#include "common/Serial.h"
#include "format/digest.h"
#include "format/guid_names.h"
#include "format/text.h"
#include "smm/SmmCore.h"
#include "smm/Uninitialised.h"

namespace {

UINT32 mCalls;
UINT32 mFaultAt;  // 0: no fault planned

void
WritePort (const CHAR8 *Text, UINTN Length)
{
  for (UINTN I = 0; I < Length; I++) {
    OutByte (kCallLogPort, (UINT8)Text[I]);
  }
}

}  // namespace

UINT64 gServiceReturns[kServiceNesting];
UINT32 gServiceReturnDepth;

const CHAR8 *
ServiceName (format::Service Id)
{
  const format::ServiceContract *Row = format::serviceContract (Id);
  return Row != nullptr ? Row->Name : "#note";
}

CALL_LOG::CALL_LOG (format::Service Service, const void *ReturnAddress, void **ReturnSlot)
  : mService (ServiceName (Service)), mArgsExpected (format::serviceContract (Service)->Args.count ()), mArgs (0), mLength (0), mReturnAddress ((UINT64)(UINTN)ReturnAddress), mInjected (FALSE), mOutputs (FALSE)
{
  if (*ReturnSlot == ReturnAddress && gServiceReturnDepth < kServiceNesting) {
    gServiceReturns[gServiceReturnDepth++] = (UINT64)(UINTN)ReturnAddress;
    *ReturnSlot = (void *)ServiceReturned;
  }
  Put ("call ");
  Put (mService);
}

void
CALL_LOG::Put (const CHAR8 *Text)
{
  // Text that does not fit is cut silently. Stopping at 318 of 320 bytes keeps room for the
  // newline that Finish stores without a check.
  while (*Text != 0 && mLength + 2 < sizeof (mLine)) {
    mLine[mLength++] = *Text++;
  }
}

CALL_LOG &
CALL_LOG::Guid (const EFI_GUID *Guid)
{
  mArgs++;
  Put (" ");
  if (Guid == nullptr) {
    Put ("NULL");
    return *this;
  }
  JudgeInput (mService, "GUID", Guid, sizeof (EFI_GUID), mReturnAddress);
  const CHAR8 *Known = format::guidName (*Guid);
  CHAR8 Text[format::kGuidTextSize];
  Put (Known != nullptr ? Known : format::TextSink (Text, sizeof Text).guid (*Guid).text ());
  return *this;
}

CALL_LOG &
CALL_LOG::Value (UINT64 Value)
{
  CHAR8 Text[24];
  mArgs++;
  Put (" 0x");
  Put (format::TextSink (Text, sizeof Text).hex (Value, 1, true).text ());
  return *this;
}

CALL_LOG &
CALL_LOG::Absent ()
{
  mArgs++;
  return *this;
}

CALL_LOG &
CALL_LOG::Input (const CHAR8 *What, const void *Data, UINTN Size)
{
  JudgeInput (mService, What, Data, Size, mReturnAddress);
  return *this;
}

CALL_LOG &
CALL_LOG::Name (const CHAR16 *Name)
{
  mArgs++;
  if (Name != nullptr && InSmram ((UINT64)(UINTN)Name, sizeof (CHAR16))) {
    UINTN Length = 0;
    while (Length < 1024 && InSmram ((UINT64)(UINTN)(Name + Length), sizeof (CHAR16)) && Name[Length] != 0) {
      Length++;
    }
    JudgeInput (mService, "name", Name, (Length + 1) * sizeof (CHAR16), mReturnAddress);
  }
  Put (" L\"");
  for (UINTN I = 0; Name != nullptr && Name[I] != 0 && I < 64; I++) {
    CHAR8 C[2] = { Name[I] >= 0x20 && Name[I] < 0x7F ? (CHAR8)Name[I] : '?', 0 };
    Put (C);
  }
  Put ("\"");
  return *this;
}

void
CALL_LOG::PutOutput (const CHAR8 *Name, format::OutputForm Form, UINT64 Value, UINTN Digits)
{
  CHAR8 Text[48];
  Put (mOutputs ? " " : " -> ");
  mOutputs = TRUE;
  Put (format::TextSink (Text, sizeof Text).output (Name, Form, Value, (int)Digits).text ());
}

CALL_LOG &
CALL_LOG::Out (const CHAR8 *Name, UINT64 Value, UINTN Digits)
{
  PutOutput (Name, format::OutputForm::Hex, Value, Digits);
  return *this;
}

CALL_LOG &
CALL_LOG::OutDigest (const CHAR8 *Name, const void *Data, UINTN Size)
{
  PutOutput (Name, format::OutputForm::Digest, format::fnv1a32 ((const UINT8 *)Data, Size));
  return *this;
}

CALL_LOG &
CALL_LOG::OutBoolean (const CHAR8 *Name, BOOLEAN Value)
{
  PutOutput (Name, format::OutputForm::Boolean, Value);
  return *this;
}

CALL_LOG &
CALL_LOG::OutRegisters (const EFI_IA32_REGISTER_SET *Regs)
{
  const struct {
    const CHAR8 *Name;
    UINT16 Value;
  } Words[] = {
    { "AX", Regs->X.AX },
    { "BX", Regs->X.BX },
    { "CX", Regs->X.CX },
    { "DX", Regs->X.DX },
    { "SI", Regs->X.SI },
    { "DI", Regs->X.DI },
    { "BP", Regs->X.BP },
    { "DS", Regs->X.DS },
    { "ES", Regs->X.ES },
    { "FS", Regs->X.FS },
    { "GS", Regs->X.GS },
  };
  for (const auto &Word : Words) {
    PutOutput (Word.Name, format::OutputForm::Word, Word.Value);
  }
  PutOutput ("CF", format::OutputForm::Bit, (Regs->X.Flags & EFI_FLAGS_CARRY) != 0);
  return *this;
}

BOOLEAN
CALL_LOG::Injected ()
{
  // Counting before comparing makes the first call number 1, which leaves 0 free to mean no plan.
  // With a plan of 3, the third call to get here is injected.
  mInjected = ++mCalls == mFaultAt;
  return mInjected;
}

void
CALL_LOG::Finish ()
{
  CHAR8 Text[24];
  if (mArgs != mArgsExpected) {
    PlatformFault ("call log: %s wrote %u arguments, its row of the service table %u", mService, (UINT32)mArgs, (UINT32)mArgsExpected);
  }
  UINT64 Base = gDebugger.DriverBase;
  if (gDebugger.DriverSize != 0 && mReturnAddress >= Base && mReturnAddress - Base < gDebugger.DriverSize) {
    Put (" @+0x");
    Put (format::TextSink (Text, sizeof Text).hex (mReturnAddress - Base, 1, true).text ());
  } else {
    Put (" @-");
  }
  if (mInjected) {
    Put (" [injected]");
  }
  mLine[mLength++] = '\n';
  WritePort (mLine, mLength);
}

EFI_STATUS
CALL_LOG::End (EFI_STATUS Status)
{
  const CHAR8 *Known = format::StatusName (Status);
  CHAR8 Text[24];
  Put (" = ");
  Put (Known != nullptr ? Known : format::TextSink (Text, sizeof Text).put ("0x").hex (Status, 1, true).text ());
  Finish ();
  return Status;
}

BOOLEAN
CALL_LOG::EndBoolean (BOOLEAN Result)
{
  Put (Result ? " = TRUE" : " = FALSE");
  Finish ();
  return Result;
}

void
CallLogNote (const CHAR8 *Format, ...)
{
  CHAR8 Text[120];
  __builtin_va_list Args;
  __builtin_va_start (Args, Format);
  UINTN Length = FormatString (Text, sizeof (Text) - 1, Format, Args);
  __builtin_va_end (Args);
  WritePort ("# ", 2);
  WritePort (Text, Length);
  WritePort ("\n", 1);
}

void
CallLogMemory (UINT32 Base, UINT32 Size)
{
  for (UINT32 Line = 0; Line < Size; Line += 32) {
    CHAR8 Text[80];
    format::TextSink Out (Text, sizeof Text);
    Out.put ("mem ").hex (Base + Line, 5).put (' ');
    const volatile UINT8 *Bytes = (const volatile UINT8 *)(UINTN)(Base + Line);
    UINT8 Any = 0;
    for (UINT32 I = 0; I < 32 && Line + I < Size; I++) {
      Any |= Bytes[I];
    }
    // The bytes are ORed together first, so a row is dropped only when it is all zero. A full row
    // takes 10 characters of prefix, 64 digits and a newline: 75 of the 80 bytes.
    if (Any == 0) {
      continue;
    }
    for (UINT32 I = 0; I < 32 && Line + I < Size; I++) {
      Out.hex (Bytes[I], 2);
    }
    Out.put ('\n');
    WritePort (Out.text (), Out.length ());
  }
}

void
ReadFaultPlan ()
{
  CHAR8 Text[12] = {};
  FwCfgReadFile ("opt/tarvelo/fault", Text, sizeof (Text) - 1);
  mFaultAt = 0;
  // The buffer starts zeroed and the read is kept off its last byte, so the loop stops there at
  // the latest. "12" gives 1, then 1 * 10 + 2 = 12; text without a leading digit plans nothing.
  for (UINTN I = 0; Text[I] >= '0' && Text[I] <= '9'; I++) {
    mFaultAt = mFaultAt * 10 + (UINT32)(Text[I] - '0');
  }
  if (mFaultAt != 0) {
    Print ("  smm: fault plan: the driver's call %u fails\n", mFaultAt);
  }
}
