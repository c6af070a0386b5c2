// Boot services: the gBS table, its thunks and the task priority level.
#include "sim/core/events.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/core/protocols.h"
#include "sim/core/tables.h"
#include "sim/core/traps.h"
#include "sim/core/service_calls.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

// The result is a level and not a status, so this uses serviceValue, which also takes the value to
// answer on a fault. That argument is evaluated before the call, so it holds the level from before
// the raise.
EFI_TPL EFIAPI
BsRaiseTpl (EFI_TPL tpl)
{
  // An injected fault leaves the level as it is and answers it.
  return Platform::current ().calls ().serviceValue<EFI_TPL> (Service::BsRaiseTpl, { tpl }, Platform::current ().events ().tpl (), [&] { return Platform::current ().events ().raiseTpl (tpl); });
}

void EFIAPI
BsRestoreTpl (EFI_TPL tpl)
{
  // RestoreTPL returns nothing, but serviceValue needs a value to log. The 0 given for the fault
  // case and by the body only fills that place and is dropped here.
  Platform::current ().calls ().serviceValue<EFI_TPL> (Service::BsRestoreTpl, { tpl }, 0, [&] {
    Platform::current ().events ().restoreTpl (tpl);
    return (EFI_TPL)0;
  });
}

EFI_STATUS EFIAPI
BsAllocatePool (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer != nullptr) {
    *buffer = nullptr;
  }
  return Platform::current ().calls ().service (Service::BsAllocatePool, { (unsigned)type, size, (const void *)buffer },
                                                [&] {
                                                  if (buffer == nullptr) {
                                                    return Platform::current ().calls ().outsideContract ("gBS->AllocatePool with a null buffer pointer");
                                                  }
                                                  return Platform::current ().memory ().bootAllocate (type, size, buffer);
                                                });
}

EFI_STATUS EFIAPI
BsFreePool (void *buffer)
{
  return Platform::current ().calls ().service (Service::BsFreePool, { (const void *)buffer }, [&] { return Platform::current ().memory ().bootFree (buffer); });
}

EFI_STATUS EFIAPI
BsCreateEvent (UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event)
{
  if (event != nullptr) {
    *event = nullptr;
  }
  return Platform::current ().calls ().service (Service::BsCreateEvent, { type, tpl, (const void *)notify, (const void *)context },
                                                [&] {
                                                  if (event == nullptr) {
                                                    return Platform::current ().calls ().outsideContract ("gBS->CreateEvent with a null event pointer");
                                                  }
                                                  return Platform::current ().events ().create (type, tpl, notify, context, nullptr, event);
                                                });
}

EFI_STATUS EFIAPI
BsCreateEventEx (UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event)
{
  if (event != nullptr) {
    *event = nullptr;
  }
  return Platform::current ().calls ().service (Service::BsCreateEventEx, { type, tpl, (const void *)notify, context, group },
                                                [&] {
                                                  if (event == nullptr) {
                                                    return Platform::current ().calls ().outsideContract ("gBS->CreateEventEx with a null event pointer");
                                                  }
                                                  return Platform::current ().events ().create (type, tpl, notify, context, group, event);
                                                });
}

EFI_STATUS EFIAPI
BsCloseEvent (EFI_EVENT event)
{
  return Platform::current ().calls ().service (Service::BsCloseEvent, { (const void *)event }, [&] { return Platform::current ().events ().close (event); });
}

EFI_STATUS EFIAPI
BsSignalEvent (EFI_EVENT event)
{
  return Platform::current ().calls ().service (Service::BsSignalEvent, { (const void *)event }, [&] { return Platform::current ().events ().signal (event); });
}

EFI_STATUS EFIAPI
BsInstallProtocolInterface (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  return Platform::current ().calls ().service (Service::BsInstallProtocolInterface, { (const void *)handle, guid, (unsigned)type, (const void *)interface },
                                                [&] {
                                                  if (handle == nullptr) {
                                                    return Platform::current ().calls ().outsideContract ("gBS->InstallProtocolInterface with a null handle pointer");
                                                  }
                                                  return installInto (Platform::current ().protocols ().boot (), handle, guid, type, interface);
                                                });
}

