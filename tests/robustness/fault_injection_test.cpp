// Every service call of the default boot, failed in turn (and a sample of pairs), on a fresh platform
// and a fresh image load each time: the image must survive every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <random>
#include <set>

#include "boot_fixture.h"
#include "support/platform_faults.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/scenario/legacy_adapter.h"

namespace {

// A call of the recorded boot, named so that the same call can be failed in another run even when an
// earlier fault has changed the numbering: the n-th call of that service.
struct CallId {
  std::string name;
  uint64_t nth;
  std::string firstArg;
  uint64_t seq;
};

// The same call found in another run's log: the service, its GUID or name argument (never a pointer,
// whose value differs from run to run), and its occurrence among calls with both.
std::string
stableKey (const std::string &name, const std::string &firstArg)
{
  return name + "|" + firstArg;
}

// The first argument when it is a GUID or a variable name (as the log prints it), else empty.
std::string
stableArg (const sim::CallRecord &r)
{
  if (r.args.empty () || r.args[0].isNull () || (r.args[0].kind != sim::Arg::Kind::Guid && r.args[0].kind != sim::Arg::Kind::Name)) {
    return "";
  }
  return r.args[0].text ();
}

std::vector<CallId>
callsOf (const sim::Platform &p, uint64_t after)
{
  std::map<std::string, uint64_t> counts;
  std::vector<CallId> calls;
  for (const sim::CallRecord &r : p.calls ()) {
    if (r.isNote () || r.seq <= after) {
      continue;
    }
    std::string name (r.name);
    calls.push_back ({ name, ++counts[name], stableArg (r), r.seq });
  }
  return calls;
}

// The call of `log` that is the same call as `target` of `recorded` (null when it never happens there).
const CallId *
sameCall (const std::vector<CallId> &recorded, const CallId &target, const std::vector<CallId> &log)
{
  auto key = [] (const CallId &c) { return stableKey (c.name, c.firstArg); };
  uint64_t occurrence = 0;
  for (const CallId &c : recorded) {
    if (key (c) == key (target)) {
      occurrence++;
    }
    if (&c == &target) {
      break;
    }
  }
  for (const CallId &c : log) {
    if (key (c) == key (target) && --occurrence == 0) {
      return &c;
    }
  }
  return nullptr;
}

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

// Which failures the driver cannot start without, by its own rules:
// - the first SmmBase2 lookup and GetSmstLocation bind gSmst; without it nothing can be registered;
// - every step of the hook installation up to its initialisation call returns its failure (an
//   unlock failure alone goes on, but the 16-bit BIOS allocates only in an unlocked region);
// - the dispatch and CPU protocol lookups and the registration return theirs.
// Everything else (PCD, HOB, debug level, checkpoint list, flash map, variables, messages, frees,
// Lock) is reported at most and start-up goes on.
// The calls that bind gSmst and load the SMRAM range table. Failing one leaves the range table empty,
// and with no ranges the pool routines free every buffer through gBS->FreePool, as the pool memory
// design has it: the SMM pool's buffers are then refused there and stay allocated. Those refusals and
// buffers are the design's, not a fault of the run.
bool
losesSmramRanges (const CallId &c)
{
  return (c.name == "gBS->LocateProtocol" && (c.firstArg == "gEfiSmmBase2ProtocolGuid" || c.firstArg == "gEfiSmmAccess2ProtocolGuid") && c.nth <= 2) ||
         (c.name == "SmmBase2->GetSmstLocation" && c.nth == 1) || c.name == "SmmAccess2->GetCapabilities" ||
         (c.name == "gSmst->SmmAllocatePool" && c.nth == 1);
}

bool
fatal (const CallId &c)
{
  if (c.name == "gBS->LocateProtocol" && c.firstArg == "gEfiSmmBase2ProtocolGuid" && c.nth == 1) return true;
  if (c.name == "SmmBase2->GetSmstLocation" && c.nth == 1) return true;
  if (c.name == "gBS->HandleProtocol" || c.name == "Fv2->ReadFile") return true;
  if (c.name == "gBS->LocateProtocol" && (c.firstArg == "gEfiLegacyBiosProtocolGuid" || c.firstArg == "gEfiLegacyRegion2ProtocolGuid")) return true;
  if (c.name == "LegacyRegion2->UnLock" || c.name == "LegacyBios->FarCall86") return true;
  if (c.name == "gSmst->SmmLocateProtocol" && (c.firstArg == "gEfiSmmSwDispatch2ProtocolGuid" || c.firstArg == "gEfiSmmCpuProtocolGuid")) return true;
  if (c.name == "SwDispatch2->Register") return true;
  return false;
}

std::vector<CallId>
recordBoot (const sim::scenario::Scenario &scenario, std::vector<uint8_t> *legacyChanged, bool *baselineFailed)
{
  robust::Booted b = robust::bootScenario (scenario);
  EXPECT_TRUE (b.boot.ok ()) << b.boot.run.message;
  *baselineFailed = EFI_ERROR (b.boot.status);
  std::vector<CallId> calls = callsOf (*b.platform, b.callsBeforeBoot);
  // The bytes of E0000h-FFFFFh that a successful boot changes: the hook's room and the BIOS's own
  // allocation records. No failed boot may change any other.
  legacyChanged->assign (b.legacyBefore.size (), 0);
  for (size_t i = 0; i < b.legacyBefore.size (); i++) {
    (*legacyChanged)[i] = b.legacyBefore[i] != b.legacyAfter[i];
  }
  // The whole of the hook's room, also bytes this boot happened to write with the value they had
  // (parameter bytes 7 and 8 are 0 when Setup cannot be read).
  if (b.legacy) {
    sim::scenario::LegacyRegionView view = sim::scenario::legacyRegion (*b.platform);
    for (const sim::scenario::RegionBlock &block : view.blocks) {
      if (view.hookAddress && block.start == *view.hookAddress) {
        for (uint32_t a = block.start; a < block.start + block.size; a++) {
          (*legacyChanged)[a - sim::kLegacyRegionStart] = 1;
        }
      }
    }
  }
  return calls;
}

// Runs the boot with the given calls failing and returns what went wrong (empty: survived).
std::vector<std::string>
runWithFaults (const sim::scenario::Scenario &scenario, bool baselineFailed, const std::vector<CallId> &faults,
               const std::vector<uint8_t> &legacyChanged, uint64_t stepBound, std::vector<CallId> *log = nullptr)
{
  robust::Booted b = robust::bootScenario (
      scenario,
      [&] (sim::Platform &p) {
        for (const CallId &c : faults) {
          Failure f = failureFor (c.name);
          if (c.name == "SmmPcd->Get64") {
            // A PCD read has no failure of its own; a PCD that is not there reads 0 every time.
            p.failFrom (c.name, 1, f.status, f.runBody);
          } else {
            p.failNth (c.name, c.nth, f.status, f.runBody);
          }
        }
      },
      [&] (sim::PlatformOptions &o) { o.stepBound = stepBound; });
  sim::Platform &p = *b.platform;
  if (log != nullptr) {
    *log = callsOf (p, b.callsBeforeBoot);
  }
  std::vector<std::string> problems;
  auto problem = [&] (std::string what) { problems.push_back (std::move (what)); };

  if (!b.boot.loaded) {
    problem ("not loaded: " + b.boot.loadError);
    return problems;
  }
  if (!b.boot.run.returned ()) {
    problem ("entry did not return: " + b.boot.run.message);
    return problems;
  }
  bool wantError = baselineFailed;
  for (const CallId &c : faults) {
    wantError = wantError || fatal (c);
  }
  bool failed = EFI_ERROR (b.boot.status);
  bool noRanges = false, unlockFailed = false;
  for (const CallId &c : faults) {
    noRanges = noRanges || losesSmramRanges (c);
    unlockFailed = unlockFailed || c.name == "LegacyRegion2->UnLock";
  }
  if (failed != wantError) {
    problem ("entry status " + sim::statusName (b.boot.status) + ", expected " + (wantError ? "an error" : "success"));
  }

  // Pools: after success the SMRAM range table and the checkpoint list head; after a failure only the head.
  for (const sim::Allocation &a : p.liveAllocations ()) {
    if (a.owner != "image") {
      continue;
    }
    const sim::CallRecord *made = nullptr, *prior = nullptr;
    for (const sim::CallRecord &r : p.calls ()) {
      if (r.seq + 1 == a.seq && !r.isNote ()) prior = &r;
      if (r.seq == a.seq) made = &r;
    }
    bool rangeTable = prior && prior->service == sim::Service::SmmAccess2GetCapabilities;
    bool checkpointHead = prior && !prior->args.empty () && prior->args[0].is (gCheckpointListGuid);
    if (noRanges && a.pool == sim::PoolId::Smram) {
      continue;
    }
    bool refused = false;
    for (const sim::CallRecord &r : p.calls ()) {
      bool free = r.service == sim::Service::SmstSmmFreePool || r.service == sim::Service::BsFreePool;
      refused = refused || (r.injected && free && !r.args.empty () && r.args[0].value == a.address);
    }
    if (refused) {
      continue;
    }
    if (!(checkpointHead || (rangeTable && !failed))) {
      char text[160];
      std::snprintf (text, sizeof text, "%llu bytes left in the %s pool by call #%llu (%s)", (unsigned long long)a.size,
                     a.pool == sim::PoolId::Smram ? "SMRAM" : "boot-services", (unsigned long long)a.seq, made ? std::string (made->name).c_str () : "?");
      problem (text);
    }
  }
  p.checkPools ();
  for (const sim::Fault &f : p.faults ()) {
    if (noRanges && f.kind == sim::FaultKind::WrongPool && f.message.find ("SMRAM buffer") != std::string::npos &&
        f.message.find ("gBS->FreePool") != std::string::npos) {
      simtest::ExpectPlatformFaults ({ f.kind });
      continue;
    }
    // After a failed unlock the driver goes on, and the 16-bit BIOS cannot keep its records in a locked region.
    if (unlockFailed && f.kind == sim::FaultKind::Misuse && f.message.find ("LegacyBios->FarCall86") != std::string::npos &&
        f.message.find ("write to locked legacy region") != std::string::npos) {
      simtest::ExpectPlatformFaults ({ f.kind });
      continue;
    }
    problem ("platform fault " + std::string (sim::faultKindName (f.kind)) + ": " + f.message);
  }

  // The legacy region: locked again whenever it was unlocked, and nothing written outside what a
  // successful boot writes.
  bool unlocked = false;
  for (const sim::CallRecord *r : p.callsNamed ("LegacyRegion2->UnLock")) {
    unlocked = unlocked || !r->injected;
  }
  if (b.legacy) {
    if (unlocked && !b.regionLockedAfter) {
      problem ("the legacy region was left unlocked");
    }
    for (size_t i = 0; i < b.legacyAfter.size (); i++) {
      if (b.legacyAfter[i] != b.legacyBefore[i] && !legacyChanged[i]) {
        char text[96];
        std::snprintf (text, sizeof text, "legacy byte 0x%zx written outside the hook's room", sim::kLegacyRegionStart + i);
        problem (text);
        break;
      }
    }
  }

  if (!failed) {
    // What start-up left resident still serves: CPU 0 set to AL = 0xC1 and BX = 0x00B2.
    p.setNumberOfCpus (1);
    p.saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2).readStatus = EFI_SUCCESS;
    sim::SmiResult smi = p.raiseSoftwareSmi (0xC1, 0);
    if (smi.calls.size () != 1 || !smi.calls[0].run.returned () || smi.calls[0].status != EFI_SUCCESS) {
      problem ("SMI 0xC1 after the boot: " + (smi.calls.empty () ? std::string ("no handler")
                                              : smi.calls[0].run.returned () ? sim::statusName (smi.calls[0].status) : smi.calls[0].run.message));
    }
  }
  if (failed) {
    if (!p.activeSwHandlers (0xC1).empty ()) {
      problem ("a handler is registered after a failed entry");
    }
    if (!p.liveEvents ().empty ()) {
      problem (std::to_string (p.liveEvents ().size ()) + " events left open after a failed entry");
    }
  }
  return problems;
}

