// The SMM protocols of the machine: software SMI dispatch on the APM command value, the SMM CPU
// protocol over the real save-state maps, the status code protocol (COM1) and the variable store.
#include "smm/SmmCore.h"
#include "common/Io.h"
#include "common/Serial.h"
#include "fixture/PlantedFault.h"
#include "smm/CallLog.h"

namespace {

// Stands in for three entries of mSmmVariable that have other signatures. It takes no parameters
// and reads none, so whatever a caller passes is ignored. Unlike SmmNotProvided it reports no
// platform fault: the caller just sees EFI_UNSUPPORTED.
EFI_STATUS EFIAPI
AccessNotProvided ()
{
  return EFI_UNSUPPORTED;
}

// Software SMI dispatch.
struct SW_HANDLER {
  BOOLEAN Used;
  UINTN Value;
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
};
// A slot's address is the dispatch handle its driver gets, so entries must stay where they are
// while registered. Free slots are marked by Used alone; their old Value and Function remain.
SW_HANDLER mSwHandlers[8];
constexpr UINTN kMaximumSwiValue = 0xFF;  // the APM command port is a byte

// Checks Used as well as Value, since a removed handler leaves its old value in the slot.
BOOLEAN
SwValueHeld (UINTN Value)
{
  for (const SW_HANDLER &H : mSwHandlers) {
    if (H.Used && H.Value == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS
AddSwHandler (EFI_SMM_HANDLER_ENTRY_POINT2 Function, EFI_SMM_SW_REGISTER_CONTEXT *Context, EFI_HANDLE *DispatchHandle)
{
  if (Function == nullptr || Context == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Value = Context->SwSmiInputValue;
  if (Value == (UINTN)-1) {
    // Any free value: the lowest no handler holds, never one of the machine's own SMIs.
    Value = 0;
    for (UINTN V = 1; V <= kMaximumSwiValue && Value == 0; V++) {
      if (V != Q35_SMI_BOOT && !SwValueHeld (V)) {
        Value = V;
      }
    }
    if (Value == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (Value > kMaximumSwiValue || Value == Q35_SMI_BOOT || Value == Q35_SMI_RELOCATE || SwValueHeld (Value)) {
    return EFI_INVALID_PARAMETER;
  }
  for (SW_HANDLER &H : mSwHandlers) {
    if (!H.Used) {
      H = { TRUE, Value, Function };
      Context->SwSmiInputValue = Value;
      *DispatchHandle = &H;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI
SwRegister (const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 Function, EFI_SMM_SW_REGISTER_CONTEXT *Context,
            EFI_HANDLE *DispatchHandle)
{
  Q35_CALL (SwDispatch2Register);
  Log.Input ("register context", Context, sizeof (*Context));
  if (Context != nullptr) {
    Log.Value (Context->SwSmiInputValue);
  } else {
    Log.Absent ();
  }
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  return Log.End (AddSwHandler (Function, Context, DispatchHandle));
}
EFI_STATUS
RemoveSwHandler (EFI_HANDLE DispatchHandle)
{
  for (SW_HANDLER &H : mSwHandlers) {
    if (H.Used && DispatchHandle == &H) {
      H.Used = FALSE;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI
SwUnRegister (const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle)
{
  Q35_CALL (SwDispatch2UnRegister);
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  return Log.End (RemoveSwHandler (DispatchHandle));
}
EFI_SMM_SW_DISPATCH2_PROTOCOL mSwDispatch2 = { SwRegister, SwUnRegister, kMaximumSwiValue };

// SMM CPU: the save-state map of the AMD64 layout QEMU writes, offsets from SMBASE.
struct SAVE_STATE_FIELD {
  UINT32 Register;
  UINT16 Offset;
  UINT8 Size;
};
// FindField searches this map in order. Size is the widest access allowed: segment selectors give
// 2 bytes, everything else 8.
constexpr SAVE_STATE_FIELD mFields[] = {
  { EFI_SMM_SAVE_STATE_REGISTER_ES, 0xFE00, 2 },
  { EFI_SMM_SAVE_STATE_REGISTER_CS, 0xFE10, 2 },
  { EFI_SMM_SAVE_STATE_REGISTER_SS, 0xFE20, 2 },
  { EFI_SMM_SAVE_STATE_REGISTER_DS, 0xFE30, 2 },
  { EFI_SMM_SAVE_STATE_REGISTER_FS, 0xFE40, 2 },
  { EFI_SMM_SAVE_STATE_REGISTER_GS, 0xFE50, 2 },
  { EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 0xFE68, 8 },
  { 5 /* IDTBASE */, 0xFE88, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R8, 0xFFB8, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R9, 0xFFB0, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R10, 0xFFA8, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R11, 0xFFA0, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R12, 0xFF98, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R13, 0xFF90, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R14, 0xFF88, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_R15, 0xFF80, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xFFF8, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xFFE0, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RCX, 0xFFF0, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RDX, 0xFFE8, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RSP, 0xFFD8, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RBP, 0xFFD0, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RSI, 0xFFC8, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RDI, 0xFFC0, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RIP, 0xFF78, 8 },
  { EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, 0xFF70, 8 },
  { 52 /* CR0 */, 0xFF58, 8 },
  { 53 /* CR3 */, 0xFF50, 8 },
  { 54 /* CR4 */, 0xFF48, 8 },
};

// CPU of the latest successful ReadField, all ones for none. DispatchSoftwareSmi clears it before
// a handler and reads it afterwards to learn which CPU the handler settled on. Writes leave it
// alone.
UINT32 mLastReadCpu = ~0U;

const SAVE_STATE_FIELD *
FindField (EFI_SMM_SAVE_STATE_REGISTER Register)
{
  for (const SAVE_STATE_FIELD &F : mFields) {
    if (F.Register == (UINT32)Register) {
      return &F;
    }
  }
  return nullptr;
}

EFI_STATUS
CheckSaveStateAccess (const CHAR8 *Service, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const void *Buffer,
                      const SAVE_STATE_FIELD **Field)
{
  // Outside the protocol's contract, which the driver must never make: the same words as the simulator's.
  if (CpuIndex >= gSmst.NumberOfCpus) {
    PlatformFault ("%s of CPU %llu, past NumberOfCpus (%llu)", Service, (UINT64)CpuIndex, (UINT64)gSmst.NumberOfCpus);
    return EFI_INVALID_PARAMETER;
  }
  if (Width != 1 && Width != 2 && Width != 4 && Width != 8) {
    PlatformFault ("%s with width %llu (1, 2, 4 or 8)", Service, (UINT64)Width);
    return EFI_INVALID_PARAMETER;
  }
  if (Buffer == nullptr) {
    PlatformFault ("%s with a null buffer", Service);
    return EFI_INVALID_PARAMETER;
  }
  if (CpuIndex >= gSmmCpuCount || !gSmmCpuPresent[CpuIndex]) {
    return EFI_INVALID_PARAMETER;
  }
  *Field = FindField (Register);
  if (*Field == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Width > (*Field)->Size) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
ReadField (UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, void *Buffer)
{
  const SAVE_STATE_FIELD *Field;
  EFI_STATUS Status = CheckSaveStateAccess ("SmmCpu->ReadSaveState", Width, Register, CpuIndex, Buffer, &Field);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  const UINT8 *Source = SaveStateOf (CpuIndex) + Field->Offset;
  for (UINTN I = 0; I < Width; I++) {
    ((UINT8 *)Buffer)[I] = Source[I];
  }
  mLastReadCpu = (UINT32)CpuIndex;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
ReadSaveState (const EFI_SMM_CPU_PROTOCOL *This, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, void *Buffer)
{
  Q35_CALL (SmmCpuReadSaveState);
  Log.Value (Width).Value (Register).Value (CpuIndex);
  Q35_INJECT (EFI_DEVICE_ERROR);
  EFI_STATUS Status = ReadField (Width, Register, CpuIndex, Buffer);
  // The value read, at the width asked; a failed read leaves the buffer as it was.
  if (Status == EFI_SUCCESS) {
    UINT64 Value = 0;
    for (UINTN I = 0; I < Width; I++) {
      Value |= (UINT64)((const UINT8 *)Buffer)[I] << (8 * I);
    }
    Log.Out ("value", Value, 2 * Width);
  }
  return Log.End (Status);
}
EFI_STATUS
WriteField (UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const void *Buffer)
{
  const SAVE_STATE_FIELD *Field;
  EFI_STATUS Status = CheckSaveStateAccess ("SmmCpu->WriteSaveState", Width, Register, CpuIndex, Buffer, &Field);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINT8 *Target = SaveStateOf (CpuIndex) + Field->Offset;
  for (UINTN I = 0; I < Width; I++) {
    Target[I] = ((const UINT8 *)Buffer)[I];
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
WriteSaveState (const EFI_SMM_CPU_PROTOCOL *This, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const void *Buffer)
{
  Q35_CALL (SmmCpuWriteSaveState);
  Log.Value (Width).Value (Register).Value (CpuIndex).Input ("value", Buffer, Width);
  Q35_INJECT (EFI_DEVICE_ERROR);
  return Log.End (WriteField (Width, Register, CpuIndex, Buffer));
}
EFI_SMM_CPU_PROTOCOL mSmmCpu = { ReadSaveState, WriteSaveState };

// Status codes: formatted on COM1.
EFI_STATUS EFIAPI
SmmReportStatusCode (const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                     UINT32 Instance, const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data)
{
  Q35_CALL (SmmStatusCodeReportStatusCode);
  Log.Value (Type).Value (Value).Value (Instance).Guid (CallerId);
  if (Data != nullptr && InSmram ((UINT64)(UINTN)Data, sizeof (*Data))) {
    Log.Input ("record", Data, (UINTN)Data->HeaderSize + Data->Size);
  }
  Q35_INJECT (EFI_DEVICE_ERROR);
  return Log.End (ListenStatusCode (Type, Value, Instance, CallerId, Data));
}
EFI_SMM_STATUS_CODE_PROTOCOL mSmmStatusCode = { SmmReportStatusCode };

// Variables: the platform's Setup (hook parameters in bytes 68 and 69) and DebugMessageConfig
// (preset 4: error and information messages).
struct VARIABLE {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  // Bytes of Data in use. Zero makes SmmGetVariableService pass over the entry as if it did not
  // exist.
  UINT32 Size;
  UINT8 Data[230];
};
constexpr UINT32 kNvBsRt = 0x7;
// With a variant "planted-NAME", PlantedFault tells the planted-faults fixture NAME (empty: absent).
constexpr EFI_GUID mPlantedFaultGuid = Q35_PLANTED_FAULT_GUID;
// InstallSmmProtocols fills entries 0 and 2 by index, so their order matters. The bytes not listed
// are zero: DebugMessageConfig is a 4 followed by 73 zeros.
VARIABLE mVariables[3] = {
  { u"Setup", &gSetupVariableGuid, kNvBsRt, 230, {} },
  { u"DebugMessageConfig", &gDebugMessageConfigGuid, kNvBsRt, 74, { 4 } },
  { Q35_PLANTED_FAULT_NAME, &mPlantedFaultGuid, kNvBsRt, 0, {} },
};

// Stops at the first difference, so neither text is read past its end: "Setup" against "SetupX"
// differs where one has its zero and the other the X.
BOOLEAN
SameName (const CHAR16 *A, const CHAR16 *B)
{
  for (;; A++, B++) {
    if (*A != *B) {
      return FALSE;
    }
    if (*A == 0) {
      return TRUE;
    }
  }
}

// Empty until InstallSmmProtocols sets its entries.
EFI_SMM_VARIABLE_PROTOCOL mSmmVariable;

EFI_STATUS EFIAPI
SmmGetVariable (const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, void *Data)
{
  Q35_CALL (SmmVariableSmmGetVariable);
  Log.Name (Name).Guid (Guid).Input ("data size", DataSize, sizeof (*DataSize));
  Q35_INJECT (EFI_DEVICE_ERROR);
  EFI_STATUS Status = SmmGetVariableService (Name, Guid, Attributes, DataSize, Data);
  LogVariableOutputs (Log, Status, Attributes, DataSize, Data);
  return Log.End (Status);
}

}  // namespace

void
LogVariableOutputs (CALL_LOG &Log, EFI_STATUS Status, const UINT32 *Attributes, const UINTN *DataSize, const void *Data)
{
  // Too small: the size the data needs, which the caller allocates. Another failure hands nothing back.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Log.Out ("size", *DataSize);
  }
  // The order keeps the reads valid: *DataSize is touched only for the two results that
  // SmmGetVariableService gives after checking DataSize for null.
  if (Status != EFI_SUCCESS) {
    return;
  }
  Log.Out ("size", *DataSize).OutDigest ("data", Data, *DataSize);
  if (Attributes != nullptr) {
    Log.Out ("attributes", *Attributes);
  }
}

EFI_STATUS
SmmGetVariableService (const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, void *Data)
{
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const VARIABLE &V : mVariables) {
    if (V.Size != 0 && SameName (V.Name, Name) && SameGuid (V.Guid, Guid)) {
      // The size comes before the Data check so that a caller can ask for it with a null buffer:
      // Setup with *DataSize 0 gives EFI_BUFFER_TOO_SMALL and 230. Attributes are not written in
      // that case.
      if (*DataSize < V.Size) {
        *DataSize = V.Size;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (Data == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (UINTN I = 0; I < V.Size; I++) {
        ((UINT8 *)Data)[I] = V.Data[I];
      }
      *DataSize = V.Size;
      // Attributes are optional; a caller that passes null still gets the data.
      if (Attributes != nullptr) {
        *Attributes = V.Attributes;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void
InstallSmmProtocols ()
{
  mVariables[0].Data[68] = 0x5A;
  mVariables[0].Data[69] = 0x3C;
  const CHAR8 Planted[] = "planted-";
  UINTN P = 0;
  // Stops at the first character that differs, which includes the end of a shorter variant. Only a
  // full match brings P to the zero of Planted, and P is then the index where NAME starts.
  for (; Planted[P] != 0 && gVariant[P] == Planted[P]; P++) {
  }
  if (Planted[P] == 0) {
    // For "planted-ab" P is 8, so the data becomes 'a', 'b' and Size 2, without a closing zero. A
    // longer NAME is cut at Q35_PLANTED_FAULT_SIZE; an empty one leaves Size 0 and the variable
    // absent.
    for (UINTN I = 0; I < Q35_PLANTED_FAULT_SIZE && gVariant[P + I] != 0; I++) {
      mVariables[2].Data[I] = (UINT8)gVariant[P + I];
      mVariables[2].Size = (UINT32)(I + 1);
    }
  }
  // The table is filled before it is installed below, so whoever locates it finds its entries set.
  mSmmVariable.SmmGetVariable = SmmGetVariable;
  mSmmVariable.SmmGetNextVariableName = (void *)AccessNotProvided;
  mSmmVariable.SmmSetVariable = (void *)AccessNotProvided;
  mSmmVariable.SmmQueryVariableInfo = (void *)AccessNotProvided;

  EFI_HANDLE SmmHandle = nullptr;
  InstallSmmProtocol (&SmmHandle, &gEfiSmmSwDispatch2ProtocolGuid, &mSwDispatch2);
  InstallSmmProtocol (&SmmHandle, &gEfiSmmCpuProtocolGuid, &mSmmCpu);
  InstallSmmProtocol (&SmmHandle, &gEfiSmmStatusCodeProtocolGuid, &mSmmStatusCode);
  InstallSmmProtocol (&SmmHandle, &gEfiSmmVariableProtocolGuid, &mSmmVariable);
}

UINT32
RegisteredSwHandlers ()
{
  UINT32 Count = 0;
  for (const SW_HANDLER &H : mSwHandlers) {
    Count += H.Used ? 1 : 0;
  }
  return Count;
}

SW_DISPATCH_RESULT
DispatchSoftwareSmi (UINT8 Value, UINT8 Data)
{
  SW_DISPATCH_RESULT Result = { 0, ~0U, EFI_NOT_FOUND, {} };
  for (SW_HANDLER &H : mSwHandlers) {
    if (!H.Used || H.Value != Value) {
      continue;
    }
    // The CPU that wrote the command port is not recorded by this chipset; name the first CPU whose
    // saved AL carries the value (the handler makes its own search anyway).
    EFI_SMM_SW_CONTEXT Context = { 0, Value, Data };
    for (UINTN Cpu = 0; Cpu < gSmmCpuCount; Cpu++) {
      if (gSmmCpuPresent[Cpu] && *(SaveStateOf (Cpu) + 0xFFF8) == Value) {
        Context.SwSmiCpuIndex = Cpu;
        break;
      }
    }
    UINTN Size = sizeof (Context);
    mLastReadCpu = ~0U;
    UINT64 CoreCr3 = ReadCr3 ();
    WriteCr3 (gHandlerCr3);
    if (gCountSteps) {
      StartStepCount ();
    }
    EFI_STATUS Status = H.Function (&H, &Context, &Context, &Size);
    if (gCountSteps) {
      Result.Steps = StopStepCount ();
    }
    WriteCr3 (CoreCr3);
    Result.Dispatched++;
    Result.Status = Status;
    Result.MatchedCpu = Status == EFI_SUCCESS ? mLastReadCpu : ~0U;
  }
  return Result;
}
