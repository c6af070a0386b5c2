// The platform a scenario describes, built from the simulator's components.
#include <cstring>

#include "format/host/volume_writer.h"
#include "sim/config/flash_map.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/names.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/diagnostics/status_code.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/compose.h"

namespace sim::scenario {

namespace {

// Widens each char to one UTF-16 unit without decoding, which is exact for ASCII names. A
// multi-byte UTF-8 character would become several units.
std::u16string
utf16 (const std::string &text)
{
  return std::u16string (text.begin (), text.end ());
}

// Fills the store first, then installs the services over it. The runtime services are installed
// for every scenario, the SMM protocol only when it is there from boot; installLate can add it
// afterwards.
void
composeVariables (Platform &platform, const Scenario &s)
{
  VariableStore &store = variableStore (platform);
  for (const ScenarioVariable &v : s.variables) {
    store.set (utf16 (v.name), v.guid, v.data, v.attributes);
    // The variable is stored with its data even when its reads are to fail, under the same name
    // and GUID.
    if (v.readStatus) {
      store.failReads (utf16 (v.name), v.guid, *v.readStatus);
    }
  }
  installRuntimeVariables (platform);
  if (s.when (ProtocolId::SmmVariable) == When::Boot) {
    installSmmVariable (platform);
  }
}

void
composeHobs (Platform &platform, const Scenario &s)
{
  // No list at all differs from an empty one: with hobList set and no entries, a list holding just
  // its end is still published.
  if (!s.hobList) {
    return;
  }
  HobListBuilder list;
  for (const HobEntry &h : s.hobs) {
    switch (h.kind) {
      case HobEntry::Kind::Guid: list.guid (h.guid, h.data); break;
      case HobEntry::Kind::Generic: list.generic (h.type, h.data); break;
      // The length is passed separately from the data, so a scenario can make the two disagree.
      case HobEntry::Kind::Malformed: list.malformed (h.type, h.length, h.data); break;
    }
  }
  list.end ();
  publishHobList (platform, list);
}

void
composeFlashMap (Platform &platform, const Scenario &s)
{
  if (!s.flashMap) {
    return;
  }
  const FlashMapSetting &m = *s.flashMap;
  uint8_t *flash = static_cast<uint8_t *> (platform.memory ().allocateBoot (m.flashSize, EfiBootServicesData, "sim"));
  std::memset (flash, 0xFF, m.flashSize);
  FlashMapLayout layout;
  layout.baseAddress = reinterpret_cast<uintptr_t> (flash);
  for (const FlashRegionEntry &e : m.entries) {
    layout.entries.push_back ({ e.type, e.id, e.offset, e.size, e.attributes });
    // A volume region starts with a volume header; the variable library reads its HeaderLength.
    if (sameGuid (e.type, gFlashRegionVolumeTypeGuid) && e.offset <= m.flashSize && m.flashSize - e.offset >= format::kVolumeHeaderSize) {
      const auto header = format::bareVolumeHeader (e.size, m.volumeHeaderLength);
      std::memcpy (flash + e.offset, header.data (), header.size ());
    }
  }
  if (m.entrySize) layout.entrySize = *m.entrySize;
  if (m.entriesOffset) layout.entriesOffset = *m.entriesOffset;
  layout.length = m.length;
  std::memcpy (layout.signature.data (), m.signature.data (), 4);
  layout.checksum = m.checksum;
  std::vector<uint8_t> bytes = buildFlashMap (layout);
  size_t tableSize = bytes.size ();
  for (auto [offset, byte] : m.patch) {
    tableSize = std::max (tableSize, (size_t)offset + 1);
  }
  for (auto [offset, mask] : m.flip) {
    tableSize = std::max (tableSize, (size_t)offset + 1);
  }
  uint8_t *table = static_cast<uint8_t *> (platform.memory ().allocateBoot (tableSize, EfiBootServicesData, "sim"));
  std::memset (table, 0, tableSize);
  writeFlashMap (platform, layout, table);
  for (auto [offset, byte] : m.patch) {
    table[offset] = byte;
  }
  for (auto [offset, mask] : m.flip) {
    table[offset] ^= mask;
  }
}

Presence
presence (When w)
{
  return w == When::Boot ? Presence::Installed : w == When::AfterBoot ? Presence::Later
                                                                      : Presence::Absent;
}

}  // namespace

// A protocol flag is true only for When::Boot. One that arrives after boot is false here, just
// like an absent one, and is left to installLate.
PlatformOptions
platformOptions (const Scenario &s)
{
  PlatformOptions o;
  // Drops the default CPUs so that the list holds exactly the scenario's. numberOfCpus is set on
  // its own below and may differ from the length of this list.
  o.cpus.clear ();
  for (const ScenarioCpu &c : s.cpus) {
    CpuSaveState state;
    state.registers = c.registers;
    state.readStatus = c.readStatus.value_or (EFI_SUCCESS);
    o.cpus.push_back (state);
  }
  o.numberOfCpus = s.numberOfCpus;
  if (s.systemTableRevision) {
    o.systemTableRevision = *s.systemTableRevision;
  }
  o.inSmm = s.inSmm ? TRUE : FALSE;
  o.smmBase2 = s.when (ProtocolId::SmmBase2) == When::Boot;
  o.smmAccess2 = s.when (ProtocolId::SmmAccess2) == When::Boot;
  o.swDispatch2 = s.when (ProtocolId::SmmSwDispatch2) == When::Boot;
  o.smmCpu = s.when (ProtocolId::SmmCpu) == When::Boot;
  return o;
}

// Installs the services and their data, then registers the fault rules last. The returned indices
// follow the order of s.faults, so element i belongs to fault i.
std::vector<size_t>
compose (Platform &platform, const Scenario &s)
{
  StatusCodeOptions statusCodes;
  statusCodes.smm = s.when (ProtocolId::SmmStatusCode) == When::Boot;
  statusCodes.runtime = s.when (ProtocolId::StatusCodeRuntime) == When::Boot;
  installStatusCodeListener (platform, statusCodes);

  composeVariables (platform, s);

  PcdOptions pcd;
  pcd.boot = presence (s.when (ProtocolId::PcdBoot));
  pcd.smm = presence (s.when (ProtocolId::PcdSmm));
  // The other boot-side PCD protocols come from the same driver: a platform without it has none.
  pcd.companionProtocols = s.when (ProtocolId::PcdBoot) != When::Absent;
  installPcd (platform, pcd);
  // Values go into the database after installPcd has set it up.
  for (const PcdToken &p : s.pcds) {
    pcdDatabase (platform).set64 (p.space, p.token, p.value);
  }

  composeHobs (platform, s);
  composeFlashMap (platform, s);
  composeLegacy (platform, s);

  // Each rule's index goes back to the runner, which checks that every rule fired.
  std::vector<size_t> rules;
  for (const InjectedFault &f : s.faults) {
    // A fault without a service is placed by call number alone, and its from flag is then not
    // looked at.
    if (!f.service) {
      rules.push_back (platform.log ().failCall (f.nth, f.status, f.runBody));
    } else if (f.from) {
      rules.push_back (platform.log ().failFrom (*f.service, f.nth, f.status, f.runBody));
    } else {
      rules.push_back (platform.log ().failNth (*f.service, f.nth, f.status, f.runBody));
    }
  }
  return rules;
}

// Adds one protocol to a platform already composed. The first four publish interfaces the platform
// already holds: SmmBase2 and SmmAccess2 in the boot database, SmmSwDispatch2 and SmmCpu in the
// SMM one. The rest go through the installer of their component.
void
installLate (Platform &platform, ProtocolId protocol)
{
  switch (protocol) {
    case ProtocolId::SmmBase2: platform.protocols ().boot ().install (gEfiSmmBase2ProtocolGuid, platform.protocols ().smmBase2 ()); break;
    case ProtocolId::SmmAccess2: platform.protocols ().boot ().install (gEfiSmmAccess2ProtocolGuid, platform.protocols ().smmAccess2 ()); break;
    case ProtocolId::SmmSwDispatch2: platform.protocols ().smm ().install (gEfiSmmSwDispatch2ProtocolGuid, platform.protocols ().swDispatch2 ()); break;
    case ProtocolId::SmmCpu: platform.protocols ().smm ().install (gEfiSmmCpuProtocolGuid, platform.protocols ().smmCpu ()); break;
    case ProtocolId::SmmStatusCode: installSmmStatusCode (platform); break;
    case ProtocolId::StatusCodeRuntime: installRuntimeStatusCode (platform); break;
    case ProtocolId::SmmVariable: installSmmVariable (platform); break;
    case ProtocolId::PcdSmm: installSmmPcd (platform); break;
    case ProtocolId::PcdBoot: installBootPcd (platform); break;
    case ProtocolId::LegacyBios:
    case ProtocolId::LegacyRegion2:
    case ProtocolId::FirmwareVolume2: installLegacyLate (platform, protocol); break;
  }
}

}  // namespace sim::scenario