std::string
describe (const std::vector<CallId> &faults)
{
  std::string s;
  for (const CallId &c : faults) {
    s += (s.empty () ? "" : " + ") + ("#" + std::to_string (c.seq) + " " + c.name + " (" + c.firstArg + ")");
  }
  return s;
}

class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite ()
  {
    bool failed = false;
    calls_ = recordBoot (scenario (), &legacyChanged_, &failed);
    EXPECT_FALSE (failed) << "the default boot fails";
  }
  static const sim::scenario::Scenario &scenario ()
  {
    static const sim::scenario::Scenario s = sim::scenario::defaultScenario ();
    return s;
  }
  static std::vector<CallId> calls_;
  static std::vector<uint8_t> legacyChanged_;
  // A generous bound: ten times the calls of the whole successful boot.
  uint64_t stepBound () const { return 10 * (calls_.size () + 50); }
};
std::vector<CallId> FaultInjection::calls_;
std::vector<uint8_t> FaultInjection::legacyChanged_;

TEST_F (FaultInjection, EveryCallOfTheDefaultBootFailingAlone)
{
  ASSERT_GT (calls_.size (), 40u) << "the default boot made too few calls to be the whole start-up";
  auto start = std::chrono::steady_clock::now ();
  size_t survived = 0, fatalCount = 0;
  for (const CallId &c : calls_) {
    std::vector<std::string> problems = runWithFaults (scenario (), false, { c }, legacyChanged_, stepBound ());
    fatalCount += fatal (c);
    if (problems.empty ()) {
      survived++;
    } else {
      ADD_FAILURE () << describe ({ c }) << ":\n  " << ::testing::PrintToString (problems);
    }
  }
  double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
  std::printf ("single faults over the default boot (%zu fatal by the driver's rules, %.1f s)\n", fatalCount, seconds);
  std::printf ("%zu scenarios: %zu survived\n", calls_.size (), survived);
  EXPECT_EQ (survived, calls_.size ());
}

