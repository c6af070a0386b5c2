// The SMM system table (gSmst) and the SMM protocols of the boot database: SmmBase2 (where the
// driver runs, where gSmst is) and SmmAccess2 (the SMRAM map).
#include <cstring>

#include "sim/core/call_outputs.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/core/protocols.h"
#include "sim/core/traps.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI
SmstSmmAllocatePool (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer != nullptr) {
    *buffer = nullptr;
  }
  return Platform::current ().calls ().service (Service::SmstSmmAllocatePool, { (unsigned)type, size, (const void *)buffer },
                                                [&] {
                                                  if (buffer == nullptr) {
                                                    return Platform::current ().calls ().outsideContract ("gSmst->SmmAllocatePool with a null buffer pointer");
                                                  }
                                                  return Platform::current ().memory ().smmAllocate (type, size, buffer);
                                                });
}

EFI_STATUS EFIAPI
SmstSmmFreePool (void *buffer)
{
  return Platform::current ().calls ().service (Service::SmstSmmFreePool, { (const void *)buffer }, [&] { return Platform::current ().memory ().smmFree (buffer); });
}

EFI_STATUS EFIAPI
SmstSmmInstallProtocolInterface (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  return Platform::current ().calls ().service (Service::SmstSmmInstallProtocolInterface, { (const void *)handle, guid, (unsigned)type, (const void *)interface },
                                                [&] {
                                                  if (handle == nullptr) {
                                                    return Platform::current ().calls ().outsideContract ("gSmst->SmmInstallProtocolInterface with a null handle pointer");
                                                  }
                                                  return installInto (Platform::current ().protocols ().smm (), handle, guid, type, interface);
                                                });
}

