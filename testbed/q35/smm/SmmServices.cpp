// The SMM side's service table, pool and protocol database, all in SMRAM: what the driver's start-up
// and its handler may use. Services the driver never calls answer EFI_UNSUPPORTED and are reported as
// a platform fault.
#include "smm/ServiceRecords.h"
#include "common/Serial.h"
#include "format/bytes.h"
#include "smm/CallLog.h"

// Usable only after InitSmmServiceTable has filled it.
EFI_SMM_SYSTEM_TABLE2 gSmst;

namespace {

POOL mSmmPool = { "SMM pool", Q35_SMM_POOL_BASE, Q35_SMM_POOL_SIZE, Q35_SMM_POOL_BASE, TRUE };
DATABASE mSmmDatabase;

// One function for every slot of the table that InitSmmServiceTable does not replace, whatever its
// signature. The report makes an unexpected call visible even if the driver ignores the status.
EFI_STATUS EFIAPI
SmmNotProvided ()
{
  PlatformFault ("an SMM service this machine does not provide was called");
  return EFI_UNSUPPORTED;
}

// SMST.
EFI_STATUS EFIAPI
SmmAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer)
{
  Q35_CALL (SmstSmmAllocatePool);
  Log.Value (Type).Value (Size);
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  if (Buffer == nullptr) {
    PlatformFault ("gSmst->SmmAllocatePool with a null buffer pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (mSmmPool.Answer (Size, Buffer));
}
EFI_STATUS EFIAPI
SmmFreePool (void *Buffer)
{
  Q35_CALL (SmstSmmFreePool);
  Q35_INJECT (EFI_INVALID_PARAMETER);
  return Log.End (mSmmPool.Free (Buffer, Log.Service ()));
}
EFI_STATUS EFIAPI
SmmInstallProtocolInterface (EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE Type, void *Interface)
{
  Q35_CALL (SmstSmmInstallProtocolInterface);
  Log.Guid (Guid).Value (Type).Input ("handle", Handle, sizeof (*Handle));
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  if (Handle == nullptr) {
    PlatformFault ("gSmst->SmmInstallProtocolInterface with a null handle pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (Type != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : mSmmDatabase.Install (Handle, Guid, Interface));
}
EFI_STATUS EFIAPI
SmmLocateProtocol (const EFI_GUID *Guid, void *Registration, void **Interface)
{
  Q35_CALL (SmstSmmLocateProtocol);
  Log.Guid (Guid);
  Q35_INJECT (EFI_NOT_FOUND);
  if (Guid == nullptr || Interface == nullptr) {
    PlatformFault ("%s", Guid == nullptr ? "gSmst->SmmLocateProtocol with a null GUID" : "gSmst->SmmLocateProtocol with a null interface pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (mSmmDatabase.Locate (Guid, Interface));
}
EFI_STATUS EFIAPI
SmmHandleProtocol (EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface)
{
  Q35_CALL (SmstSmmHandleProtocol);
  Log.Guid (Guid);
  Q35_INJECT (EFI_NOT_FOUND);
  return Log.End (mSmmDatabase.OnHandle (Handle, Guid, Interface));
}
EFI_STATUS
RegisterNotify (const EFI_GUID *Guid, EFI_SMM_NOTIFY_FN Function, void **Registration)
{
  if (Guid == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Function == nullptr) {
    // Cancels the registration *Registration names: its entry stays, without a function.
    for (UINTN I = 0; I < mSmmDatabase.NotifyCount; I++) {
      NOTIFY_ENTRY &Entry = mSmmDatabase.Notifies[I];
      if (*Registration == &Entry && Entry.Function != nullptr && SameGuid (&Entry.Guid, Guid)) {
        Entry.Function = nullptr;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  if (mSmmDatabase.NotifyCount == sizeof (mSmmDatabase.Notifies) / sizeof (mSmmDatabase.Notifies[0])) {
    return EFI_OUT_OF_RESOURCES;
  }
  mSmmDatabase.Notifies[mSmmDatabase.NotifyCount] = { *Guid, Function };
  *Registration = &mSmmDatabase.Notifies[mSmmDatabase.NotifyCount++];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
SmmRegisterProtocolNotify (const EFI_GUID *Guid, EFI_SMM_NOTIFY_FN Function, void **Registration)
{
  Q35_CALL (SmstSmmRegisterProtocolNotify);
  Log.Guid (Guid);
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  return Log.End (RegisterNotify (Guid, Function, Registration));
}

UINTN mSaveStateSizes[Q35_MAX_CPUS];
void *mSaveStates[Q35_MAX_CPUS];

}  // namespace

// The core's own way to the pool, without the call log and injection of SmmAllocatePool.
// InstallSmmProtocol does the same for the database.
void *
SmmPoolAllocate (UINTN Size)
{
  return mSmmPool.Allocate (Size);
}

// Never adds Address and Size, so a huge value cannot wrap around. The second test keeps the last
// subtraction from going below zero. Eight bytes starting 8 below the end of TSEG pass, nine do
// not.
BOOLEAN
InSmram (UINT64 Address, UINT64 Size)
{
  return Address >= Q35_TSEG_BASE && Size <= Q35_TSEG_SIZE && Address - Q35_TSEG_BASE <= Q35_TSEG_SIZE - Size;
}

// Follows both pointers, so callers must rule out null first.
BOOLEAN
SameGuid (const EFI_GUID *A, const EFI_GUID *B)
{
  return format::sameGuid (*A, *B);
}

EFI_STATUS
InstallSmmProtocol (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface)
{
  return mSmmDatabase.Install (Handle, Guid, Interface);
}

void
InitSmmServiceTable ()
{
  // Has to come first: the assignments below replace the stub in the slots this machine serves and
  // in the data fields, which would otherwise hold a function's address.
  FillTable (&gSmst, sizeof (EFI_TABLE_HEADER), sizeof (gSmst), (void *)SmmNotProvided);
  gSmst.Hdr = { SMM_SMST_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (gSmst), 0, 0 };
  gSmst.SmmFirmwareVendor = (CHAR16 *)u"Tarvelo q35 test machine";
  gSmst.SmmFirmwareRevision = 1;
  gSmst.SmmAllocatePool = SmmAllocatePool;
  gSmst.SmmFreePool = SmmFreePool;
  gSmst.CurrentlyExecutingCpu = 0;
  // A copy, so gSmmCpuCount must be final before this function runs.
  gSmst.NumberOfCpus = gSmmCpuCount;
  for (UINTN Cpu = 0; Cpu < Q35_MAX_CPUS; Cpu++) {
    mSaveStateSizes[Cpu] = 0x200;
    // The map starts at 0xFE00 and its 0x200 bytes end at 0x10000, which covers the offsets in
    // mFields. Addresses are taken once, for every possible CPU, even those beyond NumberOfCpus.
    mSaveStates[Cpu] = SaveStateOf (Cpu) + 0xFE00;
  }
  gSmst.CpuSaveStateSize = mSaveStateSizes;
  gSmst.CpuSaveState = mSaveStates;
  gSmst.NumberOfTableEntries = 0;
  gSmst.SmmConfigurationTable = nullptr;
  gSmst.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  gSmst.SmmHandleProtocol = SmmHandleProtocol;
  gSmst.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  gSmst.SmmLocateProtocol = SmmLocateProtocol;
}
