// Service tables, pools and the two protocol databases the driver's start-up and its handler use.
// Services the driver never calls answer EFI_UNSUPPORTED and are reported as a platform fault.
#include "PiHob.h"
#include "smm/SmmCore.h"
#include "common/Serial.h"

EFI_SYSTEM_TABLE gSystemTable;
EFI_SMM_SYSTEM_TABLE2 gSmst;

namespace {

// Pools hand out 16-byte aligned blocks after a header; freed blocks are not reused, so that a
// second free or a free of a foreign pointer is always seen.
constexpr UINT32 kBlockMagic = 0x4B4C4250;  // "PBLK"
constexpr UINT32 kFreedMagic = 0x44455246;  // "FRED"
struct BLOCK {
  UINT32 Magic;
  UINT32 Reserved;
  UINT64 Size;
};
static_assert (sizeof (BLOCK) == 16, "pool block header");

struct POOL {
  const CHAR8 *Name;
  UINT64 Base;
  UINT64 Size;
  UINT64 Next;
  void *Allocate (UINTN Bytes)
  {
    UINT64 Need = (sizeof (BLOCK) + Bytes + 15) & ~15ULL;
    if (Bytes > Size || Next + Need > Base + Size) {
      return nullptr;
    }
    BLOCK *Block = (BLOCK *)(UINTN)Next;
    Block->Magic = kBlockMagic;
    Block->Size = Bytes;
    Next += Need;
    return Block + 1;
  }
  bool Owns (const void *Buffer) const
  {
    UINT64 A = (UINT64)(UINTN)Buffer;
    return A >= Base + sizeof (BLOCK) && A < Next && (A & 15) == 0;
  }
  EFI_STATUS Free (void *Buffer, const CHAR8 *Service)
  {
    if (!Owns (Buffer)) {
      PlatformFault ("%s(%p): not a block of the %s", Service, Buffer, Name);
      return EFI_INVALID_PARAMETER;
    }
    BLOCK *Block = (BLOCK *)Buffer - 1;
    if (Block->Magic != kBlockMagic) {
      PlatformFault ("%s(%p): %s", Service, Buffer, Block->Magic == kFreedMagic ? "freed twice" : "not a block start");
      return EFI_INVALID_PARAMETER;
    }
    Block->Magic = kFreedMagic;
    return EFI_SUCCESS;
  }
};

POOL mSmmPool = { "SMM pool", Q35_SMM_POOL_BASE, Q35_SMM_POOL_SIZE, Q35_SMM_POOL_BASE };
POOL mBootPool = { "boot-services pool", Q35_BS_POOL_BASE, Q35_BS_POOL_SIZE, Q35_BS_POOL_BASE };

// Protocol databases: handles are small records of ours, so that a handle is checked before use.
constexpr UINT32 kHandleMagic = 0x4C444E48;  // "HNDL"
struct HANDLE_RECORD {
  UINT32 Magic;
};
struct PROTOCOL_ENTRY {
  HANDLE_RECORD *Handle;
  EFI_GUID Guid;
  void *Interface;
};
struct NOTIFY_ENTRY {
  EFI_GUID Guid;
  EFI_SMM_NOTIFY_FN Function;
};
constexpr UINTN kMaxEntries = 48;
struct DATABASE {
  HANDLE_RECORD Handles[16];
  UINTN HandleCount;
  PROTOCOL_ENTRY Entries[kMaxEntries];
  UINTN Count;
  NOTIFY_ENTRY Notifies[8];
  UINTN NotifyCount;

