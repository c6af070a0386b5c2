// Every test fails on a fault a platform recorded (a bad free, an overrun, a crash, a hang...) unless
// the test names the kinds it expects. The check runs as each platform ends, after a last look at the
// pools' guard bytes, so it covers fixtures and platforms a test makes itself alike.
#pragma once

#include <initializer_list>

#include "sim/core/call_log.h"

namespace simtest {

// Faults of these kinds are part of what the running test checks: they do not fail it. Holds until
// the test ends.
void ExpectPlatformFaults (std::initializer_list<sim::FaultKind> kinds);

}  // namespace simtest
