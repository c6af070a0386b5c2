// The platform a scenario describes, built from the simulator's components.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/core/platform.h"
#include "sim/scenario/scenario.h"

namespace sim::scenario {

// Builds the platform a scenario describes (before boot): core options, status code listener,
// variables, PCD database, HOB list, flash map, legacy world, fault plan. Protocols marked after-boot
// are left out; installLate() adds them.
PlatformOptions platformOptions (const Scenario &scenario);
// Returns the fault plan's rule index of each of the scenario's faults, in their order.
std::vector<size_t> compose (Platform &platform, const Scenario &scenario);
void installLate (Platform &platform, ProtocolId protocol);

}  // namespace sim::scenario
