// The boot phases that the configuration libraries follow outside SMM.
#pragma once
#include "sim/core/platform.h"

namespace sim {

// Signals the ExitBootServices event group; returns how many notify functions ran.
size_t signalExitBootServices (Platform &platform);
// Signals the virtual-address-change group; gRT->ConvertPointer then moves pointers by the platform's
// virtualAddressOffset. Returns how many notify functions ran.
size_t signalVirtualAddressChange (Platform &platform);

}  // namespace sim