TEST_F (FaultInjection, TwoCallsFailingAtOnceOverAFixedSample)
{
  std::mt19937_64 random (20261222);
  std::set<std::pair<size_t, size_t>> pairs;
  size_t n = calls_.size ();
  size_t want = std::min<size_t> (300, n * (n - 1) / 2);
  while (pairs.size () < want) {
    size_t a = random () % n, b = random () % n;
    if (a != b) {
      pairs.insert ({ std::min (a, b), std::max (a, b) });
    }
  }
  auto start = std::chrono::steady_clock::now ();
  size_t survived = 0;
  size_t secondNeverCame = 0;
  for (auto [a, b] : pairs) {
    // The earlier call fails first; the later one is then found in that run's log, where the first
    // failure may have moved it, and both fail in a fresh run.
    std::vector<CallId> firstLog;
    std::vector<std::string> problems = runWithFaults (scenario (), false, { calls_[a] }, legacyChanged_, stepBound (), &firstLog);
    std::vector<CallId> faults{ calls_[a] };
    if (const CallId *later = sameCall (calls_, calls_[b], firstLog)) {
      faults.push_back (*later);
      problems = runWithFaults (scenario (), false, faults, legacyChanged_, stepBound ());
    } else {
      secondNeverCame++;  // the first failure took away the path the second call was on
    }
    if (problems.empty ()) {
      survived++;
    } else {
      ADD_FAILURE () << describe (faults) << ":\n  " << ::testing::PrintToString (problems);
    }
  }
  double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
  std::printf ("two faults at once, a sample of pairs with a fixed seed (%zu where the first failure leaves the second call out, %.1f s)\n",
               secondNeverCame, seconds);
  std::printf ("%zu scenarios: %zu survived\n", pairs.size (), survived);
  EXPECT_EQ (survived, pairs.size ());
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
    std::vector<uint8_t> changed;
    bool baselineFailed = false;
    std::vector<CallId> calls = recordBoot (scenario, &changed, &baselineFailed);
    size_t here = 0;
    for (const CallId &c : calls) {
      std::vector<std::string> problems = runWithFaults (scenario, baselineFailed, { c }, changed, 10 * (calls.size () + 50));
      here += problems.empty ();
      if (!problems.empty ()) {
        ADD_FAILURE () << file.filename () << ": " << describe ({ c }) << ":\n  " << ::testing::PrintToString (problems);
      }
    }
    std::printf ("  %s: %zu calls%s, %zu survived\n", file.filename ().c_str (), calls.size (), baselineFailed ? " (its boot fails)" : "", here);
    total += calls.size ();
    survived += here;
  }
  std::printf ("%zu scenarios: %zu survived\n", total, survived);
  EXPECT_EQ (survived, total);
}

}  // namespace
