// The default platform's boot, fresh per run, with what the robustness checks look at afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/scenario/scenario.h"

namespace robust {

struct Booted {
  std::unique_ptr<sim::Platform> platform;
  sim::BootResult boot;
  uint64_t callsBeforeBoot = 0;
  bool legacy = false;
  std::vector<uint8_t> legacyBefore;  // E0000h-FFFFFh before the entry ran
  std::vector<uint8_t> legacyAfter;   // and after it returned
  bool regionLockedAfter = false;     // every page of the legacy region locked after the entry
};

// Composes the default scenario's platform (options may be changed first), boots the driver out of
// the volume this tree built, and snapshots the legacy region around the entry. `before` runs after
// compose and before boot (fault plans).
Booted bootDefault (const std::function<void (sim::Platform &)> &before = {},
                    const std::function<void (sim::PlatformOptions &)> &options = {});
// The same on the platform another scenario describes (its steps are not run).
Booted bootScenario (const sim::scenario::Scenario &scenario, const std::function<void (sim::Platform &)> &before = {},
                     const std::function<void (sim::PlatformOptions &)> &options = {});

// The firmware volume of this tree (read once).
const std::vector<uint8_t> &volumeBytes ();

}  // namespace robust
