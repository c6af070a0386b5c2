// Installed before main in every test program that links it: the platform end observer and a test
// listener that forgets the previous test's expected faults.
#include "support/platform_faults.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/core/call_record.h"

namespace simtest {
namespace {

// A function-local static, so the set exists on first use whatever the order of static
// initialisation.
std::set<sim::FaultKind> &
Expected ()
{
  static std::set<sim::FaultKind> kinds;
  return kinds;
}

void
JudgeFaults (sim::Platform &platform)
{
  platform.memory ().checkPools ();
  size_t shown = 0, unexpected = 0;
  std::string text;
  for (const sim::Fault &f : platform.log ().faults ()) {
    // Matching is by kind alone: one named kind excuses any number of such faults, and a named
    // kind that never occurs goes unreported.
    if (Expected ().count (f.kind) != 0) {
      continue;
    }
    unexpected++;
    if (shown++ < 5) {
      text += "\n  " + std::string (sim::faultKindName (f.kind)) + ": " + f.message;
    }
  }
  if (unexpected != 0) {
    ADD_FAILURE () << unexpected << " platform fault(s) the test does not expect:" << text
                   << (unexpected > shown ? "\n  ..." : "");
  }
}

class ForgetExpectedFaults : public testing::EmptyTestEventListener {
  // Cleared at the start, before the fixture is built, so the kinds still hold while the test's
  // teardown ends its platform.
  void OnTestStart (const testing::TestInfo &) override { Expected ().clear (); }
};

// Initialised for its side effects; the listener list owns the appended object and deletes it.
const bool gInstalled = [] {
  sim::Platform::setEndObserver (&JudgeFaults);
  testing::UnitTest::GetInstance ()->listeners ().Append (new ForgetExpectedFaults);
  return true;
}();

}  // namespace

void
ExpectPlatformFaults (std::initializer_list<sim::FaultKind> kinds)
{
  // Calls add up within a test, and must come before the platform ends, when its faults are
  // judged.
  Expected ().insert (kinds.begin (), kinds.end ());
}

}  // namespace simtest
