#include "sim/robustness/callout_traps.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Guids.h"
#include "sim/core/call_log.h"
#include "sim/core/names.h"
#include "sim/core/events.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_phase.h"
#include "sim/core/tables.h"

namespace sim {
namespace {

// The thunks are instantiated at compile time, so this is a hard limit on the slots one object can
// trap.
constexpr size_t kMaxTraps = 1024;
// A thunk is a plain function with no object of its own, so it reaches the armed instance here.
// While this is null a thunk records nothing and still answers EFI_UNSUPPORTED.
CalloutTraps *gArmed = nullptr;

// One distinct thunk per trapped slot, so that a callout names the entry it went through.
template <size_t I>
UINT64 EFIAPI
Trap ()
{
  if (gArmed != nullptr) {
    // The return address has to be taken in the thunk itself; inside record it would point back
    // into Trap. The thunk declares no parameters although the slots have many signatures, which
    // works because the caller cleans up the arguments in the 64-bit conventions.
    gArmed->record (I, (uint64_t)__builtin_return_address (0));
  }
  return EFI_UNSUPPORTED;
}

template <size_t... I>
constexpr std::array<void *, sizeof...(I)>
makeTraps (std::index_sequence<I...>)
{
  // Expands to &Trap<0>, &Trap<1> and so on, so element i of kTraps is the thunk that reports
  // index i.
  return { { (void *)&Trap<I>... } };
}
const std::array<void *, kMaxTraps> kTraps = makeTraps (std::make_index_sequence<kMaxTraps> ());

// Executable mappings of the process: a slot whose value points into one holds a function.
std::vector<std::pair<uintptr_t, uintptr_t>>
codeRanges ()
{
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  std::ifstream maps ("/proc/self/maps");
  std::string line;
  while (std::getline (maps, line)) {
    uintptr_t start, end;
    char perms[5] = {};
    // A line starting "1000-3000 r-xp" gives the range 0x1000 to 0x3000, end excluded. perms holds
    // the four permission characters and the terminator, and the third character is the execute
    // flag.
    if (std::sscanf (line.c_str (), "%lx-%lx %4s", &start, &end, perms) == 3 && perms[2] == 'x') {
      ranges.emplace_back (start, end);
    }
  }
  return ranges;
}

// Sizes of the interfaces the boot-services database can hold, by GUID (a scan must not leave the struct).
size_t
interfaceSize (const EFI_GUID &guid)
{
  // A protocol needs a row here to have all its members examined; without one the scan stops after
  // slot 0.
  struct Known {
    const EFI_GUID *guid;
    size_t size;
  };
  static const Known known[] = {
    { &gEfiSmmBase2ProtocolGuid, sizeof (EFI_SMM_BASE2_PROTOCOL) },
    { &gEfiSmmAccess2ProtocolGuid, sizeof (EFI_SMM_ACCESS2_PROTOCOL) },
    { &gEfiLoadedImageProtocolGuid, sizeof (EFI_LOADED_IMAGE_PROTOCOL) },
    { &gEfiLegacyBiosProtocolGuid, sizeof (EFI_LEGACY_BIOS_PROTOCOL) },
    { &gEfiLegacyRegion2ProtocolGuid, sizeof (EFI_LEGACY_REGION2_PROTOCOL) },
    { &gEfiFirmwareVolume2ProtocolGuid, sizeof (EFI_FIRMWARE_VOLUME2_PROTOCOL) },
    { &gEfiStatusCodeRuntimeProtocolGuid, sizeof (EFI_STATUS_CODE_PROTOCOL) },
    { &gEfiPcdProtocolGuid, sizeof (EFI_PCD_PROTOCOL) },
    { &gPcdProtocolGuid, sizeof (PCD_PROTOCOL) },
    { &gGetPcdInfoProtocolGuid, sizeof (GET_PCD_INFO_PROTOCOL) },
    { &gEfiGetPcdInfoProtocolGuid, sizeof (EFI_GET_PCD_INFO_PROTOCOL) },
  };
  for (const Known &k : known) {
    if (sameGuid (*k.guid, guid)) {
      return k.size;
    }
  }
  return sizeof (void *);  // an interface of unknown layout: its first member, which every protocol with functions has
}

}  // namespace

CalloutTraps::CalloutTraps (Platform &platform) : platform_ (platform)
{
  // Thrown before anything is signalled or patched. A constructor that throws runs no destructor,
  // so the instance already armed stays armed.
  if (gArmed != nullptr) {
    throw std::logic_error ("callout traps are already armed");
  }
  // The end of the boot phase, as the platform goes through it.
  platform.log ().note ("ExitBootServices");
  // Signalled while the tables are still intact, so handlers that call services reach the real
  // ones, and whatever they record falls before seen_.
  platform.events ().signalGroup (gEfiEventExitBootServicesGuid);
  platform.log ().note ("SetVirtualAddressMap");
  platform.events ().signalGroup (gEfiEventVirtualAddressChangeGuid);

  auto code = codeRanges ();
  auto isCode = [&] (void *p) {
    for (auto [s, e] : code) {
      if ((uintptr_t)p >= s && (uintptr_t)p < e) {
        return true;
      }
    }
    return false;
  };

  // Every entry of both service tables, header excepted.
  auto tableSlots = [&] (void *table, size_t size, const char *prefix, const std::vector<const char *> &names) {
    auto **slots = reinterpret_cast<void **> (static_cast<uint8_t *> (table) + sizeof (EFI_TABLE_HEADER));
    // With 8-byte pointers the runtime table is a 24-byte header and 14 pointers, 136 bytes in
    // all: (136 - 24) / 8 = 14 slots.
    size_t count = (size - sizeof (EFI_TABLE_HEADER)) / sizeof (void *);
    for (size_t i = 0; i < count; i++) {
      std::string name = std::string (prefix) + (i < names.size () ? names[i] : ("[" + std::to_string (i) + "]"));
      // Table entries are trapped without the isCode test, so a null or reserved entry gets a
      // thunk too and its old value is restored later.
      trapSlot (&slots[i], name);
    }
  };
  // Matched to the slots by index alone, so the names must keep the order of the table's members,
  // the reserved one included.
  static const std::vector<const char *> bsNames = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent", "SetTimer",
    "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath",
    "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount",
    "Stall", "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"
  };
  static const std::vector<const char *> rtNames = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer", "GetVariable",
    "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"
  };
  tableSlots (platform.tables ().bootServices (), sizeof (EFI_BOOT_SERVICES), "gBS->", bsNames);
  tableSlots (platform.tables ().runtimeServices (), sizeof (EFI_RUNTIME_SERVICES), "gRT->", rtNames);

  // Every function member of every interface outside SMRAM (the boot-services database).
  for (const ProtocolDatabase::Entry &e : platform.protocols ().boot ().entries ()) {
    // SMM code may call interfaces that live in SMRAM, so those are left alone.
    if (e.interface == nullptr || platform.memory ().inSmram (e.interface)) {
      continue;
    }
    auto **slots = static_cast<void **> (e.interface);
    for (size_t i = 0; i < interfaceSize (e.guid) / sizeof (void *); i++) {
      // Data members fail isCode and keep their values, so code that reads them still works.
      if (slots[i] != nullptr && isCode (slots[i])) {
        trapSlot (&slots[i], guidName (e.guid) + " interface slot " + std::to_string (i));
      }
    }
  }
  gArmed = this;
  platform.smmPhase ().lock ();
  // Callouts recorded before this point belong to the boot phase and are left out of callouts().
  seen_ = platform.smmPhase ().callouts ().size ();
  platform.log ().note ("callout traps armed");
}

