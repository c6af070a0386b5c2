// The two variables that set the firmware's debug message level.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim/config/variable_store.h"

namespace sim {

inline constexpr size_t kDebugMessageConfigSize = 74;

// DebugMessageConfig with switch byte 4 clear: the level is preset `selector` (byte 0).
std::vector<uint8_t> debugMessageConfigPreset (uint8_t selector);
// DebugMessageConfig with switch byte 4 set and the given switch bytes (offsets 5 to 21) on.
std::vector<uint8_t> debugMessageConfigSwitches (std::initializer_list<unsigned> switchOffsets);

void setDebugMessageConfig (VariableStore &store, std::vector<uint8_t> config);
void setEfiDebug (VariableStore &store, uint64_t value);

}  // namespace sim
