// What every robustness sweep checks after a boot with faults: the entry returned (no crash, no
// hang) with an error exactly when the faults were fatal, the pools hold only what they should, the
// legacy region is locked again, after a success it is exactly the BIOS's block plus the hook image
// from the volume and its parameter bytes, after a failure it holds no byte written outside what a
// good boot writes, a failed entry left no handler and no open event, a successful one still answers
// SMI 0xC1, and the platform saw no misuse. Calls of a recorded boot are named so that the same call can be found again in a run
// whose numbering an earlier fault has moved.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot_fixture.h"

namespace robust {

// A call of a recorded boot: its service, its n-th occurrence, its GUID or variable-name argument
// (as the log prints it, empty when it has none), the image offset it returns to (0 when the call
// does not come from the image), and its sequence number in that boot.
struct CallId {
  std::string name;
  uint64_t nth;
  std::string firstArg;
  uint64_t site;
  uint64_t seq;
};

// The calls of the platform's log after sequence number `after`.
std::vector<CallId> callsOf (const sim::Platform &p, uint64_t after);
// The call of `log` that is the same call as `target` of `recorded` (null when it never happens there).
const CallId *sameCall (const std::vector<CallId> &recorded, const CallId &target, const std::vector<CallId> &log);
// "#12 gBS->LocateProtocol (gEfiLegacyBiosProtocolGuid) + ...".
std::string describe (const std::vector<CallId> &calls);

// A scenario's boot without faults: its calls, and its legacy block as a good boot leaves it.
struct Baseline {
  std::vector<CallId> calls;
  LegacyReference legacy;  // from the volume's hook file, not from this boot
  bool failed = false;     // the scenario's own boot fails
  uint64_t stepBound () const { return 10 * (calls.size () + 50); }
};
Baseline recordBoot (const sim::scenario::Scenario &scenario);

// The driver's own rule for the calls it cannot start without.
bool fatal (const CallId &c);

struct Expectation {
  bool error = false;                // the entry must fail
  bool unlockMayFail = false;        // the region may have stayed locked for the BIOS
  bool handlerMayBeMissing = false;  // a registration answered success without its work
  // When a fault hands other hook file contents than the volume's: legacyReference() of those,
  // built before the boot (one platform lives at a time). Otherwise the baseline's is used.
  std::optional<LegacyReference> legacy;
};

// What went wrong in the booted run (empty: it survived).
std::vector<std::string> survivalProblems (Booted &b, const Expectation &expect, const Baseline &baseline);

// Runs job(0) .. job(count - 1) in forked workers, as many as the machine has cores (a sweep of
// thousands of boots, each on a fresh platform, then takes seconds), and gives back each job's
// problems in order. A worker that dies gives a problem for each job it did not report.
std::vector<std::vector<std::string>> runInWorkers (size_t count, const std::function<std::vector<std::string> (size_t)> &job);

// One line per sweep: "N <what>: N survived".
void printClosingLine (size_t total, const char *what, size_t survived);

}  // namespace robust
