// The UEFI system table, boot and runtime services, the boot-services pool and the boot protocol
// database. Services the driver never calls answer EFI_UNSUPPORTED and are reported as a platform fault.
#include "dxe/BootServices.h"
#include "PiHob.h"
#include "smm/ServiceRecords.h"
#include "common/Serial.h"
#include "smm/CallLog.h"

// Builds the tables through which a driver reaches boot and runtime services, and answers those
// services from static state: one pool, one protocol database and a small array of events.
// InitBootServices has to run before anything is allocated, because it overwrites the whole pool,
// and it publishes gSystemTable once the tables are complete. A logged service notes its inputs,
// passes an injection point, hands the work to the pool, the database or a helper, and returns the
// status through Log.End. Two name registries, filled as parts are installed, turn addresses back
// into words.
extern "C" UINT8 BootSideStart[], BootSideEnd[];

#pragma clang section bss = ".boot.bss" data = ".boot.data" rodata = ".boot.rodata" text = ".boot.text"

EFI_SYSTEM_TABLE *gSystemTable;

namespace {

POOL mBootPool = { "boot-services pool", Q35_BS_POOL_BASE, Q35_BS_POOL_SIZE, Q35_BS_POOL_BASE, FALSE };
DATABASE mBootDatabase;

// Name is kept as a pointer, here and in OBJECT_NAME, so the string has to outlive the
// registration; string literals do.
struct ENTRY_NAME {
  UINT64 Code;
  const CHAR8 *Name;
};
// Covers Address up to but not including Address + Size. Ranges may overlap or nest, and
// BootObjectName picks between them.
struct OBJECT_NAME {
  UINT64 Address;
  UINT64 Size;
  const CHAR8 *Name;
};
ENTRY_NAME mEntryNames[40];
UINTN mEntryNameCount;
OBJECT_NAME mObjectNames[Q35_BOOT_OBJECTS];
UINTN mObjectNameCount;

EFI_STATUS EFIAPI
BsAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer)
{
  Q35_CALL (BsAllocatePool);
  Log.Value (Type).Value (Size);
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  if (Buffer == nullptr) {
    PlatformFault ("gBS->AllocatePool with a null buffer pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (mBootPool.Answer (Size, Buffer));
}
EFI_STATUS EFIAPI
BsFreePool (void *Buffer)
{
  Q35_CALL (BsFreePool);
  Q35_INJECT (EFI_INVALID_PARAMETER);
  return Log.End (mBootPool.Free (Buffer, Log.Service ()));
}

constexpr UINT32 kEventMagic = 0x544E5645;  // "EVNT"
struct EVENT_RECORD {
  UINT32 Magic;
};
// Slots are handed out in order and not reused after a close, so eight events can be created in
// all; the ninth request gets EFI_OUT_OF_RESOURCES.
EVENT_RECORD mEvents[8];
UINTN mEventCount;

EFI_STATUS
NewEvent (EFI_EVENT *Event)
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
BsCreateEventEx (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, const void *Context, const EFI_GUID *Group, EFI_EVENT *Event)
{
  Q35_CALL (BsCreateEventEx);
  Log.Value (Type).Value (Tpl).Guid (Group);
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  if (Event == nullptr) {
    PlatformFault ("gBS->CreateEventEx with a null event pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (NewEvent (Event));
}
EFI_STATUS EFIAPI
BsCreateEvent (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, void *Context, EFI_EVENT *Event)
{
  Q35_CALL (BsCreateEvent);
  Log.Value (Type).Value (Tpl);
  Q35_INJECT (EFI_DEVICE_ERROR);
  if (Event == nullptr) {
    PlatformFault ("gBS->CreateEvent with a null event pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (NewEvent (Event));
}
EFI_STATUS EFIAPI
BsCloseEvent (EFI_EVENT Event)
{
  Q35_CALL (BsCloseEvent);
  EVENT_RECORD *Record = (EVENT_RECORD *)Event;
  if (Record < &mEvents[0] || Record >= &mEvents[mEventCount] || Record->Magic != kEventMagic) {
    PlatformFault ("gBS->CloseEvent(%p): not an open event", Event);
    return Log.End (EFI_INVALID_PARAMETER);
  }
  Record->Magic = 0;
  return Log.End (Log.Injected () ? EFI_DEVICE_ERROR : EFI_SUCCESS);
}
EFI_STATUS EFIAPI
BsSignalEvent (EFI_EVENT Event)
{
  Q35_CALL (BsSignalEvent);
  Q35_INJECT (EFI_DEVICE_ERROR);
  return Log.End (EFI_SUCCESS);
}
EFI_STATUS EFIAPI
BsInstallProtocolInterface (EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE Type, void *Interface)
{
  Q35_CALL (BsInstallProtocolInterface);
  Log.Guid (Guid).Value (Type).Input ("handle", Handle, sizeof (*Handle));
  Q35_INJECT (EFI_OUT_OF_RESOURCES);
  if (Handle == nullptr) {
    PlatformFault ("gBS->InstallProtocolInterface with a null handle pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (Type != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : mBootDatabase.Install (Handle, Guid, Interface));
}
EFI_STATUS EFIAPI
BsUninstallProtocolInterface (EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface)
{
  Q35_CALL (BsUninstallProtocolInterface);
  Log.Guid (Guid);
  Q35_INJECT (EFI_DEVICE_ERROR);
  return Log.End (EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI
BsHandleProtocol (EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface)
{
  Q35_CALL (BsHandleProtocol);
  Log.Guid (Guid);
  Q35_INJECT (EFI_NOT_FOUND);
  return Log.End (mBootDatabase.OnHandle (Handle, Guid, Interface));
}
EFI_STATUS EFIAPI
BsLocateProtocol (const EFI_GUID *Guid, void *Registration, void **Interface)
{
  Q35_CALL (BsLocateProtocol);
  Log.Guid (Guid);
  Q35_INJECT (EFI_NOT_FOUND);
  if (Guid == nullptr || Interface == nullptr) {
    PlatformFault ("%s", Guid == nullptr ? "gBS->LocateProtocol with a null GUID" : "gBS->LocateProtocol with a null interface pointer");
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (mBootDatabase.Locate (Guid, Interface));
}
EFI_STATUS EFIAPI
BootNotProvided ()
{
  PlatformFault ("a boot service this machine does not provide was called");
  return EFI_UNSUPPORTED;
}

// Runtime services: variables come from the SMM variable store (SmmProtocols.cpp), as a platform's
// runtime variable service asks the SMM variable driver.
EFI_STATUS EFIAPI
RtGetVariable (const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, void *Data)
{
  Q35_CALL (RtGetVariable);
  Log.Name (Name).Guid (Guid).Input ("data size", DataSize, sizeof (*DataSize));
  Q35_INJECT (EFI_DEVICE_ERROR);
  EFI_STATUS Status = SmmGetVariableService (Name, Guid, Attributes, DataSize, Data);
  LogVariableOutputs (Log, Status, Attributes, DataSize, Data);
  return Log.End (Status);
}
EFI_STATUS EFIAPI
RtConvertPointer (UINTN Disposition, void **Address)
{
  Q35_CALL (RtConvertPointer);
  Log.Value (Disposition);
  Q35_INJECT (EFI_DEVICE_ERROR);
  return Log.End (EFI_UNSUPPORTED);
}

EFI_SYSTEM_TABLE mSystemTable;
EFI_BOOT_SERVICES mBootServices;
EFI_RUNTIME_SERVICES mRuntimeServices;
EFI_CONFIGURATION_TABLE mConfigurationTable[1];

}  // namespace

void *
BootPoolAllocate (UINTN Size)
{
  return mBootPool.Allocate (Size);
}

EFI_STATUS
InstallBootProtocol (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface)
{
  return mBootDatabase.Install (Handle, Guid, Interface);
}

void
NameBootEntry (const void *Code, const CHAR8 *Name)
{
  if (mEntryNameCount < sizeof (mEntryNames) / sizeof (mEntryNames[0])) {
    mEntryNames[mEntryNameCount++] = { (UINT64)(UINTN)Code, Name };
  } else {
    PlatformFault ("no room to name the boot entry %s", Name);
  }
}
void
NameBootObject (const void *Object, UINTN Size, const CHAR8 *Name)
{
  if (mObjectNameCount < sizeof (mObjectNames) / sizeof (mObjectNames[0])) {
    mObjectNames[mObjectNameCount++] = { (UINT64)(UINTN)Object, Size, Name };
  } else {
    PlatformFault ("no room to name the boot object %s", Name);
  }
}
void
NameBootEntry (const void *Code, format::Service Id)
{
  NameBootEntry (Code, ServiceName (Id));
}
const CHAR8 *
BootEntryName (UINT64 Address)
{
  for (UINTN I = 0; I < mEntryNameCount; I++) {
    if (mEntryNames[I].Code == Address) {
      return mEntryNames[I].Name;
    }
  }
  return nullptr;
}
// The smallest named object holding Address: a protocol in the pool is named, not the pool.
const CHAR8 *
BootObjectName (UINT64 Address)
{
  const OBJECT_NAME *Best = nullptr;
  for (UINTN I = 0; I < mObjectNameCount; I++) {
    const OBJECT_NAME &O = mObjectNames[I];
    if (Address >= O.Address && Address - O.Address < O.Size && (Best == nullptr || O.Size < Best->Size)) {
      Best = &O;
    }
  }
  if (Best != nullptr) {
    return Best->Name;
  }
  if (Address >= (UINT64)(UINTN)BootSideStart && Address < (UINT64)(UINTN)BootSideEnd) {
    return "boot side's code or data";
  }
  return nullptr;
}
void
ListBootObjects (volatile CommPage *Page)
{
  Page->BootObjectCount = (UINT32)mObjectNameCount;
  for (UINTN I = 0; I < mObjectNameCount; I++) {
    Page->BootObjects[I].Address = mObjectNames[I].Address;
    Page->BootObjects[I].Size = mObjectNames[I].Size;
    UINTN C = 0;
    for (; C + 1 < sizeof (Page->BootObjects[I].Name) && mObjectNames[I].Name[C] != 0; C++) {
      Page->BootObjects[I].Name[C] = mObjectNames[I].Name[C];
    }
    Page->BootObjects[I].Name[C] = 0;
  }
}

void
InitBootServices ()
{
  // Free pool memory is never zero on a platform: bytes read past a buffer must not look like nothing.
  for (UINT64 A = Q35_BS_POOL_BASE; A < Q35_BS_POOL_BASE + Q35_BS_POOL_SIZE; A += 8) {
    *(volatile UINT64 *)(UINTN)A = 0xAFAFAFAFAFAFAFAFULL;
  }
  FillTable (&mBootServices, sizeof (EFI_TABLE_HEADER), sizeof (mBootServices), (void *)BootNotProvided);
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

  FillTable (&mRuntimeServices, sizeof (EFI_TABLE_HEADER), sizeof (mRuntimeServices), (void *)BootNotProvided);
  mRuntimeServices.Hdr = { EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (mRuntimeServices), 0, 0 };
  mRuntimeServices.ConvertPointer = RtConvertPointer;
  mRuntimeServices.GetVariable = RtGetVariable;

  // A HOB list of one end-of-list HOB, in boot-services memory.
  EFI_HOB_GENERIC_HEADER *Hob = (EFI_HOB_GENERIC_HEADER *)BootPoolAllocate (sizeof (EFI_HOB_GENERIC_HEADER));
  *Hob = { EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER), 0 };
  mConfigurationTable[0] = { gEfiHobListGuid, Hob };

  mSystemTable.Hdr = { EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (mSystemTable), 0, 0 };
  mSystemTable.FirmwareVendor = (CHAR16 *)u"Tarvelo q35 test machine";
  mSystemTable.FirmwareRevision = 1;
  mSystemTable.BootServices = &mBootServices;
  mSystemTable.RuntimeServices = &mRuntimeServices;
  mSystemTable.NumberOfTableEntries = IsVariant ("no-hob-list") ? 0 : 1;
  mSystemTable.ConfigurationTable = IsVariant ("no-hob-list") ? nullptr : mConfigurationTable;
  gSystemTable = &mSystemTable;

  NameBootObject (&mSystemTable, sizeof (mSystemTable), "system table");
  NameBootObject (&mBootServices, sizeof (mBootServices), "boot services (gBS)");
  NameBootObject (&mRuntimeServices, sizeof (mRuntimeServices), "runtime services (gRT)");
  NameBootObject (&mBootDatabase, sizeof (mBootDatabase), "boot protocol database");
  NameBootObject ((const void *)(UINTN)Q35_BS_POOL_BASE, Q35_BS_POOL_SIZE, "boot-services pool");
  static const struct {
    const void *Code;
    format::Service Id;
  } Services[] = {
    { (const void *)BsAllocatePool, format::Service::BsAllocatePool },
    { (const void *)BsFreePool, format::Service::BsFreePool },
    { (const void *)BsCreateEvent, format::Service::BsCreateEvent },
    { (const void *)BsCreateEventEx, format::Service::BsCreateEventEx },
    { (const void *)BsCloseEvent, format::Service::BsCloseEvent },
    { (const void *)BsSignalEvent, format::Service::BsSignalEvent },
    { (const void *)BsInstallProtocolInterface, format::Service::BsInstallProtocolInterface },
    { (const void *)BsUninstallProtocolInterface, format::Service::BsUninstallProtocolInterface },
    { (const void *)BsHandleProtocol, format::Service::BsHandleProtocol },
    { (const void *)BsLocateProtocol, format::Service::BsLocateProtocol },
    { (const void *)RtGetVariable, format::Service::RtGetVariable },
    { (const void *)RtConvertPointer, format::Service::RtConvertPointer },
  };
  for (const auto &S : Services) {
    NameBootEntry (S.Code, S.Id);
  }
  NameBootEntry ((const void *)BootNotProvided, "a boot service this machine does not provide");
}
