#include "boot_fixture.h"

#include "Guids.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/text.h"
#include "sim/legacy/firmware_volume.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/compose.h"
#include "sim/scenario/scenario.h"
#include "sim/core/image.h"

namespace robust {

const std::vector<uint8_t> &
volumeBytes ()
{
  static const std::vector<uint8_t> bytes = sim::readFile (sim::defaultVolumePath ());
  return bytes;
}

Booted
bootDefault (const std::function<void (sim::Platform &)> &before, const std::function<void (sim::PlatformOptions &)> &options)
{
  static const sim::scenario::Scenario scenario = sim::scenario::defaultScenario ();
  return bootScenario (scenario, before, options);
}

Booted
bootScenario (const sim::scenario::Scenario &scenario, const std::function<void (sim::Platform &)> &before,
              const std::function<void (sim::PlatformOptions &)> &options)
{
  Booted b;
  sim::PlatformOptions o = sim::scenario::platformOptions (scenario);
  if (options) {
    options (o);
  }
  b.platform = std::make_unique<sim::Platform> (o);
  sim::Platform &p = *b.platform;
  sim::scenario::compose (p, scenario);
  sim::scenario::setHookImage (p, volumeBytes ());
  sim::FirmwareVolume &volume = sim::installFirmwareVolume (p, volumeBytes ());
  if (before) {
    // Runs ahead of the snapshot and the call count, so whatever the callback writes to the region
    // belongs to legacyBefore, and calls it logs are not taken for the boot's.
    before (p);
  }
  sim::LegacyWorld *world = sim::legacyWorld (p);
  b.legacy = world != nullptr;
  if (world) {
    b.legacyBefore = world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  }
  b.callsBeforeBoot = p.log ().callCount ();
  b.boot = sim::bootFromVolume (p, volume);
  if (world) {
    b.legacyAfter = world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    // Starts true and is cleared by the first unlocked page; without a legacy world it keeps its
    // default of false.
    b.regionLockedAfter = true;
    for (uint32_t a = sim::kLegacyRegionStart; a < sim::kLegacyRegionStart + sim::kLegacyRegionSize; a += sim::kLegacyPageSize) {
      b.regionLockedAfter = b.regionLockedAfter && world->locked (a);
    }
  }
  return b;
}

std::span<const uint8_t>
hookImageOf (std::span<const uint8_t> contents)
{
  // Contents no longer than the header give an empty span. The result is a view into the caller's
  // bytes, which must outlive it.
  return contents.size () > sim::fv::kSectionHeaderSize ? contents.subspan (sim::fv::kSectionHeaderSize) : std::span<const uint8_t>{};
}

LegacyReference
legacyReference (const sim::scenario::Scenario &scenario, std::span<const uint8_t> contents)
{
  LegacyReference ref;
  sim::Platform p (sim::scenario::platformOptions (scenario));
  sim::scenario::compose (p, scenario);
  sim::LegacyWorld *world = sim::legacyWorld (p);
  if (world == nullptr) {
    return ref;
  }
  ref.legacy = true;
  ref.before = world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  ref.after = ref.before;
  const settings::BuildSettings &settings = scenario.settings;
  ref.parameterPairs.push_back ({ 0, (uint8_t)settings.number ("default_hook_parameter_byte8") });
  if (const std::vector<uint8_t> *setup = sim::variableStore (p).find (u"Setup", gSetupVariableGuid); setup && setup->size () > 69) {
    ref.parameterPairs.push_back ({ (*setup)[69], (*setup)[68] });
  }
  std::span<const uint8_t> image = hookImageOf (contents);
  if (!scenario.csmTable || image.empty ()) {
    return ref;  // the driver finds no table or no image and places nothing
  }
  world->unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  sim::Run16Result room = world->getTableAddress (2, (uint16_t)contents.size (), 1);
  const uint32_t address = (uint32_t)room.after.X.DS * 16 + room.after.X.BX;
  if (room.completed && room.after.X.AX == 0 && address >= sim::kLegacyRegionStart &&
      address + image.size () <= sim::kLegacyRegionStart + sim::kLegacyRegionSize) {
    ref.hookAddress = address;
    ref.hookSize = (uint32_t)image.size ();
    world->write (address, image);
    world->farCall ((uint16_t)(address >> 4), (uint16_t)((address & 0xF) + 3), sim::registers16 (0xC1, 0, 0, settings.swSmiCommandPort ()));
    const uint8_t parameters[] = { (uint8_t)settings.number ("hook_parameter_byte6"), ref.parameterPairs[0].first,
                                   ref.parameterPairs[0].second, (uint8_t)settings.number ("hook_parameter_byte9") };
    world->write (address + 6, parameters);
  }
  world->lock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  ref.after = world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  return ref;
}

std::string
legacyBlockProblem (const LegacyReference &ref, const std::vector<uint8_t> &after)
{
  if (!ref.legacy || after.size () != ref.after.size ()) {
    return ref.legacy ? "the legacy block was not read" : "";
  }
  if (!ref.hookAddress) {
    return "the boot succeeded where the BIOS gives the hook no room";
  }
  const size_t hook = *ref.hookAddress - sim::kLegacyRegionStart;
  bool pairSeen = false;
  for (auto [byte7, byte8] : ref.parameterPairs) {
    pairSeen = pairSeen || (after[hook + 7] == byte7 && after[hook + 8] == byte8);
  }
  // Byte by byte only when the blocks differ (each sweep judges thousands of boots).
  std::vector<uint8_t> expected = ref.after;
  if (pairSeen) {
    expected[hook + 7] = after[hook + 7];
    expected[hook + 8] = after[hook + 8];
  }
  if (after == expected) {
    return "";
  }
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < after.size (); i++) {
    if (after[i] != expected[i]) {
      first = differing++ == 0 ? i : first;
    }
  }
  const uint32_t at = sim::kLegacyRegionStart + (uint32_t)first;
  const char *where = first < hook                  ? "before the hook image"
                      : first < hook + ref.hookSize ? "inside the hook image"
                                                    : "past the hook image";
  return sim::formatText (
      "the legacy block is not the BIOS's plus the hook image and its parameter bytes at 0x%X: %zu byte%s differ%s, "
      "the first at 0x%X (%s of %u bytes): 0x%02X, expected 0x%02X",
      *ref.hookAddress, differing, differing == 1 ? "" : "s", differing == 1 ? "s" : "", at, where, ref.hookSize, after[first], ref.after[first]);
}

}  // namespace robust
