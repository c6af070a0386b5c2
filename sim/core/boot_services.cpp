// Boot services: the gBS table, its thunks and the task priority level.
#include "sim/core/platform.h"
#include "sim/core/traps.h"

namespace sim {

namespace {

Platform &
P ()
{
  return Platform::current ();
}

EFI_TPL EFIAPI
BsRaiseTpl (EFI_TPL tpl)
{
  // An injected fault leaves the level as it is and answers it.
  return P ().serviceValue<EFI_TPL> (Service::BsRaiseTpl, { tpl }, P ().tpl (), [&] { return P ().raiseTpl (tpl); });
}

void EFIAPI
BsRestoreTpl (EFI_TPL tpl)
{
  P ().serviceValue<EFI_TPL> (Service::BsRestoreTpl, { tpl }, 0, [&] {
    P ().restoreTpl (tpl);
    return (EFI_TPL)0;
  });
}

EFI_STATUS EFIAPI
BsAllocatePool (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer != nullptr) {
    *buffer = nullptr;
  }
  return P ().service (Service::BsAllocatePool, { (unsigned)type, size, (const void *)buffer },
                       [&] { return P ().bootAllocate (type, size, buffer); });
}

EFI_STATUS EFIAPI
BsFreePool (void *buffer)
{
  return P ().service (Service::BsFreePool, { (const void *)buffer }, [&] { return P ().bootFree (buffer); });
}

EFI_STATUS EFIAPI
BsCreateEvent (UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event)
{
  if (event != nullptr) {
    *event = nullptr;
  }
  return P ().service (Service::BsCreateEvent, { type, tpl, (const void *)notify, (const void *)context },
                       [&] { return P ().createEvent (type, tpl, notify, context, nullptr, event); });
}

EFI_STATUS EFIAPI
BsCreateEventEx (UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event)
{
  if (event != nullptr) {
    *event = nullptr;
  }
  return P ().service (Service::BsCreateEventEx, { type, tpl, (const void *)notify, context, group },
                       [&] { return P ().createEvent (type, tpl, notify, context, group, event); });
}

EFI_STATUS EFIAPI
BsCloseEvent (EFI_EVENT event)
{
  return P ().service (Service::BsCloseEvent, { (const void *)event }, [&] { return P ().closeEvent (event); });
}

EFI_STATUS EFIAPI
BsSignalEvent (EFI_EVENT event)
{
  return P ().service (Service::BsSignalEvent, { (const void *)event }, [&] { return P ().signalEvent (event); });
}

EFI_STATUS EFIAPI
BsInstallProtocolInterface (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  return P ().service (Service::BsInstallProtocolInterface, { (const void *)handle, guid, (unsigned)type, (const void *)interface },
                       [&] { return installInto (P ().bootProtocols (), handle, guid, type, interface); });
}

EFI_STATUS EFIAPI
BsUninstallProtocolInterface (EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return P ().service (Service::BsUninstallProtocolInterface, { (const void *)handle, guid, (const void *)interface },
                       [&] { return uninstallFrom (P ().bootProtocols (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
BsHandleProtocol (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  return P ().service (Service::BsHandleProtocol, { (const void *)handle, guid, (const void *)interface },
                       [&] { return handleProtocolIn (P ().bootProtocols (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
BsLocateProtocol (const EFI_GUID *guid, void *registration, void **interface)
{
  return P ().service (Service::BsLocateProtocol, { guid, (const void *)registration, (const void *)interface }, [&] {
    return locateIn (P ().bootProtocols (), guid, registration, interface,
                     "gBS->LocateProtocol with a registration: no boot-services notifications exist");
  });
}

EFI_STATUS EFIAPI
BsInstallConfigurationTable (const EFI_GUID *guid, void *table)
{
  return P ().service (Service::BsInstallConfigurationTable, { guid, (const void *)table }, [&] {
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    P ().setConfigurationTable (*guid, table);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
BsExitBootServices (EFI_HANDLE image, UINTN mapKey)
{
  return P ().service (Service::BsExitBootServices, { (const void *)image, mapKey }, [&] {
    P ().signalEventGroup (gEfiEventExitBootServicesGuid);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
BsStall (UINTN microseconds)
{
  return P ().service (Service::BsStall, { microseconds }, [&] { return EFI_SUCCESS; });
}


}  // namespace

EFI_TPL
Platform::raiseTpl (EFI_TPL tpl)
{
  EFI_TPL old = tpl_;
  tpl_ = tpl;
  return old;
}

void
Platform::restoreTpl (EFI_TPL tpl)
{
  tpl_ = tpl;
}

void
Platform::buildBootServices ()
{
  setHeader (bs_.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof (bs_));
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
  static_assert (sizeof (EFI_BOOT_SERVICES) == sizeof (EFI_TABLE_HEADER) + kBootServiceCount * sizeof (void *));
  fillTraps (&bs_, sizeof (EFI_TABLE_HEADER), bootServiceEntries ());
}

}  // namespace sim
