#include "survival.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/text.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/core/events.h"
#include "sim/core/names.h"
#include "support/hook_file.h"
#include "support/platform_faults.h"

namespace robust {

namespace {

// The first argument when it is a GUID or a variable name, else empty: never a pointer, whose value
// differs from run to run.
std::string
stableArg (const sim::CallRecord &r)
{
  if (r.args.empty () || r.args[0].isNull () || (r.args[0].kind != sim::Arg::Kind::Guid && r.args[0].kind != sim::Arg::Kind::Name)) {
    return "";
  }
  return r.args[0].text ();
}

}  // namespace

std::vector<CallId>
callsOf (const sim::Platform &p, uint64_t after)
{
  std::map<std::string, uint64_t> counts;
  std::vector<CallId> calls;
  for (const sim::CallRecord &r : p.log ().calls ()) {
    if (r.isNote () || r.seq <= after) {
      continue;
    }
    std::string name (r.name);
    uint64_t site = p.image ().contains (r.returnAddress) ? r.returnAddress - p.image ().base () : 0;
    calls.push_back ({ name, ++counts[name], stableArg (r), site, r.seq });
  }
  return calls;
}

const CallId *
sameCall (const std::vector<CallId> &recorded, const CallId &target, const std::vector<CallId> &log)
{
  // Two lookups of one GUID from different places of the image are different calls.
  auto same = [] (const CallId &a, const CallId &b) { return a.name == b.name && a.firstArg == b.firstArg && a.site == b.site; };
  uint64_t occurrence = 0;
  for (const CallId &c : recorded) {
    occurrence += same (c, target);
    if (&c == &target) {
      break;
    }
  }
  for (const CallId &c : log) {
    if (same (c, target) && --occurrence == 0) {
      return &c;
    }
  }
  return nullptr;
}

std::string
describe (const std::vector<CallId> &calls)
{
  std::string s;
  for (const CallId &c : calls) {
    s += (s.empty () ? "" : " + ") + ("#" + std::to_string (c.seq) + " " + c.name + " (" + c.firstArg + ")");
  }
  return s;
}

Baseline
recordBoot (const sim::scenario::Scenario &scenario)
{
  Baseline base;
  base.legacy = legacyReference (scenario, simtest::hookFileContents (volumeBytes ()));
  Booted b = bootScenario (scenario);
  EXPECT_TRUE (b.boot.ok ()) << b.boot.run.message;
  base.failed = EFI_ERROR (b.boot.status);
  base.calls = callsOf (*b.platform, b.callsBeforeBoot);
  return base;
}

// - the first SmmBase2 lookup and GetSmstLocation bind gSmst; without it nothing can be registered;
// - every step of the hook installation up to its initialisation call returns its failure (an
//   unlock failure alone goes on, but the 16-bit BIOS allocates only in an unlocked region);
// - the dispatch and CPU protocol lookups and the registration return theirs.
// Everything else (PCD, HOB, debug level, checkpoint list, flash map, variables, messages, frees,
// Lock) is reported at most and start-up goes on.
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

std::vector<std::string>
survivalProblems (Booted &b, const Expectation &expect, const Baseline &baseline)
{
  sim::Platform &p = *b.platform;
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
  bool failed = EFI_ERROR (b.boot.status);
  if (failed != expect.error) {
    problem ("entry status " + sim::statusName (b.boot.status) + ", expected " + (expect.error ? "an error" : "success"));
  }

  // Pools: after success the SMRAM range table and the checkpoint list head; after a failure only
  // the head. A buffer whose free the fault plan refused is the pool's.
  for (const sim::Allocation &a : p.memory ().liveAllocations ()) {
    if (a.owner != "image") {
      continue;
    }
    const sim::CallRecord *made = nullptr, *prior = nullptr;
    for (const sim::CallRecord &r : p.log ().calls ()) {
      if (r.seq + 1 == a.seq && !r.isNote ()) prior = &r;
      if (r.seq == a.seq) made = &r;
    }
    bool rangeTable = prior && prior->service == sim::Service::SmmAccess2GetCapabilities;
    bool checkpointHead = prior && !prior->args.empty () && prior->args[0].is (gCheckpointListGuid);
    bool refused = false;
    for (const sim::CallRecord &r : p.log ().calls ()) {
      bool free = r.service == sim::Service::SmstSmmFreePool || r.service == sim::Service::BsFreePool;
      refused = refused || (r.injected && free && !r.args.empty () && r.args[0].value == a.address);
    }
    if (refused) {
      continue;
    }
    if (!(checkpointHead || (rangeTable && !failed))) {
      char text[160];
      std::snprintf (text, sizeof text, "%llu bytes left in the %s pool by call #%llu (%s)", (unsigned long long)a.size,
                     a.pool == sim::PoolId::Smram ? "SMRAM" : "boot-services", (unsigned long long)a.seq,
                     made ? std::string (made->name).c_str () : "?");
      problem (text);
    }
  }
  p.memory ().checkPools ();
  for (const sim::Fault &f : p.log ().faults ()) {
    // After a failed unlock the driver goes on, and the 16-bit BIOS cannot keep its records in a locked region.
    if (expect.unlockMayFail && f.kind == sim::FaultKind::Misuse && f.message.find ("LegacyBios->FarCall86") != std::string::npos &&
        f.message.find ("write to locked legacy region") != std::string::npos) {
      simtest::ExpectPlatformFaults ({ f.kind });
      continue;
    }
    problem ("platform fault " + std::string (sim::faultKindName (f.kind)) + ": " + f.message);
  }

  // The legacy region: locked again whenever it was unlocked, nothing written outside what a good boot writes.
  bool unlocked = false;
  for (const sim::CallRecord *r : p.log ().callsNamed ("LegacyRegion2->UnLock")) {
    unlocked = unlocked || !r->injected;
  }
  if (b.legacy) {
    if (unlocked && !b.regionLockedAfter) {
      problem ("the legacy region was left unlocked");
    }
    const LegacyReference *ref = expect.legacy ? &*expect.legacy : &baseline.legacy;
    if (b.legacyBefore != ref->before) {
      problem ("the legacy block before the boot is not the scenario's");
    } else if (!failed) {
      if (std::string text = legacyBlockProblem (*ref, b.legacyAfter); !text.empty ()) {
        problem (text);
      }
    } else {
      // A failed entry may have left part of a good boot's work: the BIOS's allocation, the image in
      // its room, its initialisation, some parameter bytes. Nothing else.
      const size_t changed = b.legacyAfter == b.legacyBefore ? 0 : b.legacyAfter.size ();
      for (size_t i = 0; i < changed; i++) {
        const uint32_t at = sim::kLegacyRegionStart + (uint32_t)i;
        bool room = ref->hookAddress && at >= *ref->hookAddress && at < *ref->hookAddress + ref->hookSize;
        if (b.legacyAfter[i] != b.legacyBefore[i] && b.legacyAfter[i] != ref->after[i] && !room) {
          problem (sim::formatText ("legacy byte 0x%X written outside what a good boot writes", at));
          break;
        }
      }
    }
  }

  if (!failed && !(expect.handlerMayBeMissing && p.smmCpus ().activeSwHandlers (0xC1).empty ())) {
    // What start-up left resident still serves: CPU 0 set to AL = 0xC1 and BX = 0x00B2.
    p.smmCpus ().setNumberOfCpus (1);
    p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2).readStatus = EFI_SUCCESS;
    sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
    if (smi.calls.size () != 1 || !smi.calls[0].run.returned () || smi.calls[0].status != EFI_SUCCESS) {
      problem ("SMI 0xC1 after the boot: " + (smi.calls.empty ()             ? std::string ("no handler")
                                              : smi.calls[0].run.returned () ? sim::statusName (smi.calls[0].status)
                                                                             : smi.calls[0].run.message));
    }
  }
  if (failed) {
    if (!p.smmCpus ().activeSwHandlers (0xC1).empty ()) {
      problem ("a handler is registered after a failed entry");
    }
    if (!p.events ().live ().empty ()) {
      problem (std::to_string (p.events ().live ().size ()) + " events left open after a failed entry");
    }
  }
  return problems;
}