EFI_STATUS EFIAPI
SmstSmmUninstallProtocolInterface (EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return Platform::current ().calls ().service (Service::SmstSmmUninstallProtocolInterface, { (const void *)handle, guid, (const void *)interface },
                                                [&] { return uninstallFrom (Platform::current ().protocols ().smm (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
SmstSmmHandleProtocol (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  return Platform::current ().calls ().service (Service::SmstSmmHandleProtocol, { (const void *)handle, guid, (const void *)interface },
                                                [&] { return handleProtocolIn (Platform::current ().protocols ().smm (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
SmstSmmRegisterProtocolNotify (const EFI_GUID *guid, EFI_SMM_NOTIFY_FN function, void **registration)
{
  return Platform::current ().calls ().service (Service::SmstSmmRegisterProtocolNotify, { guid, (const void *)function, (const void *)registration }, [&] {
    // guid is dereferenced below, so it has to be checked first. A null function is not refused
    // here but passed on to registerNotify.
    if (guid == nullptr || registration == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return Platform::current ().protocols ().smm ().registerNotify (*guid, function, registration);
  });
}

EFI_STATUS EFIAPI
SmstSmmLocateProtocol (const EFI_GUID *guid, void *registration, void **interface)
{
  return Platform::current ().calls ().service (Service::SmstSmmLocateProtocol, { guid, (const void *)registration, (const void *)interface }, [&] {
    if (guid == nullptr || interface == nullptr) {
      return Platform::current ().calls ().outsideContract (guid == nullptr ? "gSmst->SmmLocateProtocol with a null GUID"
                                                                            : "gSmst->SmmLocateProtocol with a null interface pointer");
    }
    return locateIn (Platform::current ().protocols ().smm (), guid, registration, interface,
                     "gSmst->SmmLocateProtocol with a registration is not supported");
  });
}

EFI_STATUS EFIAPI
SmstSmmInstallConfigurationTable (const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *guid, void *table, UINTN size)
{
  // size goes into the call's arguments only. Tables stores the bare pointer and copies nothing,
  // so the caller's table must outlive its entry; a null table removes the entry.
  return Platform::current ().calls ().service (Service::SmstSmmInstallConfigurationTable, { guid, (const void *)table, size }, [&] {
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Platform::current ().tables ().setSmmConfigurationTable (*guid, table);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
SmmBase2InSmm (const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram)
{
  return Platform::current ().calls ().service (
      Service::SmmBase2InSmm, { (const void *)inSmram },
      [&] {
        if (inSmram == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        *inSmram = Platform::current ().options ().inSmm;
        return EFI_SUCCESS;
      },
      [&] (EFI_STATUS status) -> CallOutputs {
        if (status != EFI_SUCCESS) {
          return {};
        }
        return { outputBoolean ("InSmram", *inSmram != FALSE) };
      });
}

EFI_STATUS EFIAPI
SmmBase2GetSmstLocation (const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst)
{
  return Platform::current ().calls ().service (Service::SmmBase2GetSmstLocation, { (const void *)smst }, [&] {
    if (smst == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Outside SMM the caller's pointer is left as it was, so a driver must go by the status and
    // not by *smst.
    if (!Platform::current ().options ().inSmm) {
      return EFI_UNSUPPORTED;
    }
    *smst = Platform::current ().tables ().smst ();
    return EFI_SUCCESS;
  });
}

// The SMRAM map, or what a range-table test put in its place.
EFI_STATUS
smramCapabilities (Platform &platform, UINTN *size, EFI_SMRAM_DESCRIPTOR *map)
{
  // An override answers the whole call, so none of the checks below apply to it.
  if (platform.protocols ().getCapabilitiesOverride) {
    return platform.protocols ().getCapabilitiesOverride (size, map);
  }
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Usual two-call pattern: a call with *size 0 gets the needed size and EFI_BUFFER_TOO_SMALL, the
  // next one the map. A descriptor has four 8-byte fields, so two regions need 64 bytes.
  UINTN needed = platform.memory ().smramMap ().size () * sizeof (EFI_SMRAM_DESCRIPTOR);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so that a caller may pass a null map while it is only asking how much
  // room is needed.
  if (map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (map, platform.memory ().smramMap ().data (), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmmAccess2GetCapabilities (const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size, EFI_SMRAM_DESCRIPTOR *map)
{
  return Platform::current ().calls ().service (
      Service::SmmAccess2GetCapabilities, { (const void *)size, size != nullptr ? *size : 0, (const void *)map },
      [&] { return smramCapabilities (Platform::current (), size, map); },
      // The size of the map, also the one a too small buffer needs; the map itself holds addresses.
      [&] (EFI_STATUS status) -> CallOutputs {
        if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
          return {};
        }
        return { outputValue ("size", *size) };
      });
}

}  // namespace

void
Tables::buildSmmServices ()
{
  // Runs last in the Tables constructor and also writes to two protocols, so platform_.protocols
  // () must be usable before Tables is built.
  setHeader (smst_->Hdr, SMM_SMST_SIGNATURE, sizeof (*smst_));
  // Points into the vendor_ string itself, so that string must not be changed or reallocated while
  // the table is in use.
  smst_->SmmFirmwareVendor = vendor_.data ();
  smst_->SmmFirmwareRevision = 0x00010000;
  smst_->SmmInstallConfigurationTable = (void *)SmstSmmInstallConfigurationTable;
  // trapFor returns void *, which C++ does not convert to a function pointer by itself, so the
  // slots filled this way are declared void *. Serving one of them later takes a cast, as for
  // SmmInstallConfigurationTable above.
  smst_->SmmIo.Mem.Read = trapFor (Service::SmstSmmIoMemRead);
  smst_->SmmIo.Mem.Write = trapFor (Service::SmstSmmIoMemWrite);
  smst_->SmmIo.Io.Read = trapFor (Service::SmstSmmIoIoRead);
  smst_->SmmIo.Io.Write = trapFor (Service::SmstSmmIoIoWrite);
  smst_->SmmAllocatePool = SmstSmmAllocatePool;
  smst_->SmmFreePool = SmstSmmFreePool;
  smst_->SmmAllocatePages = trapFor (Service::SmstSmmAllocatePages);
  smst_->SmmFreePages = trapFor (Service::SmstSmmFreePages);
  smst_->SmmStartupThisAp = trapFor (Service::SmstSmmStartupThisAp);
  smst_->CurrentlyExecutingCpu = 0;
  // An explicit count wins over the number of save states: 2 save states and a count of 4 give 4.
  // The SmmCpus constructor tests the same option to decide whether the count may still grow.
  smst_->NumberOfCpus = platform_.options ().numberOfCpus.value_or (platform_.options ().cpus.size ());
  // Left null, so SMM code gets no save states through the table and has to ask
  // EFI_SMM_CPU_PROTOCOL.
  smst_->CpuSaveStateSize = nullptr;
  smst_->CpuSaveState = nullptr;
  // Empty until setSmmConfigurationTable publishes the first entry; count and pointer are then
  // updated together.
  smst_->NumberOfTableEntries = 0;
  smst_->SmmConfigurationTable = nullptr;
  smst_->SmmInstallProtocolInterface = SmstSmmInstallProtocolInterface;
  smst_->SmmUninstallProtocolInterface = (void *)SmstSmmUninstallProtocolInterface;
  smst_->SmmHandleProtocol = SmstSmmHandleProtocol;
  smst_->SmmRegisterProtocolNotify = SmstSmmRegisterProtocolNotify;
  smst_->SmmLocateHandle = trapFor (Service::SmstSmmLocateHandle);
  smst_->SmmLocateProtocol = SmstSmmLocateProtocol;
  smst_->SmiManage = trapFor (Service::SmstSmiManage);
  smst_->SmiHandlerRegister = trapFor (Service::SmstSmiHandlerRegister);
  smst_->SmiHandlerUnRegister = trapFor (Service::SmstSmiHandlerUnRegister);

  platform_.protocols ().smmBase2 ()->InSmm = SmmBase2InSmm;
  platform_.protocols ().smmBase2 ()->GetSmstLocation = SmmBase2GetSmstLocation;
  platform_.protocols ().smmAccess2 ()->Open = trapFor (Service::SmmAccess2Open);
  platform_.protocols ().smmAccess2 ()->Close = trapFor (Service::SmmAccess2Close);
  platform_.protocols ().smmAccess2 ()->Lock = trapFor (Service::SmmAccess2Lock);
  platform_.protocols ().smmAccess2 ()->GetCapabilities = SmmAccess2GetCapabilities;
  // Open, Close and Lock are traps that return EFI_UNSUPPORTED, so calling them does not change
  // these two flags.
  platform_.protocols ().smmAccess2 ()->LockState = FALSE;
  platform_.protocols ().smmAccess2 ()->OpenState = FALSE;
}

}  // namespace sim