// Writes through the saved addresses, so the tables and interfaces must outlive this object. The
// SMM lock is not released here.
CalloutTraps::~CalloutTraps ()
{
  gArmed = nullptr;
  for (auto it = slots_.rbegin (); it != slots_.rend (); ++it) {
    *it->where = it->original;
  }
}

void
CalloutTraps::trapSlot (void **where, std::string name)
{
  // The first name given to a slot stays. A second entry for the same address would use up another
  // thunk and save the first thunk as its original.
  for (const Slot &s : slots_) {
    if (s.where == where) {
      return;  // an interface shared by two entries
    }
  }
  if (slots_.size () == kMaxTraps) {
    throw std::length_error ("more than 1024 entries to trap");
  }
  // The old value is saved before the slot is overwritten. The third slot trapped becomes
  // slots_[2] and receives Trap<2>, which calls record with 2.
  slots_.push_back ({ where, *where, std::move (name) });
  *where = kTraps[slots_.size () - 1];
}

void
CalloutTraps::record (size_t slot, uint64_t returnAddress)
{
  std::string name = slot < slots_.size () ? slots_[slot].name : "trap " + std::to_string (slot);
  // Logged first, because the next statement moves the name away.
  platform_.log ().note ("SMM callout through " + name);
  platform_.smmPhase ().recordCallout (std::move (name), returnAddress);
}

std::vector<std::string>
CalloutTraps::callouts () const
{
  std::vector<std::string> targets;
  // With seen_ at 3 and five callouts on the list, the entries at 3 and 4 are returned.
  for (size_t i = seen_; i < platform_.smmPhase ().callouts ().size (); i++) {
    targets.push_back (platform_.smmPhase ().callouts ()[i].target);
  }
  return targets;
}

std::vector<std::string>
CalloutTraps::trappedNames () const
{
  std::vector<std::string> names;
  for (const Slot &s : slots_) {
    names.push_back (s.name);
  }
  return names;
}

}  // namespace sim
