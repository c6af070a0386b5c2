// Every service call of the default boot failed in turn, and every pair of them, on a fresh platform
// and a fresh image load each time: the image must survive every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>

#include "survival.h"
#include "sim/core/call_log.h"

namespace {

using robust::Baseline;
using robust::CallId;

// What a real service answers when it fails at that point; null (through the fault plan) for allocations.
// A refused free keeps its buffer (that buffer is then the pool's, not a leak of the driver); Lock and
// CloseEvent do their work and report an error, so that only the driver's handling of the status is
// under test.
struct Failure {
  EFI_STATUS status;
  bool runBody;
};

bool
endsWith (const std::string &s, std::string_view tail)
{
  return s.size () >= tail.size () && s.compare (s.size () - tail.size (), tail.size (), tail) == 0;
}

Failure
failureFor (const std::string &name)
{
  if (endsWith (name, "LocateProtocol") || endsWith (name, "HandleProtocol") || endsWith (name, "ReadFile")) return { EFI_NOT_FOUND, false };
  if (endsWith (name, "AllocatePool")) return { EFI_OUT_OF_RESOURCES, false };
  if (endsWith (name, "FreePool")) return { EFI_INVALID_PARAMETER, false };
  if (endsWith (name, "GetSmstLocation")) return { EFI_UNSUPPORTED, false };
  if (endsWith (name, "InstallProtocolInterface") || endsWith (name, "Register") || endsWith (name, "CreateEventEx") ||
      endsWith (name, "RegisterProtocolNotify"))
    return { EFI_OUT_OF_RESOURCES, false };
  if (endsWith (name, "->Lock") || endsWith (name, "CloseEvent")) return { EFI_DEVICE_ERROR, true };
  return { EFI_DEVICE_ERROR, false };  // variable reads, InSmm, GetCapabilities, UnLock, FarCall86 (TRUE), Get64 (0)...
}

// Runs the scenario's boot with the given calls failing and returns what went wrong (empty: survived).
std::vector<std::string>
runWithFaults (const sim::scenario::Scenario &scenario, const Baseline &base, const std::vector<CallId> &faults,
               std::vector<CallId> *log = nullptr)
{
  robust::Booted b = robust::bootScenario (
      scenario,
      [&] (sim::Platform &p) {
        for (const CallId &c : faults) {
          Failure f = failureFor (c.name);
          if (c.name == "SmmPcd->Get64") {
            // A PCD read has no failure of its own; a PCD that is not there reads 0 every time.
            p.log ().failFrom (c.name, 1, f.status, f.runBody);
          } else {
            p.log ().failNth (c.name, c.nth, f.status, f.runBody);
          }
        }
      },
      [&] (sim::PlatformOptions &o) { o.stepBound = base.stepBound (); });
  if (log != nullptr) {
    *log = robust::callsOf (*b.platform, b.callsBeforeBoot);
  }
  robust::Expectation expect;
  expect.error = base.failed;
  for (const CallId &c : faults) {
    expect.error = expect.error || robust::fatal (c);
    expect.unlockMayFail = expect.unlockMayFail || c.name == "LegacyRegion2->UnLock";
  }
  return robust::survivalProblems (b, expect, base);
}

class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite ()
  {
    base_ = robust::recordBoot (scenario ());
    EXPECT_FALSE (base_.failed) << "the default boot fails";
  }
  static const sim::scenario::Scenario &scenario ()
  {
    static const sim::scenario::Scenario s = sim::scenario::defaultScenario ();
    return s;
  }
  static Baseline base_;
};
Baseline FaultInjection::base_;

TEST_F (FaultInjection, EveryCallOfTheDefaultBootFailingAlone)
{
  const std::vector<CallId> &calls = base_.calls;
  ASSERT_GT (calls.size (), 40u) << "the default boot made too few calls to be the whole start-up";
  auto start = std::chrono::steady_clock::now ();
  size_t survived = 0, fatalCount = 0;
  for (const CallId &c : calls) {
    std::vector<std::string> problems = runWithFaults (scenario (), base_, { c });
    fatalCount += robust::fatal (c);
    if (problems.empty ()) {
      survived++;
    } else {
      ADD_FAILURE () << robust::describe ({ c }) << ":\n  " << ::testing::PrintToString (problems);
    }
  }
  double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
  std::printf ("single faults over the default boot (%zu fatal by the driver's rules, %.1f s)\n", fatalCount, seconds);
  robust::printClosingLine (calls.size (), "scenarios", survived);
  EXPECT_EQ (survived, calls.size ());
}

