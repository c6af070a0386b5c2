#include "boot_fixture.h"

#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/runner.h"
#include "sim/scenario/scenario.h"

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
    before (p);
  }
  sim::LegacyWorld *world = sim::legacyWorld (p);
  b.legacy = world != nullptr;
  if (world) {
    b.legacyBefore = world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  }
  b.callsBeforeBoot = p.callCount ();
  b.boot = sim::bootFromVolume (p, volume);
  if (world) {
    b.legacyAfter = world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    b.regionLockedAfter = true;
    for (uint32_t a = sim::kLegacyRegionStart; a < sim::kLegacyRegionStart + sim::kLegacyRegionSize; a += sim::kLegacyPageSize) {
      b.regionLockedAfter = b.regionLockedAfter && world->locked (a);
    }
  }
  return b;
}

}  // namespace robust
