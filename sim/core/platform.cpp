// The platform: tables, memory, events, SMM services and boot.
#include "sim/core/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/core/pe_loader.h"
#include "sim/core/pool.h"

namespace sim {

namespace {

Platform *gCurrent = nullptr;

uint64_t
pageSize ()
{
  return (uint64_t)sysconf (_SC_PAGESIZE);
}

uint64_t
roundUpPage (uint64_t v)
{
  uint64_t p = pageSize ();
  return (v + p - 1) / p * p;
}

std::string
hex (uint64_t v)
{
  char text[24];
  std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)v);
  return text;
}

// ---- traps: one distinct ms_abi thunk per unimplemented table entry, so the log names it ----
constexpr size_t kMaxTraps = 128;
const char *gTrapNames[kMaxTraps];
size_t gTrapCount = 0;

template <size_t I>
EFI_STATUS EFIAPI
trapThunk ()
{
  return Platform::current ().trap (gTrapNames[I]);
}

template <size_t... I>
constexpr std::array<void *, sizeof... (I)>
makeTraps (std::index_sequence<I...>)
{
  return { (void *)&trapThunk<I>... };
}

const std::array<void *, kMaxTraps> gTraps = makeTraps (std::make_index_sequence<kMaxTraps> ());

void *
trapFor (const char *name)
{
  for (size_t i = 0; i < gTrapCount; i++) {
    if (std::strcmp (gTrapNames[i], name) == 0) {
      return gTraps[i];
    }
  }
  if (gTrapCount == kMaxTraps) {
    std::fprintf (stderr, "sim: out of trap thunks\n");
    std::abort ();
  }
  gTrapNames[gTrapCount] = name;
  return gTraps[gTrapCount++];
}

// Fills each null slot of a table (after its header) with the trap of its name.
void
fillTraps (void *table, size_t headerBytes, const char *const *names, size_t count)
{
  auto **slots = (void **)((uint8_t *)table + headerBytes);
  for (size_t i = 0; i < count; i++) {
    if (slots[i] == nullptr && names[i] != nullptr) {
      slots[i] = trapFor (names[i]);
    }
  }
}

Platform &P () { return Platform::current (); }

// ---- boot services ----
EFI_TPL gTpl = TPL_APPLICATION;

EFI_TPL EFIAPI
BsRaiseTpl (EFI_TPL tpl)
{
  EFI_TPL old = gTpl;
  return P ().serviceValue<EFI_TPL> ("gBS->RaiseTPL", { tpl }, old, [&] {
    gTpl = tpl;
    return old;
  });
}

void EFIAPI
BsRestoreTpl (EFI_TPL tpl)
{
  P ().serviceValue<EFI_TPL> ("gBS->RestoreTPL", { tpl }, 0, [&] {
    gTpl = tpl;
    return (EFI_TPL)0;
  });
}

EFI_STATUS EFIAPI
BsAllocatePool (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer != nullptr) {
    *buffer = nullptr;
  }
  return P ().service ("gBS->AllocatePool", { (unsigned)type, size, (const void *)buffer },
                       [&] { return P ().bootAllocate (type, size, buffer); });
}

EFI_STATUS EFIAPI
BsFreePool (void *buffer)
{
  return P ().service ("gBS->FreePool", { (const void *)buffer }, [&] { return P ().bootFree (buffer); });
}

EFI_STATUS EFIAPI
BsCreateEvent (UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event)
{
  if (event != nullptr) {
    *event = nullptr;
  }
  return P ().service ("gBS->CreateEvent", { type, tpl, (const void *)notify, (const void *)context },
                       [&] { return P ().createEvent (type, tpl, notify, context, nullptr, event); });
}

EFI_STATUS EFIAPI
BsCreateEventEx (UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event)
{
  if (event != nullptr) {
    *event = nullptr;
  }
  return P ().service ("gBS->CreateEventEx", { type, tpl, (const void *)notify, context, group },
                       [&] { return P ().createEvent (type, tpl, notify, context, group, event); });
}

EFI_STATUS EFIAPI
BsCloseEvent (EFI_EVENT event)
{
  return P ().service ("gBS->CloseEvent", { (const void *)event }, [&] { return P ().closeEvent (event); });
}

EFI_STATUS EFIAPI
BsSignalEvent (EFI_EVENT event)
{
  return P ().service ("gBS->SignalEvent", { (const void *)event }, [&] { return P ().signalEvent (event); });
}