  bool IsHandle (EFI_HANDLE Handle) const
  {
    for (UINTN I = 0; I < HandleCount; I++) {
      if (Handle == &Handles[I]) {
        return true;
      }
    }
    return false;
  }
  EFI_STATUS Install (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface)
  {
    if (Handle == nullptr || Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (*Handle == nullptr) {
      if (HandleCount == sizeof (Handles) / sizeof (Handles[0])) {
        return EFI_OUT_OF_RESOURCES;
      }
      Handles[HandleCount].Magic = kHandleMagic;
      *Handle = &Handles[HandleCount++];
    } else if (!IsHandle (*Handle)) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (Entries[I].Handle == *Handle && SameGuid (&Entries[I].Guid, Guid)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (Count == kMaxEntries) {
      return EFI_OUT_OF_RESOURCES;
    }
    Entries[Count++] = { (HANDLE_RECORD *)*Handle, *Guid, Interface };
    for (UINTN I = 0; I < NotifyCount; I++) {
      if (SameGuid (&Notifies[I].Guid, Guid)) {
        Notifies[I].Function (Guid, Interface, *Handle);
      }
    }
    return EFI_SUCCESS;
  }
  EFI_STATUS Locate (const EFI_GUID *Guid, void **Interface) const
  {
    if (Guid == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (SameGuid (&Entries[I].Guid, Guid)) {
        *Interface = Entries[I].Interface;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  EFI_STATUS OnHandle (EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface) const
  {
    if (Guid == nullptr || Interface == nullptr || !IsHandle (Handle)) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (Entries[I].Handle == Handle && SameGuid (&Entries[I].Guid, Guid)) {
        *Interface = Entries[I].Interface;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
};

DATABASE mBootDatabase;
DATABASE mSmmDatabase;

// Boot services.
EFI_STATUS EFIAPI
BsAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = mBootPool.Allocate (Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI
BsFreePool (void *Buffer)
{
  return mBootPool.Free (Buffer, "gBS->FreePool");
}

constexpr UINT32 kEventMagic = 0x544E5645;  // "EVNT"
struct EVENT_RECORD {
  UINT32 Magic;
};
EVENT_RECORD mEvents[8];
UINTN mEventCount;

EFI_STATUS EFIAPI
BsCreateEventEx (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, const void *Context, const EFI_GUID *Group, EFI_EVENT *Event)
{
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mEventCount == sizeof (mEvents) / sizeof (mEvents[0])) {
    return EFI_OUT_OF_RESOURCES;
  }
  mEvents[mEventCount].Magic = kEventMagic;
  *Event = &mEvents[mEventCount++];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
BsCreateEvent (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, void *Context, EFI_EVENT *Event)
{
  return BsCreateEventEx (Type, Tpl, Function, Context, nullptr, Event);
}
EFI_STATUS EFIAPI
BsCloseEvent (EFI_EVENT Event)
{
  EVENT_RECORD *Record = (EVENT_RECORD *)Event;
  if (Record < &mEvents[0] || Record >= &mEvents[mEventCount] || Record->Magic != kEventMagic) {
    PlatformFault ("gBS->CloseEvent(%p): not an open event", Event);
    return EFI_INVALID_PARAMETER;
  }
  Record->Magic = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
BsSignalEvent (EFI_EVENT Event)
{
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
BsInstallProtocolInterface (EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE Type, void *Interface)
{
  return Type != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : mBootDatabase.Install (Handle, Guid, Interface);
}
EFI_STATUS EFIAPI
BsUninstallProtocolInterface (EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI
BsHandleProtocol (EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface)
{
  return mBootDatabase.OnHandle (Handle, Guid, Interface);
}
EFI_STATUS EFIAPI
BsLocateProtocol (const EFI_GUID *Guid, void *Registration, void **Interface)
{
  return mBootDatabase.Locate (Guid, Interface);
}
EFI_STATUS EFIAPI
NotProvided ()
{
  PlatformFault ("a service this machine does not provide was called");
  return EFI_UNSUPPORTED;
}

// Runtime services: variables come from the SMM variable store (SmmProtocols.cpp).
EFI_STATUS EFIAPI
RtConvertPointer (UINTN Disposition, void **Address)
{
  return EFI_UNSUPPORTED;
}

// SMST.
EFI_STATUS EFIAPI
SmmAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = mSmmPool.Allocate (Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI
SmmFreePool (void *Buffer)
{
  return mSmmPool.Free (Buffer, "gSmst->SmmFreePool");
}
EFI_STATUS EFIAPI
SmmInstallProtocolInterface (EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE Type, void *Interface)
{
  return Type != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : mSmmDatabase.Install (Handle, Guid, Interface);
}
EFI_STATUS EFIAPI
SmmLocateProtocol (const EFI_GUID *Guid, void *Registration, void **Interface)
{
  return mSmmDatabase.Locate (Guid, Interface);
}
EFI_STATUS EFIAPI
SmmHandleProtocol (EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface)
{
  return mSmmDatabase.OnHandle (Handle, Guid, Interface);
}
EFI_STATUS EFIAPI
SmmRegisterProtocolNotify (const EFI_GUID *Guid, EFI_SMM_NOTIFY_FN Function, void **Registration)
{
  if (Guid == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mSmmDatabase.NotifyCount == sizeof (mSmmDatabase.Notifies) / sizeof (mSmmDatabase.Notifies[0])) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Function != nullptr) {
    mSmmDatabase.Notifies[mSmmDatabase.NotifyCount++] = { *Guid, Function };
  }
  *Registration = &mSmmDatabase.Notifies[mSmmDatabase.NotifyCount];
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES mBootServices;
EFI_RUNTIME_SERVICES mRuntimeServices;
UINTN mSaveStateSizes[Q35_MAX_CPUS];
void *mSaveStates[Q35_MAX_CPUS];
EFI_CONFIGURATION_TABLE mConfigurationTable[1];

// Fills every opaque entry of a table with NotProvided, from the byte First on.
void
FillNotProvided (void *Table, UINTN First, UINTN Size)
{
  for (UINTN Offset = First; Offset + sizeof (void *) <= Size; Offset += sizeof (void *)) {
    *(void **)((UINT8 *)Table + Offset) = (void *)NotProvided;
  }
}

}  // namespace

EFI_STATUS EFIAPI SmmGetVariableService (const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *);

void *
SmmPoolAllocate (UINTN Size)
{
  return mSmmPool.Allocate (Size);
}
void *
BootPoolAllocate (UINTN Size)
{
  return mBootPool.Allocate (Size);
}

BOOLEAN
InSmram (UINT64 Address, UINT64 Size)
{
  return Address >= Q35_TSEG_BASE && Size <= Q35_TSEG_SIZE && Address - Q35_TSEG_BASE <= Q35_TSEG_SIZE - Size;
}

BOOLEAN
SameGuid (const EFI_GUID *A, const EFI_GUID *B)
{
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  for (UINTN I = 0; I < sizeof (EFI_GUID); I++) {
    if (X[I] != Y[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS
InstallBootProtocol (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface)
{
  return mBootDatabase.Install (Handle, Guid, Interface);
}
EFI_STATUS
InstallSmmProtocol (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface)
{
  return mSmmDatabase.Install (Handle, Guid, Interface);
}

void
InitServiceTables ()
{
  FillNotProvided (&mBootServices, sizeof (EFI_TABLE_HEADER), sizeof (mBootServices));
  mBootServices.Hdr = { EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (mBootServices), 0, 0 };
  mBootServices.AllocatePool = BsAllocatePool;
  mBootServices.FreePool = BsFreePool;
  mBootServices.CreateEvent = BsCreateEvent;
  mBootServices.CreateEventEx = BsCreateEventEx;
  mBootServices.CloseEvent = BsCloseEvent;
  mBootServices.SignalEvent = BsSignalEvent;
  mBootServices.InstallProtocolInterface = BsInstallProtocolInterface;
  mBootServices.UninstallProtocolInterface = BsUninstallProtocolInterface;
  mBootServices.HandleProtocol = BsHandleProtocol;
  mBootServices.LocateProtocol = BsLocateProtocol;

  FillNotProvided (&mRuntimeServices, sizeof (EFI_TABLE_HEADER), sizeof (mRuntimeServices));
  mRuntimeServices.Hdr = { EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (mRuntimeServices), 0, 0 };
  mRuntimeServices.ConvertPointer = RtConvertPointer;
  mRuntimeServices.GetVariable = SmmGetVariableService;

  // A HOB list of one end-of-list HOB, in boot-services memory.
  EFI_HOB_GENERIC_HEADER *Hob = (EFI_HOB_GENERIC_HEADER *)BootPoolAllocate (sizeof (EFI_HOB_GENERIC_HEADER));
  *Hob = { EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER), 0 };
  mConfigurationTable[0] = { gEfiHobListGuid, Hob };

  gSystemTable.Hdr = { EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (gSystemTable), 0, 0 };
  gSystemTable.FirmwareVendor = (CHAR16 *)u"Tarvelo q35 test machine";
  gSystemTable.FirmwareRevision = 1;
  gSystemTable.BootServices = &mBootServices;
  gSystemTable.RuntimeServices = &mRuntimeServices;
  gSystemTable.NumberOfTableEntries = IsVariant ("no-hob-list") ? 0 : 1;
  gSystemTable.ConfigurationTable = IsVariant ("no-hob-list") ? nullptr : mConfigurationTable;

  FillNotProvided (&gSmst, sizeof (EFI_TABLE_HEADER), sizeof (gSmst));
  gSmst.Hdr = { SMM_SMST_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (gSmst), 0, 0 };
  gSmst.SmmFirmwareVendor = gSystemTable.FirmwareVendor;
  gSmst.SmmFirmwareRevision = 1;
  gSmst.SmmAllocatePool = SmmAllocatePool;
  gSmst.SmmFreePool = SmmFreePool;
  gSmst.CurrentlyExecutingCpu = 0;
  gSmst.NumberOfCpus = gSmmCpuCount;
  for (UINTN Cpu = 0; Cpu < Q35_MAX_CPUS; Cpu++) {
    mSaveStateSizes[Cpu] = 0x200;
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