// Every pair of calls of the default boot. The earlier call fails first; the later one is found in
// that run's log (the first failure may have moved it, or taken away the path it was on) and both
// fail in a fresh run.
TEST_F (FaultInjection, EveryPairOfCallsFailingAtOnce)
{
  const std::vector<CallId> &calls = base_.calls;
  const size_t n = calls.size ();
  auto start = std::chrono::steady_clock::now ();
  std::vector<std::vector<CallId>> firstLogs (n);
  std::vector<bool> firstSurvived (n);
  for (size_t a = 0; a < n; a++) {
    firstSurvived[a] = runWithFaults (scenario (), base_, { calls[a] }, &firstLogs[a]).empty ();
  }
  std::vector<std::pair<size_t, size_t>> pairList;
  for (size_t a = 0; a < n; a++) {
    for (size_t b = a + 1; b < n; b++) {
      pairList.push_back ({ a, b });
    }
  }
  size_t pairs = pairList.size (), survived = 0, secondNeverCame = 0;
  auto faultsOf = [&] (size_t i) {
    auto [a, b] = pairList[i];
    std::vector<CallId> faults{ calls[a] };
    if (const CallId *later = robust::sameCall (calls, calls[b], firstLogs[a])) {
      faults.push_back (*later);
    }
    return faults;
  };
  std::vector<std::vector<std::string>> results = robust::runInWorkers (pairs, [&] (size_t i) {
    std::vector<CallId> faults = faultsOf (i);
    if (faults.size () == 1) {
      // The first failure took away the path the second call was on: the run is the single fault's.
      return firstSurvived[pairList[i].first] ? std::vector<std::string>{} : std::vector<std::string>{ "as the single fault" };
    }
    return runWithFaults (scenario (), base_, faults);
  });
  for (size_t i = 0; i < pairs; i++) {
    std::vector<CallId> faults = faultsOf (i);
    secondNeverCame += faults.size () == 1;
    if (results[i].empty ()) {
      survived++;
    } else {
      ADD_FAILURE () << robust::describe (faults) << ":\n  " << ::testing::PrintToString (results[i]);
    }
  }
  double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
  std::printf ("two faults at once, every pair of the default boot's %zu calls (%zu where the first failure leaves the second call out, %.1f s)\n",
               n, secondNeverCame, seconds);
  robust::printClosingLine (pairs, "scenarios", survived);
  EXPECT_EQ (pairs, n * (n - 1) / 2);
  EXPECT_EQ (survived, pairs);
}

// The other scenarios of this tree (their platforms, not their steps): every call of each one's boot
// failing alone. A scenario whose boot fails without help must fail with every fault too.
TEST (FaultInjectionScenarios, EveryCallFailingAloneOnTheOtherScenarios)
{
  size_t total = 0, survived = 0;
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator (TARVELO_SOURCE_DIR "/scenarios")) {
    if (entry.path ().extension () == ".toml" && entry.path ().filename () != "default.toml") {
      files.push_back (entry.path ());
    }
  }
  std::sort (files.begin (), files.end ());
  ASSERT_FALSE (files.empty ());
  for (const std::filesystem::path &file : files) {
    sim::scenario::Scenario scenario = sim::scenario::load (file.string ());
    Baseline base = robust::recordBoot (scenario);
    size_t here = 0;
    std::vector<std::vector<std::string>> results =
        robust::runInWorkers (base.calls.size (), [&] (size_t i) { return runWithFaults (scenario, base, { base.calls[i] }); });
    for (size_t i = 0; i < results.size (); i++) {
      here += results[i].empty ();
      if (!results[i].empty ()) {
        ADD_FAILURE () << file.filename () << ": " << robust::describe ({ base.calls[i] }) << ":\n  " << ::testing::PrintToString (results[i]);
      }
    }
    std::printf ("  %s: %zu calls%s, %zu survived\n", file.filename ().c_str (), base.calls.size (), base.failed ? " (its boot fails)" : "", here);
    total += base.calls.size ();
    survived += here;
  }
  robust::printClosingLine (total, "scenarios", survived);
  EXPECT_EQ (survived, total);
}

}  // namespace