// ---- protocol services: the same argument rules for the boot-services and the SMM database ----
EFI_STATUS
installInto (ProtocolDatabase &db, EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  if (guid == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return db.install (handle, *guid, interface);
}

EFI_STATUS
uninstallFrom (ProtocolDatabase &db, EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return guid == nullptr ? EFI_INVALID_PARAMETER : db.uninstall (handle, *guid, interface);
}

EFI_STATUS
handleProtocolIn (ProtocolDatabase &db, EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return db.handleProtocol (handle, *guid, interface);
}

// A registration names a notification of RegisterProtocolNotify, which this platform has no search for.
EFI_STATUS
locateIn (ProtocolDatabase &db, const EFI_GUID *guid, void *registration, void **interface, const char *misuse)
{
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (registration != nullptr) {
    *interface = nullptr;
    P ().recordFault (FaultKind::Misuse, misuse);
    return EFI_NOT_FOUND;
  }
  return db.locate (*guid, interface);
}

EFI_STATUS EFIAPI
BsInstallProtocolInterface (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  return P ().service ("gBS->InstallProtocolInterface", { (const void *)handle, guid, (unsigned)type, (const void *)interface },
                       [&] { return installInto (P ().bootProtocols (), handle, guid, type, interface); });
}

EFI_STATUS EFIAPI
BsUninstallProtocolInterface (EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return P ().service ("gBS->UninstallProtocolInterface", { (const void *)handle, guid, (const void *)interface },
                       [&] { return uninstallFrom (P ().bootProtocols (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
BsHandleProtocol (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  return P ().service ("gBS->HandleProtocol", { (const void *)handle, guid, (const void *)interface },
                       [&] { return handleProtocolIn (P ().bootProtocols (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
BsLocateProtocol (const EFI_GUID *guid, void *registration, void **interface)
{
  return P ().service ("gBS->LocateProtocol", { guid, (const void *)registration, (const void *)interface }, [&] {
    return locateIn (P ().bootProtocols (), guid, registration, interface,
                     "gBS->LocateProtocol with a registration: no boot-services notifications exist");
  });
}

EFI_STATUS EFIAPI
BsInstallConfigurationTable (const EFI_GUID *guid, void *table)
{
  return P ().service ("gBS->InstallConfigurationTable", { guid, (const void *)table }, [&] {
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
  return P ().service ("gBS->ExitBootServices", { (const void *)image, mapKey }, [&] {
    P ().signalEventGroup (gEfiEventExitBootServicesGuid);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
BsStall (UINTN microseconds)
{
  return P ().service ("gBS->Stall", { microseconds }, [&] { return EFI_SUCCESS; });
}

const char *const kBootServiceNames[] = {
  "gBS->RaiseTPL", "gBS->RestoreTPL", "gBS->AllocatePages", "gBS->FreePages", "gBS->GetMemoryMap",
  "gBS->AllocatePool", "gBS->FreePool", "gBS->CreateEvent", "gBS->SetTimer", "gBS->WaitForEvent",
  "gBS->SignalEvent", "gBS->CloseEvent", "gBS->CheckEvent", "gBS->InstallProtocolInterface",
  "gBS->ReinstallProtocolInterface", "gBS->UninstallProtocolInterface", "gBS->HandleProtocol", "gBS->Reserved",
  "gBS->RegisterProtocolNotify", "gBS->LocateHandle", "gBS->LocateDevicePath", "gBS->InstallConfigurationTable",
  "gBS->LoadImage", "gBS->StartImage", "gBS->Exit", "gBS->UnloadImage", "gBS->ExitBootServices",
  "gBS->GetNextMonotonicCount", "gBS->Stall", "gBS->SetWatchdogTimer", "gBS->ConnectController",
  "gBS->DisconnectController", "gBS->OpenProtocol", "gBS->CloseProtocol", "gBS->OpenProtocolInformation",
  "gBS->ProtocolsPerHandle", "gBS->LocateHandleBuffer", "gBS->LocateProtocol",
  "gBS->InstallMultipleProtocolInterfaces", "gBS->UninstallMultipleProtocolInterfaces", "gBS->CalculateCrc32",
  "gBS->CopyMem", "gBS->SetMem", "gBS->CreateEventEx",
};
static_assert (std::size (kBootServiceNames) * 8 + sizeof (EFI_TABLE_HEADER) == sizeof (EFI_BOOT_SERVICES));

// ---- runtime services ----
EFI_STATUS EFIAPI
RtConvertPointer (UINTN disposition, void **address)
{
  return P ().service ("gRT->ConvertPointer", { disposition, (const void *)address }, [&] {
    if (address == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (*address != nullptr) {
      *address = (uint8_t *)*address + P ().options ().virtualAddressOffset;
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
RtGetVariable (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
  return P ().service ("gRT->GetVariable", { name, vendor, (const void *)attributes, (const void *)size, (const void *)data },
                       [&] { return P ().getVariable (name, vendor, attributes, size, data); });
}

const char *const kRuntimeServiceNames[] = {
  "gRT->GetTime", "gRT->SetTime", "gRT->GetWakeupTime", "gRT->SetWakeupTime", "gRT->SetVirtualAddressMap",
  "gRT->ConvertPointer", "gRT->GetVariable", "gRT->GetNextVariableName", "gRT->SetVariable",
  "gRT->GetNextHighMonotonicCount", "gRT->ResetSystem", "gRT->UpdateCapsule", "gRT->QueryCapsuleCapabilities",
  "gRT->QueryVariableInfo",
};
static_assert (std::size (kRuntimeServiceNames) * 8 + sizeof (EFI_TABLE_HEADER) == sizeof (EFI_RUNTIME_SERVICES));

// ---- SMM system table ----
EFI_STATUS EFIAPI
SmmAllocatePoolThunk (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer != nullptr) {
    *buffer = nullptr;
  }
  return P ().service ("gSmst->SmmAllocatePool", { (unsigned)type, size, (const void *)buffer },
                       [&] { return P ().smmAllocate (type, size, buffer); });
}

EFI_STATUS EFIAPI
SmmFreePoolThunk (void *buffer)
{
  return P ().service ("gSmst->SmmFreePool", { (const void *)buffer }, [&] { return P ().smmFree (buffer); });
}

EFI_STATUS EFIAPI
SmmInstallProtocolInterfaceThunk (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  return P ().service ("gSmst->SmmInstallProtocolInterface", { (const void *)handle, guid, (unsigned)type, (const void *)interface },
                       [&] { return installInto (P ().smmProtocols (), handle, guid, type, interface); });
}

EFI_STATUS EFIAPI
SmmUninstallProtocolInterfaceThunk (EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return P ().service ("gSmst->SmmUninstallProtocolInterface", { (const void *)handle, guid, (const void *)interface },
                       [&] { return uninstallFrom (P ().smmProtocols (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
SmmHandleProtocolThunk (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  return P ().service ("gSmst->SmmHandleProtocol", { (const void *)handle, guid, (const void *)interface },
                       [&] { return handleProtocolIn (P ().smmProtocols (), handle, guid, interface); });
}

EFI_STATUS EFIAPI
SmmRegisterProtocolNotifyThunk (const EFI_GUID *guid, EFI_SMM_NOTIFY_FN function, void **registration)
{
  return P ().service ("gSmst->SmmRegisterProtocolNotify", { guid, (const void *)function, (const void *)registration }, [&] {
    if (guid == nullptr || registration == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return P ().smmProtocols ().registerNotify (*guid, function, registration);
  });
}

EFI_STATUS EFIAPI
SmmLocateProtocolThunk (const EFI_GUID *guid, void *registration, void **interface)
{
  return P ().service ("gSmst->SmmLocateProtocol", { guid, (const void *)registration, (const void *)interface }, [&] {
    return locateIn (P ().smmProtocols (), guid, registration, interface,
                     "gSmst->SmmLocateProtocol with a registration is not supported");
  });
}

EFI_STATUS EFIAPI
SmmInstallConfigurationTableThunk (const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *guid, void *table, UINTN size)
{
  return P ().service ("gSmst->SmmInstallConfigurationTable", { guid, (const void *)table, size }, [&] {
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    P ().setSmmConfigurationTable (*guid, table);
    return EFI_SUCCESS;
  });
}

// ---- core protocols ----
EFI_STATUS EFIAPI
Base2InSmm (const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram)
{
  return P ().service ("SmmBase2->InSmm", { (const void *)inSmram }, [&] {
    if (inSmram == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *inSmram = P ().options ().inSmm;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
Base2GetSmstLocation (const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst)
{
  return P ().service ("SmmBase2->GetSmstLocation", { (const void *)smst }, [&] {
    if (smst == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!P ().options ().inSmm) {
      return EFI_UNSUPPORTED;
    }
    *smst = P ().smst ();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
Access2GetCapabilities (const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size, EFI_SMRAM_DESCRIPTOR *map)
{
  return P ().service ("SmmAccess2->GetCapabilities", { (const void *)size, size != nullptr ? *size : 0, (const void *)map },
                       [&] { return P ().getCapabilities (size, map); });
}

EFI_STATUS EFIAPI
SwRegisterThunk (const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *handle)
{
  return P ().service ("SwDispatch2->Register", { (const void *)fn, context != nullptr ? context->SwSmiInputValue : ~0ULL, (const void *)handle },
                       [&] { return P ().swRegister (fn, context, handle); });
}

EFI_STATUS EFIAPI
SwUnregisterThunk (const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE handle)
{
  return P ().service ("SwDispatch2->UnRegister", { (const void *)handle }, [&] { return P ().swUnregister (handle); });
}

EFI_STATUS EFIAPI
CpuReadSaveState (const EFI_SMM_CPU_PROTOCOL *, UINTN width, EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu, void *buffer)
{
  return P ().service ("SmmCpu->ReadSaveState", { width, (unsigned)reg, cpu, (const void *)buffer },
                       [&] { return P ().readSaveState (width, reg, cpu, buffer); });
}

EFI_STATUS EFIAPI
CpuWriteSaveState (const EFI_SMM_CPU_PROTOCOL *, UINTN width, EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu, const void *buffer)
{
  return P ().service ("SmmCpu->WriteSaveState", { width, (unsigned)reg, cpu, buffer },
                       [&] { return P ().writeSaveState (width, reg, cpu, buffer); });
}

bool
saveStateRegisterServed (uint32_t reg)
{
  return (reg >= EFI_SMM_SAVE_STATE_REGISTER_ES && reg <= 25) ||
         (reg >= EFI_SMM_SAVE_STATE_REGISTER_R8 && reg <= EFI_SMM_SAVE_STATE_REGISTER_RIP) ||
         reg == EFI_SMM_SAVE_STATE_REGISTER_RFLAGS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

uint64_t
CpuSaveState::get (EFI_SMM_SAVE_STATE_REGISTER reg) const
{
  auto it = registers.find (reg);
  return it == registers.end () ? 0 : it->second;
}

CpuSaveState &
CpuSaveState::set (EFI_SMM_SAVE_STATE_REGISTER reg, uint64_t value)
{
  registers[reg] = value;
  return *this;
}

std::string
CallRecord::text () const
{
  std::string out = "#" + std::to_string (seq) + " " + name;
  if (name == "#note") {
    return out + " " + (args.empty () ? std::string () : args[0]);
  }
  out += "(";
  for (size_t i = 0; i < args.size (); i++) {
    out += (i != 0 ? ", " : "") + args[i];
  }
  out += ")";
  if (!completed) {
    return out + " = <did not return>";
  }
  return out + " = " + statusName (status) + (injected ? " [injected]" : "");
}

Platform &
Platform::current ()
{
  if (gCurrent == nullptr) {
    std::fprintf (stderr, "sim: a service was called with no Platform alive\n");
    std::abort ();
  }
  return *gCurrent;
}

Platform *
Platform::currentOrNull ()
{
  return gCurrent;
}

Platform::Platform (PlatformOptions options) : options_ (std::move (options))
{
  if (gCurrent != nullptr) {
    std::fprintf (stderr, "sim: only one Platform may be alive at a time\n");
    std::abort ();
  }
  gCurrent = this;
  gTpl = TPL_APPLICATION;
  bootDb_ = std::make_unique<ProtocolDatabase> (*this, "boot");
  smmDb_ = std::make_unique<ProtocolDatabase> (*this, "smm");
  cpus_ = options_.cpus;
  mapMemory ();
  buildTables ();
  if (options_.smmBase2) {
    bootDb_->install (gEfiSmmBase2ProtocolGuid, &smmBase2_);
  }
  if (options_.smmAccess2) {
    bootDb_->install (gEfiSmmAccess2ProtocolGuid, &smmAccess2_);
  }
  if (options_.swDispatch2) {
    smmDb_->install (gEfiSmmSwDispatch2ProtocolGuid, &swDispatch2_);
  }
  if (options_.smmCpu) {
    smmDb_->install (gEfiSmmCpuProtocolGuid, &smmCpu_);
  }
}

Platform::~Platform ()
{
  components_.clear ();
  owned_.clear ();
  if (smramReservation_.base != nullptr) {
    munmap (smramReservation_.base, smramReservation_.size);
  }
  if (bootMapping_.base != nullptr) {
    munmap (bootMapping_.base, bootMapping_.size);
  }
  gCurrent = nullptr;
}

void
Platform::mapMemory ()
{
  uint64_t page = pageSize ();
  // Ranges are laid out with one unmapped page before, between and after them, so an access just
  // outside SMRAM faults instead of landing in a neighbour.
  uint64_t total = page;
  for (const SmramRangeOptions &r : options_.smramRanges) {
    total += roundUpPage (r.size) + page;
  }
  void *base = mmap (nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    std::fprintf (stderr, "sim: cannot reserve SMRAM\n");
    std::abort ();
  }
  smramReservation_ = { (uint8_t *)base, total };
  smramPool_ = std::make_unique<Pool> (PoolId::Smram, options_.poolFillByte, options_.freedFillByte);
  uint8_t *cursor = (uint8_t *)base + page;
  for (size_t i = 0; i < options_.smramRanges.size (); i++) {
    const SmramRangeOptions &r = options_.smramRanges[i];
    uint64_t size = roundUpPage (r.size);
    mprotect (cursor, size, PROT_READ | PROT_WRITE);
    smramRangesHost_.push_back ({ cursor, size });
    EFI_SMRAM_DESCRIPTOR d{};
    d.CpuStart = (uint64_t)(uintptr_t)cursor;
    d.PhysicalStart = d.CpuStart + (uint64_t)r.physicalOffset;
    d.PhysicalSize = size;
    d.RegionState = r.regionState;
    smramMap_.push_back (d);
    uint64_t reserved = (i == 0) ? std::min (roundUpPage (options_.imageAreaSize), size) : 0;
    if (size > reserved) {
      smramPool_->addRegion (cursor + reserved, size - reserved);
    }
    cursor += size + page;
  }

  uint64_t bootSize = roundUpPage (options_.bootPoolSize);
  void *boot = mmap (nullptr, bootSize + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (boot == MAP_FAILED) {
    std::fprintf (stderr, "sim: cannot map the boot-services pool\n");
    std::abort ();
  }
  bootMapping_ = { (uint8_t *)boot, bootSize + 2 * page };
  mprotect ((uint8_t *)boot + page, bootSize, PROT_READ | PROT_WRITE);
  bootPool_ = std::make_unique<Pool> (PoolId::Boot, options_.poolFillByte, options_.freedFillByte);
  bootPool_->addRegion ((uint8_t *)boot + page, bootSize);
}

void
Platform::buildTables ()
{
  bs_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs_.Hdr.Revision = options_.systemTableRevision;
  bs_.Hdr.HeaderSize = sizeof (bs_);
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
  fillTraps (&bs_, sizeof (EFI_TABLE_HEADER), kBootServiceNames, std::size (kBootServiceNames));

  rt_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt_.Hdr.Revision = options_.systemTableRevision;
  rt_.Hdr.HeaderSize = sizeof (rt_);
  rt_.ConvertPointer = RtConvertPointer;
  rt_.GetVariable = RtGetVariable;
  fillTraps (&rt_, sizeof (EFI_TABLE_HEADER), kRuntimeServiceNames, std::size (kRuntimeServiceNames));

  st_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st_.Hdr.Revision = options_.systemTableRevision;
  st_.Hdr.HeaderSize = sizeof (st_);
  st_.FirmwareVendor = vendor_.data ();
  st_.FirmwareRevision = 0x00010000;
  st_.RuntimeServices = &rt_;
  st_.BootServices = &bs_;
  st_.NumberOfTableEntries = 0;
  st_.ConfigurationTable = nullptr;

  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_.Hdr.Revision = options_.systemTableRevision;
  smst_.Hdr.HeaderSize = sizeof (smst_);
  smst_.SmmFirmwareVendor = vendor_.data ();
  smst_.SmmFirmwareRevision = 0x00010000;
  smst_.SmmInstallConfigurationTable = (void *)SmmInstallConfigurationTableThunk;
  smst_.SmmIo.Mem.Read = trapFor ("gSmst->SmmIo.Mem.Read");
  smst_.SmmIo.Mem.Write = trapFor ("gSmst->SmmIo.Mem.Write");
  smst_.SmmIo.Io.Read = trapFor ("gSmst->SmmIo.Io.Read");
  smst_.SmmIo.Io.Write = trapFor ("gSmst->SmmIo.Io.Write");
  smst_.SmmAllocatePool = SmmAllocatePoolThunk;
  smst_.SmmFreePool = SmmFreePoolThunk;
  smst_.SmmAllocatePages = trapFor ("gSmst->SmmAllocatePages");
  smst_.SmmFreePages = trapFor ("gSmst->SmmFreePages");
  smst_.SmmStartupThisAp = trapFor ("gSmst->SmmStartupThisAp");
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = options_.numberOfCpus.value_or (cpus_.size ());
  smst_.CpuSaveStateSize = nullptr;
  smst_.CpuSaveState = nullptr;
  smst_.NumberOfTableEntries = 0;
  smst_.SmmConfigurationTable = nullptr;
  smst_.SmmInstallProtocolInterface = SmmInstallProtocolInterfaceThunk;
  smst_.SmmUninstallProtocolInterface = (void *)SmmUninstallProtocolInterfaceThunk;
  smst_.SmmHandleProtocol = SmmHandleProtocolThunk;
  smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotifyThunk;
  smst_.SmmLocateHandle = trapFor ("gSmst->SmmLocateHandle");
  smst_.SmmLocateProtocol = SmmLocateProtocolThunk;
  smst_.SmiManage = trapFor ("gSmst->SmiManage");
  smst_.SmiHandlerRegister = trapFor ("gSmst->SmiHandlerRegister");
  smst_.SmiHandlerUnRegister = trapFor ("gSmst->SmiHandlerUnRegister");

  smmBase2_.InSmm = Base2InSmm;
  smmBase2_.GetSmstLocation = Base2GetSmstLocation;
  smmAccess2_.Open = trapFor ("SmmAccess2->Open");
  smmAccess2_.Close = trapFor ("SmmAccess2->Close");
  smmAccess2_.Lock = trapFor ("SmmAccess2->Lock");
  smmAccess2_.GetCapabilities = Access2GetCapabilities;
  smmAccess2_.LockState = FALSE;
  smmAccess2_.OpenState = FALSE;
  swDispatch2_.Register = SwRegisterThunk;
  swDispatch2_.UnRegister = SwUnregisterThunk;
  swDispatch2_.MaximumSwiValue = 0xFF;
  smmCpu_.ReadSaveState = CpuReadSaveState;
  smmCpu_.WriteSaveState = CpuWriteSaveState;
}

// ---- configuration tables ----

void
Platform::setConfigTable (std::vector<EFI_CONFIGURATION_TABLE> &table, const EFI_GUID &guid, void *value)
{
  auto it = std::find_if (table.begin (), table.end (), [&] (const EFI_CONFIGURATION_TABLE &e) { return sameGuid (e.VendorGuid, guid); });
  if (it != table.end ()) {
    if (value == nullptr) {
      table.erase (it);
    } else {
      it->VendorTable = value;
    }
  } else if (value != nullptr) {
    table.push_back ({ guid, value });
  }
}

void
Platform::setConfigurationTable (const EFI_GUID &guid, void *table)
{
  setConfigTable (configTable_, guid, table);
  st_.NumberOfTableEntries = configTable_.size ();
  st_.ConfigurationTable = configTable_.empty () ? nullptr : configTable_.data ();
}

void
Platform::setSmmConfigurationTable (const EFI_GUID &guid, void *table)
{
  setConfigTable (smmConfigTable_, guid, table);
  smst_.NumberOfTableEntries = smmConfigTable_.size ();
  smst_.SmmConfigurationTable = smmConfigTable_.empty () ? nullptr : smmConfigTable_.data ();
}

// ---- memory ----

bool
Platform::inSmram (const void *p, uint64_t size) const
{
  uint64_t a = (uint64_t)(uintptr_t)p;
  for (const Mapping &m : smramRangesHost_) {
    uint64_t base = (uint64_t)(uintptr_t)m.base;
    if (a >= base && a - base < m.size && size <= m.size - (a - base)) {
      return true;
    }
  }
  return false;
}

bool
Platform::inBootPool (const void *p, uint64_t size) const
{
  return bootPool_->contains (p, size);
}

void *
Platform::allocateSmram (uint64_t size, EFI_MEMORY_TYPE type, std::string owner)
{
  return smramPool_->allocate (size, type, std::move (owner), seq_);
}

void *
Platform::allocateBoot (uint64_t size, EFI_MEMORY_TYPE type, std::string owner)
{
  return bootPool_->allocate (size, type, std::move (owner), seq_);
}

std::vector<Allocation>
Platform::liveAllocations () const
{
  std::vector<Allocation> all = smramPool_->live ();
  std::vector<Allocation> boot = bootPool_->live ();
  all.insert (all.end (), boot.begin (), boot.end ());
  std::sort (all.begin (), all.end (), [] (const Allocation &a, const Allocation &b) { return a.address < b.address; });
  return all;
}

std::vector<Allocation>
Platform::liveAllocations (PoolId pool) const
{
  return pool == PoolId::Smram ? smramPool_->live () : bootPool_->live ();
}

std::string
Platform::setOwnerTag (std::string tag)
{
  std::swap (tag, ownerTag_);
  return tag;
}

EFI_STATUS
Platform::smmAllocate (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  if (type != EfiRuntimeServicesCode && type != EfiRuntimeServicesData) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = smramPool_->allocate (size, type, ownerTag_, seq_);
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS
Platform::bootAllocate (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  if (type == EfiConventionalMemory || type >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = bootPool_->allocate (size, type, ownerTag_, seq_);
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS
Platform::smmFree (void *buffer)
{
  if (buffer == nullptr) {
    recordFault (FaultKind::FreeUnknownPointer, "gSmst->SmmFreePool(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  if (bootPool_->contains (buffer)) {
    recordFault (FaultKind::WrongPool, "boot-services buffer " + hex ((uintptr_t)buffer) + " freed with gSmst->SmmFreePool");
    return EFI_INVALID_PARAMETER;
  }
  std::string overrun;
  Pool::FreeResult r = smramPool_->contains (buffer) ? smramPool_->free (buffer, &overrun) : Pool::FreeResult::Unknown;
  if (r == Pool::FreeResult::DoubleFree) {
    recordFault (FaultKind::DoubleFree, "SMRAM buffer " + hex ((uintptr_t)buffer) + " freed twice");
    return EFI_INVALID_PARAMETER;
  }
  if (r == Pool::FreeResult::Unknown) {
    recordFault (FaultKind::FreeUnknownPointer, "gSmst->SmmFreePool of " + hex ((uintptr_t)buffer) + ", never allocated");
    return EFI_INVALID_PARAMETER;
  }
  if (!overrun.empty ()) {
    recordFault (FaultKind::BufferOverrun, overrun);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
Platform::bootFree (void *buffer)
{
  if (buffer == nullptr) {
    recordFault (FaultKind::FreeUnknownPointer, "gBS->FreePool(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  if (inSmram (buffer)) {
    recordFault (FaultKind::WrongPool, "SMRAM buffer " + hex ((uintptr_t)buffer) + " freed with gBS->FreePool");
    return EFI_INVALID_PARAMETER;
  }
  std::string overrun;
  Pool::FreeResult r = bootPool_->contains (buffer) ? bootPool_->free (buffer, &overrun) : Pool::FreeResult::Unknown;
  if (r == Pool::FreeResult::DoubleFree) {
    recordFault (FaultKind::DoubleFree, "boot-services buffer " + hex ((uintptr_t)buffer) + " freed twice");
    return EFI_INVALID_PARAMETER;
  }
  if (r == Pool::FreeResult::Unknown) {
    recordFault (FaultKind::FreeUnknownPointer, "gBS->FreePool of " + hex ((uintptr_t)buffer) + ", never allocated");
    return EFI_INVALID_PARAMETER;
  }
  if (!overrun.empty ()) {
    recordFault (FaultKind::BufferOverrun, overrun);
  }
  return EFI_SUCCESS;
}

void
Platform::checkPools ()
{
  for (Pool *pool : { smramPool_.get (), bootPool_.get () }) {
    for (std::string &damage : pool->checkGuards ()) {
      recordFault (FaultKind::BufferOverrun, damage);
    }
  }
}

EFI_STATUS
Platform::getCapabilities (UINTN *size, EFI_SMRAM_DESCRIPTOR *map)
{
  if (getCapabilitiesOverride) {
    return getCapabilitiesOverride (size, map);
  }
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN needed = smramMap_.size () * sizeof (EFI_SMRAM_DESCRIPTOR);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (map, smramMap_.data (), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS
Platform::getVariable (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
  if (name == nullptr || vendor == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!getVariable_) {
    return EFI_NOT_FOUND;  // a platform without a variable store has no variables
  }
  return getVariable_ (name, vendor, attributes, size, data);
}

EFI_STATUS
Platform::trap (std::string_view entryName)
{
  return service (entryName, {}, [&] {
    recordFault (FaultKind::UnimplementedService, "unimplemented service " + std::string (entryName) + " called");
    return EFI_UNSUPPORTED;
  });
}

// ---- events ----

EFI_STATUS
Platform::createEvent (uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event)
{
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *event = nullptr;
  bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  if (signal && wait) {
    return EFI_INVALID_PARAMETER;
  }
  if ((signal || wait) && (notify == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<EFI_GUID> eventGroup;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) {
      return EFI_INVALID_PARAMETER;  // the type already names its group
    }
    eventGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : gEfiEventVirtualAddressChangeGuid;
  } else if (group != nullptr) {
    eventGroup = *group;
  }
  auto record = std::make_unique<EventRecord> ();
  record->type = type;
  record->tpl = tpl;
  record->notify = notify;
  record->context = context;
  record->group = eventGroup;
  record->createdSeq = seq_;
  *event = record.get ();
  events_.push_back (std::move (record));
  return EFI_SUCCESS;
}

EventRecord *
Platform::findEvent (EFI_EVENT event)
{
  for (auto &e : events_) {
    if (e.get () == event) {
      return e.get ();
    }
  }
  return nullptr;
}

std::vector<const EventRecord *>
Platform::liveEvents () const
{
  std::vector<const EventRecord *> live;
  for (const auto &e : events_) {
    if (!e->closed) {
      live.push_back (e.get ());
    }
  }
  return live;
}

EFI_STATUS
Platform::closeEvent (EFI_EVENT event)
{
  EventRecord *e = findEvent (event);
  if (e == nullptr || e->closed) {
    recordFault (FaultKind::UnknownEvent, std::string ("CloseEvent of ") + (e == nullptr ? "unknown event " : "closed event ") + hex ((uintptr_t)event));
    return EFI_INVALID_PARAMETER;
  }
  e->closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS
Platform::signalEvent (EFI_EVENT event)
{
  EventRecord *e = findEvent (event);
  if (e == nullptr || e->closed) {
    recordFault (FaultKind::UnknownEvent, std::string ("SignalEvent of ") + (e == nullptr ? "unknown event " : "closed event ") + hex ((uintptr_t)event));
    return EFI_INVALID_PARAMETER;
  }
  if (e->group) {
    signalEventGroup (*e->group);
  } else if ((e->type & EVT_NOTIFY_SIGNAL) != 0) {
    e->signalCount++;
    EFI_EVENT_NOTIFY fn = e->notify;
    const void *ctx = e->context;
    callImageFromService ("event notify", [=] { fn (event, (void *)ctx); return 0ULL; });
  }
  return EFI_SUCCESS;
}

size_t
Platform::signalEventGroup (const EFI_GUID &group)
{
  std::vector<EventRecord *> members;
  for (auto &e : events_) {
    if (!e->closed && e->group && sameGuid (*e->group, group)) {
      members.push_back (e.get ());
    }
  }
  std::stable_sort (members.begin (), members.end (), [] (const EventRecord *a, const EventRecord *b) { return a->tpl > b->tpl; });
  note ("signal event group " + guidName (group));
  size_t called = 0;
  for (EventRecord *e : members) {
    if (e->closed || (e->type & EVT_NOTIFY_SIGNAL) == 0 || e->notify == nullptr) {
      continue;  // closed by an earlier notify function of the group
    }
    e->signalCount++;
    called++;
    EFI_EVENT_NOTIFY fn = e->notify;
    const void *ctx = e->context;
    EFI_EVENT handle = e;
    callImageFromService ("event notify", [=] { fn (handle, (void *)ctx); return 0ULL; });
  }
  return called;
}

// ---- SMM: CPUs and software SMIs ----

CpuSaveState &
Platform::saveState (uint64_t cpuIndex)
{
  if (cpuIndex >= cpus_.size ()) {
    cpus_.resize (cpuIndex + 1);
    if (!options_.numberOfCpus) {
      smst_.NumberOfCpus = cpus_.size ();
    }
  }
  return cpus_[cpuIndex];
}

void
Platform::setNumberOfCpus (uint64_t count)
{
  options_.numberOfCpus = count;
  smst_.NumberOfCpus = count;
}

EFI_STATUS
Platform::readSaveState (UINTN width, uint32_t reg, UINTN cpuIndex, void *buffer)
{
  if (cpuIndex >= smst_.NumberOfCpus || cpuIndex >= cpus_.size ()) {
    return EFI_INVALID_PARAMETER;
  }
  if ((width != 1 && width != 2 && width != 4 && width != 8) || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!saveStateRegisterServed (reg)) {
    return EFI_NOT_FOUND;
  }
  const CpuSaveState &cpu = cpus_[cpuIndex];
  if (cpu.readStatus != EFI_SUCCESS) {
    return cpu.readStatus;
  }
  if (std::find (cpu.unreadable.begin (), cpu.unreadable.end (), reg) != cpu.unreadable.end ()) {
    return EFI_NOT_FOUND;
  }
  uint64_t value = cpu.get ((EFI_SMM_SAVE_STATE_REGISTER)reg);
  std::memcpy (buffer, &value, width);
  return EFI_SUCCESS;
}

EFI_STATUS
Platform::writeSaveState (UINTN width, uint32_t reg, UINTN cpuIndex, const void *buffer)
{
  if (cpuIndex >= smst_.NumberOfCpus || cpuIndex >= cpus_.size ()) {
    return EFI_INVALID_PARAMETER;
  }
  if ((width != 1 && width != 2 && width != 4 && width != 8) || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!saveStateRegisterServed (reg)) {
    return EFI_NOT_FOUND;
  }
  CpuSaveState &cpu = cpus_[cpuIndex];
  if (cpu.readStatus != EFI_SUCCESS) {
    return cpu.readStatus;
  }
  uint64_t value = cpu.get ((EFI_SMM_SAVE_STATE_REGISTER)reg);
  std::memcpy (&value, buffer, width);
  cpu.set ((EFI_SMM_SAVE_STATE_REGISTER)reg, value);
  return EFI_SUCCESS;
}

EFI_STATUS
Platform::swRegister (EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *handle)
{
  if (fn == nullptr || context == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto used = [&] (uint64_t v) { return !activeSwHandlers (v).empty (); };
  uint64_t value = context->SwSmiInputValue;
  if (value == (UINTN)-1) {
    // The caller asks for any free value.
    value = 0;
    for (uint64_t v = 1; v <= swDispatch2_.MaximumSwiValue; v++) {
      if (!used (v)) {
        value = v;
        break;
      }
    }
    if (value == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    context->SwSmiInputValue = value;
  } else if (value > swDispatch2_.MaximumSwiValue || used (value)) {
    return EFI_INVALID_PARAMETER;
  }
  swHandles_.push_back (std::make_unique<uint64_t> (value));
  EFI_HANDLE h = swHandles_.back ().get ();
  swHandlers_.push_back ({ fn, *context, h, true });
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS
Platform::swUnregister (EFI_HANDLE handle)
{
  for (SwHandler &h : swHandlers_) {
    if (h.dispatchHandle == handle && h.active) {
      h.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

std::vector<const SwHandler *>
Platform::activeSwHandlers (uint64_t value) const
{
  std::vector<const SwHandler *> out;
  for (const SwHandler &h : swHandlers_) {
    if (h.active && h.context.SwSmiInputValue == value) {
      out.push_back (&h);
    }
  }
  return out;
}

SmiResult
Platform::raiseSoftwareSmi (uint64_t value, uint64_t cpuIndex, uint8_t dataPort)
{
  note ("software SMI " + hex (value) + " on CPU " + std::to_string (cpuIndex));
  SmiResult result;
  result.value = value;
  result.cpuIndex = cpuIndex;
  UINTN savedCpu = smst_.CurrentlyExecutingCpu;
  smst_.CurrentlyExecutingCpu = cpuIndex;
  std::vector<SwHandler> handlers;
  for (const SwHandler *h : activeSwHandlers (value)) {
    handlers.push_back (*h);
  }
  for (const SwHandler &h : handlers) {
    EFI_SMM_SW_REGISTER_CONTEXT context = h.context;
    EFI_SMM_SW_CONTEXT swContext{};
    swContext.SwSmiCpuIndex = cpuIndex;
    swContext.CommandPort = (uint8_t)value;
    swContext.DataPort = dataPort;
    UINTN size = sizeof swContext;
    SmiHandlerCall call;
    call.dispatchHandle = h.dispatchHandle;
    call.run = callGuarded ((const void *)h.function, h.dispatchHandle, &context, &swContext, &size);
    call.status = call.run.value;
    result.calls.push_back (std::move (call));
  }
  smst_.CurrentlyExecutingCpu = savedCpu;
  return result;
}

// ---- image ----

BootResult
Platform::boot (std::span<const uint8_t> peBytes, EFI_HANDLE deviceHandle)
{
  BootResult result;
  if (booted_) {
    result.loadError = "an image was already booted on this platform";
    return result;
  }
  auto *area = smramRangesHost_.empty () ? nullptr : smramRangesHost_[0].base;
  uint64_t capacity = smramRangesHost_.empty () ? 0 : std::min (roundUpPage (options_.imageAreaSize), smramRangesHost_[0].size);
  PeResult<LoadedPe> loaded = loadPe (peBytes, area, capacity);
  if (!loaded) {
    result.loadError = loaded.error;
    return result;
  }
  booted_ = true;
  imageBase_ = (uint64_t)(uintptr_t)loaded->base;
  imageSize_ = loaded->size;
  loadedImage_.Revision = 0x1000;
  loadedImage_.ParentHandle = nullptr;
  loadedImage_.SystemTable = &st_;
  loadedImage_.DeviceHandle = deviceHandle;
  loadedImage_.ImageBase = loaded->base;
  loadedImage_.ImageSize = loaded->size;
  loadedImage_.ImageCodeType = options_.imageCodeType;
  loadedImage_.ImageDataType = options_.imageDataType;
  loadedImage_.Unload = nullptr;
  imageHandle_ = bootDb_->install (gEfiLoadedImageProtocolGuid, &loadedImage_);

  result.loaded = true;
  result.imageHandle = imageHandle_;
  result.imageBase = imageBase_;
  result.imageSize = imageSize_;
  result.entryPoint = loaded->entry;
  note ("entry " + hex (loaded->entry));
  result.run = callGuarded ((const void *)(uintptr_t)loaded->entry, imageHandle_, &st_);
  result.status = result.run.value;
  note ("entry returned " + (result.run.returned () ? statusName (result.status) : result.run.message));
  return result;
}

BootResult
Platform::bootFile (const std::string &path, EFI_HANDLE deviceHandle)
{
  std::vector<uint8_t> bytes = readFile (path);
  if (bytes.empty ()) {
    BootResult result;
    result.loadError = "cannot read " + path;
    return result;
  }
  return boot (bytes, deviceHandle);
}

// ---- log, fault plan, faults ----

std::vector<const CallRecord *>
Platform::callsNamed (std::string_view name) const
{
  std::vector<const CallRecord *> out;
  for (const CallRecord &r : log_) {
    if (r.name == name) {
      out.push_back (&r);
    }
  }
  return out;
}

std::vector<std::string>
Platform::callNames () const
{
  std::vector<std::string> out;
  for (const CallRecord &r : log_) {
    if (r.name != "#note") {
      out.push_back (r.name);
    }
  }
  return out;
}

size_t
Platform::countCalls (std::string_view name) const
{
  return (size_t)std::count_if (log_.begin (), log_.end (), [&] (const CallRecord &r) { return r.name == name; });
}

void
Platform::note (std::string text)
{
  CallRecord r;
  r.seq = seq_;
  r.name = "#note";
  r.args.push_back (std::move (text));
  r.completed = true;
  log_.push_back (std::move (r));
}

std::string
Platform::logText () const
{
  std::string out;
  for (const CallRecord &r : log_) {
    out += r.text () + "\n";
  }
  return out;
}

void
Platform::clearLog ()
{
  log_.clear ();
}

void
Platform::failCall (uint64_t k, EFI_STATUS status, bool runBody)
{
  faultPlan_.push_back ({ "", k, false, status, runBody });
}

void
Platform::failNth (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody)
{
  faultPlan_.push_back ({ std::string (name), n, false, status, runBody });
}

void
Platform::failFrom (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody)
{
  faultPlan_.push_back ({ std::string (name), n, true, status, runBody });
}

void
Platform::clearFaultPlan ()
{
  faultPlan_.clear ();
}

void
Platform::afterCall (uint64_t n, std::function<void ()> fn)
{
  scheduled_.push_back ({ "", n, std::move (fn), false });
}

void
Platform::afterNth (std::string_view name, uint64_t n, std::function<void ()> fn)
{
  scheduled_.push_back ({ std::string (name), n, std::move (fn), false });
}

std::vector<Fault>
Platform::faultsOf (FaultKind kind) const
{
  std::vector<Fault> out;
  std::copy_if (faults_.begin (), faults_.end (), std::back_inserter (out), [&] (const Fault &f) { return f.kind == kind; });
  return out;
}

void
Platform::recordFault (FaultKind kind, std::string message)
{
  faults_.push_back ({ kind, seq_, std::move (message) });
}

std::string
Platform::faultText () const
{
  std::string out;
  for (const Fault &f : faults_) {
    out += "#" + std::to_string (f.seq) + " " + std::string (faultKindName (f.kind)) + ": " + f.message + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

void *
unimplementedEntry (const char *name)
{
  return trapFor (name);
}

std::string
defaultImagePath ()
{
  return std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.efi";
}

std::vector<uint8_t>
readFile (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  if (!in) {
    return {};
  }
  return std::vector<uint8_t> ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
}

}  // namespace sim