std::vector<std::vector<std::string>>
runInWorkers (size_t count, const std::function<std::vector<std::string> (size_t)> &job)
{
  std::vector<std::vector<std::string>> results (count);
  std::vector<bool> reported (count);
  size_t workers = std::max<size_t> (1, std::min<size_t> ({ (size_t)std::thread::hardware_concurrency (), count, 32 }));
  std::fflush (stdout);
  std::fflush (stderr);
  std::vector<std::pair<pid_t, FILE *>> running;
  for (size_t w = 0; w < workers; w++) {
    FILE *out = std::tmpfile ();
    pid_t pid = fork ();
    if (pid == 0) {
      // Each job as: index, number of problems, then each problem's length and text.
      for (size_t i = w; i < count; i += workers) {
        std::vector<std::string> problems = job (i);
        uint64_t header[2] = { i, problems.size () };
        std::fwrite (header, sizeof header, 1, out);
        for (const std::string &text : problems) {
          uint64_t n = text.size ();
          std::fwrite (&n, sizeof n, 1, out);
          std::fwrite (text.data (), 1, n, out);
        }
      }
      std::fflush (out);
      _exit (0);
    }
    running.push_back ({ pid, out });
  }
  for (auto [pid, out] : running) {
    int status = 0;
    waitpid (pid, &status, 0);
    std::rewind (out);
    uint64_t header[2];
    while (std::fread (header, sizeof header, 1, out) == 1 && header[0] < count) {
      for (uint64_t k = 0; k < header[1]; k++) {
        uint64_t n = 0;
        if (std::fread (&n, sizeof n, 1, out) != 1) {
          break;
        }
        std::string text (n, '\0');
        n = std::fread (text.data (), 1, n, out);
        results[header[0]].push_back (text);
      }
      reported[header[0]] = true;
    }
    std::fclose (out);
    if (!WIFEXITED (status) || WEXITSTATUS (status) != 0) {
      std::fprintf (stderr, "sweep worker %d ended with status 0x%x\n", (int)pid, status);
    }
  }
  for (size_t i = 0; i < count; i++) {
    if (!reported[i]) {
      results[i].push_back ("its worker died before reporting it");
    }
  }
  return results;
}

void
printClosingLine (size_t total, const char *what, size_t survived)
{
  std::printf ("%zu %s: %zu survived\n", total, what, survived);
}

}  // namespace robust