EFI_STATUS EFIAPI
BsUninstallProtocolInterface (EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return Platform::current ().calls ().service (Service::BsUninstallProtocolInterface, { (const void *)handle, guid, (const void *)interface },
                                                [&] { return uninstallFrom (Platform::current ().protocols ().boot (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
BsHandleProtocol (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  return Platform::current ().calls ().service (Service::BsHandleProtocol, { (const void *)handle, guid, (const void *)interface },
                                                [&] { return handleProtocolIn (Platform::current ().protocols ().boot (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
BsLocateProtocol (const EFI_GUID *guid, void *registration, void **interface)
{
  return Platform::current ().calls ().service (Service::BsLocateProtocol, { guid, (const void *)registration, (const void *)interface }, [&] {
    if (guid == nullptr || interface == nullptr) {
      return Platform::current ().calls ().outsideContract (guid == nullptr ? "gBS->LocateProtocol with a null GUID" : "gBS->LocateProtocol with a null interface pointer");
    }
    return locateIn (Platform::current ().protocols ().boot (), guid, registration, interface,
                     "gBS->LocateProtocol with a registration: no boot-services notifications exist");
  });
}

EFI_STATUS EFIAPI
BsInstallConfigurationTable (const EFI_GUID *guid, void *table)
{
  return Platform::current ().calls ().service (Service::BsInstallConfigurationTable, { guid, (const void *)table }, [&] {
    // Must come before the dereference below. The check sits inside the body, so a call with a
    // null GUID is still logged with its status.
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Platform::current ().tables ().setConfigurationTable (*guid, table);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
BsExitBootServices (EFI_HANDLE image, UINTN mapKey)
{
  return Platform::current ().calls ().service (Service::BsExitBootServices, { (const void *)image, mapKey }, [&] {
    // Signalling the group is the whole effect. The image and map key are logged but not compared
    // with anything, so an outdated key succeeds too; a test that wants the retry path has to
    // inject the failure.
    Platform::current ().events ().signalGroup (gEfiEventExitBootServicesGuid);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
BsStall (UINTN microseconds)
{
  // No time passes: the requested delay shows up only as the logged argument.
  return Platform::current ().calls ().service (Service::BsStall, { microseconds }, [&] { return EFI_SUCCESS; });
}


}  // namespace

// Puts the working thunks into the table and then hands the rest to fillTraps. The thunks go in
// first, since fillTraps is given the whole entry area and has to leave them standing. A new
// service needs its thunk assigned above that call.
void
Tables::buildBootServices ()
{
  setHeader (bs_.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof (bs_));
  // The entries set through a void * cast get no signature check from the compiler, so a change to
  // one of those thunks must be matched against the UEFI prototype by hand.
  bs_.RaiseTPL = (void *)BsRaiseTpl;
  bs_.RestoreTPL = (void *)BsRestoreTpl;
  bs_.AllocatePool = BsAllocatePool;
  bs_.FreePool = BsFreePool;
  bs_.CreateEvent = BsCreateEvent;
  bs_.SignalEvent = BsSignalEvent;
  bs_.CloseEvent = BsCloseEvent;
  bs_.InstallProtocolInterface = BsInstallProtocolInterface;
  bs_.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs_.HandleProtocol = BsHandleProtocol;
  bs_.InstallConfigurationTable = (void *)BsInstallConfigurationTable;
  bs_.ExitBootServices = BsExitBootServices;
  bs_.Stall = (void *)BsStall;
  bs_.LocateProtocol = BsLocateProtocol;
  bs_.CreateEventEx = BsCreateEventEx;
  // Proves that the table is a header followed by pointer-sized slots with no padding. With a
  // 24-byte header and 8-byte pointers, entry i lies at 24 + 8 * i, so a member missing from the
  // struct or the count stops the build.
  static_assert (sizeof (EFI_BOOT_SERVICES) == sizeof (EFI_TABLE_HEADER) + kBootServiceCount * sizeof (void *));
  fillTraps (&bs_, sizeof (EFI_TABLE_HEADER), bootServiceEntries ());
}

}  // namespace sim
