// Faults in what services answer, over every call of every scenario's boot: success with a null
// interface or output, a warning with and without the work done, outputs that lie (sizes, file type
// and attributes, the BIOS's registers), outputs left unwritten; then the same at SMI time for the
// handler's calls; and every call failing with junk left in its outputs. Each run is a fresh platform and a fresh image load, and must survive everything
// the status sweep checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/smm_cpu.h"
#include "sim/robustness/output_faults.h"
#include "sim/core/names.h"
#include "support/hook_file.h"
#include "survival.h"

namespace {

using robust::Baseline;
using robust::CallId;

constexpr EFI_STATUS kWarning = EFI_WARN_WRITE_FAILURE;

// One way a call can answer wrong, and what the driver must then do.
struct Kind {
  const char *name;
  sim::OutputFault fault;  // seq filled in per call
  bool fatal = false;      // the entry must fail
  bool unlockMayFail = false;
  bool handlerMayBeMissing = false;
  size_t contentsGrowth = 0;  // the hook file's contents handed this many zero bytes longer
};

// ReadFile's larger size: a buffer that much larger, zeros past the file's contents.
constexpr size_t kHookContentsGrowth = 0x10;

sim::OutputFault
answer (EFI_STATUS status, bool runBody, std::function<void (const sim::CallRecord &)> rewrite = {})
{
  sim::OutputFault f;
  f.status = status;
  f.runBody = runBody;
  f.rewrite = std::move (rewrite);
  return f;
}

sim::OutputFault
rewriteOnly (std::function<void (const sim::CallRecord &)> rewrite)
{
  sim::OutputFault f;
  f.replaceStatus = false;
  f.rewrite = std::move (rewrite);
  return f;
}

// FarCall86's answer in its register set: AX, DS, BX.
std::function<void (const sim::CallRecord &)>
registers (uint16_t ax, uint16_t ds, uint16_t bx)
{
  return [=] (const sim::CallRecord &r) {
    auto *regs = (EFI_IA32_REGISTER_SET *)(uintptr_t)sim::pointerArgument (r, 3);
    regs->X.AX = ax;
    regs->X.DS = ds;
    regs->X.BX = bx;
  };
}

// The kinds that apply to a call of the recorded boot. `p` is the platform the fault goes into.
std::vector<Kind>
kindsFor (const CallId &c, sim::Platform &p)
{
  const bool fatal = robust::fatal (c);
  const std::string &n = c.name;
  std::vector<Kind> k;
  auto warnings = [&] (bool fatalWithoutWork) {
    k.push_back ({ "warning, work done", answer (kWarning, true) });
    k.push_back ({ "warning, work not done", answer (kWarning, false), fatalWithoutWork });
  };
  // Every call that answers through its arguments can fail and leave junk there; the driver must
  // take nothing from them (a failed FarCall86 answers TRUE).
  sim::Service service = sim::serviceNamed (n);
  if (sim::hasOutputs (service)) {
    k.push_back ({ "error, junk in outputs", sim::junkOnError (service, EFI_DEVICE_ERROR), fatal });
  }
  if (n == "gBS->LocateProtocol" || n == "gBS->HandleProtocol" || n == "gSmst->SmmLocateProtocol") {
    k.push_back ({ "success, null interface", answer (EFI_SUCCESS, true, sim::storePointer (2, 0)), fatal });
    warnings (fatal);  // without the work the interface stays null
  } else if (n == "gSmst->SmmAllocatePool" || n == "gBS->AllocatePool") {
    k.push_back ({ "success, null buffer", answer (EFI_SUCCESS, true, sim::dropBuffer (p, 2)) });
    warnings (false);
  } else if (n == "gSmst->SmmFreePool" || n == "gBS->FreePool") {
    warnings (false);  // a free that did nothing leaves the pool's buffer, not the driver's
  } else if (n == "Fv2->ReadFile") {
    k.push_back ({ "success, null buffer", answer (EFI_SUCCESS, true, sim::dropBuffer (p, 2)), true });
    warnings (true);
    // A larger size comes with a buffer that large: the lie is in the contents, which are placed whole
    // (the legacy block is judged against a reference for those contents).
    k.push_back ({ "size larger than the data", rewriteOnly (sim::resizeBuffer (p, 2, 3, [] (uint64_t s) { return s + kHookContentsGrowth; })),
                   false, false, false, kHookContentsGrowth });
    k.push_back ({ "size smaller than the data", rewriteOnly (sim::adjustWord (3, 8, [] (uint64_t s) { return s - 0x40; })), true });
    k.push_back ({ "size zero", rewriteOnly (sim::storeSize (3, 0)), true });
    k.push_back ({ "size huge", rewriteOnly (sim::storeSize (3, 0x7FFFFFFFFFFFFFF0ULL)), true });
    k.push_back ({ "file type that does not match", rewriteOnly (sim::adjustWord (4, 1, [] (uint64_t) { return 0x01; })) });
    k.push_back ({ "attributes that do not match", rewriteOnly (sim::adjustWord (5, 4, [] (uint64_t) { return 0xFFFFFFFF; })) });
  } else if (n == "SmmVariable->SmmGetVariable" || n == "gRT->GetVariable") {
    warnings (false);
    k.push_back ({ "size larger than the data", rewriteOnly (sim::adjustWord (3, 8, [] (uint64_t s) { return s + 16; })) });
    k.push_back ({ "size smaller than the data", rewriteOnly (sim::adjustWord (3, 8, [] (uint64_t s) { return s / 2; })) });
    k.push_back ({ "size zero", rewriteOnly (sim::storeSize (3, 0)) });
    k.push_back ({ "size huge", rewriteOnly (sim::storeSize (3, 0x7FFFFFFFFFFFFFF0ULL)) });
  } else if (n == "gSmst->SmmInstallProtocolInterface" || n == "gBS->InstallProtocolInterface") {
    warnings (false);
    k.push_back ({ "success, null handle", answer (EFI_SUCCESS, true, sim::storePointer (0, 0)) });
  } else if (n == "gSmst->SmmRegisterProtocolNotify") {
    warnings (false);
    k.push_back ({ "success, null registration", answer (EFI_SUCCESS, true, sim::storePointer (2, 0)) });
  } else if (n == "SmmAccess2->GetCapabilities") {
    warnings (false);
    k.push_back ({ "size not a multiple of 32", rewriteOnly (sim::adjustWord (0, 8, [] (uint64_t s) { return s + 5; })) });
    k.push_back ({ "size larger than the data", rewriteOnly (sim::adjustWord (0, 8, [] (uint64_t s) { return s + 32; })) });
    k.push_back ({ "size smaller than the data", rewriteOnly (sim::adjustWord (0, 8, [] (uint64_t s) { return s / 2; })) });
    k.push_back ({ "size huge", rewriteOnly (sim::storeSize (0, 1ULL << 62)) });
  } else if (n == "LegacyBios->FarCall86") {
    // The allocation: a FALSE answer whose registers name no room the image fits in. The
    // initialisation: registers the driver does not read.
    bool allocation = c.nth == 1;
    k.push_back ({ "FALSE with random AX, DS, BX", rewriteOnly (registers (0x8A3C, 0x51F7, 0x9E04)), allocation });
    k.push_back ({ "FALSE, AX 0, room below the region", rewriteOnly (registers (0, 0xD000, 0xFF80)), allocation });
    k.push_back ({ "FALSE, AX 0, room past 1 MiB", rewriteOnly (registers (0, 0xF000, 0xFFF0)), allocation });
  } else if (n == "LegacyRegion2->UnLock") {
    // Without the work the region stays locked and the BIOS cannot allocate.
    k.push_back ({ "warning, work done", answer (kWarning, true) });
    k.push_back ({ "warning, work not done", answer (kWarning, false), true, true });
  } else if (n == "LegacyRegion2->Lock") {
    // A Lock that says it locked but did not cannot be told from one that did; only its warning is swept.
    k.push_back ({ "warning, work done", answer (kWarning, true) });
  } else if (n == "SmmBase2->InSmm") {
    k.push_back ({ "success, output unwritten", answer (EFI_SUCCESS, false) });
    k.push_back ({ "warning, work done", answer (kWarning, true) });
  } else if (n == "SmmBase2->GetSmstLocation") {
    k.push_back ({ "success, null table", answer (EFI_SUCCESS, true, sim::storePointer (0, 0)), fatal });
    k.push_back ({ "success, output unwritten", answer (EFI_SUCCESS, false), fatal });
    k.push_back ({ "warning, work done", answer (kWarning, true) });
  } else if (n == "SwDispatch2->Register") {
    k.push_back ({ "warning, work done", answer (kWarning, true) });
    // Success in all but the work: the driver cannot know that no handler is there.
    k.push_back ({ "warning, work not done", answer (kWarning, false), false, false, true });
    k.push_back ({ "success, null dispatch handle", answer (EFI_SUCCESS, true, sim::storePointer (2, 0)) });
  } else if (n == "SmmPcd->Get64" || n == "Pcd->Get64") {
    // A value, not a status: its faults are the status sweep's (a PCD that reads 0).
  } else {
    warnings (fatal);
  }
  return k;
}

std::vector<std::string>
runKind (const sim::scenario::Scenario &scenario, const Baseline &base, const CallId &c, const Kind &kind)
{
  robust::Expectation expect;
  if (kind.contentsGrowth != 0) {
    std::vector<uint8_t> handed = simtest::hookFileContents (robust::volumeBytes ());
    handed.resize (handed.size () + kind.contentsGrowth, 0);
    expect.legacy = robust::legacyReference (scenario, handed);
  }
  robust::Booted b = robust::bootScenario (
      scenario,
      [&] (sim::Platform &p) {
        std::vector<Kind> kinds = kindsFor (c, p);  // rebuilt on this platform (rewrites may name it)
        for (Kind &k : kinds) {
          if (std::string (k.name) == kind.name) {
            k.fault.seq = c.seq;
            sim::armOutputFault (p, k.fault);
          }
        }
      },
      [&] (sim::PlatformOptions &o) { o.stepBound = base.stepBound (); });
  const sim::CallRecord *hit = sim::callWithSequence (*b.platform, c.seq);
  if (hit == nullptr || std::string (hit->name) != c.name) {
    return { "the fault hit another call: " + (hit ? std::string (hit->name) : std::string ("none")) };
  }
  expect.error = base.failed || kind.fatal;
  expect.unlockMayFail = kind.unlockMayFail;
  expect.handlerMayBeMissing = kind.handlerMayBeMissing;
  return robust::survivalProblems (b, expect, base);
}

struct Case {
  std::string scenario;
  const sim::scenario::Scenario *loaded;
  const Baseline *base;
  CallId call;
  Kind kind;
};

// At SMI time, after a successful boot, on the scenario's own CPUs: each save-state read of the
// handler answering an error, success with its buffer unwritten, or a warning with and without its
// work; and NumberOfCpus far larger than the CPUs there are. What the handler must answer follows
// from the save states: the first CPU whose reads both gave its values and that holds AL = 0xC1 and
// BX = 0x00B2 is found, a CPU whose read gave nothing is not.
struct SmiKind {
  const char *name;
  sim::OutputFault fault;
  bool readGivesValue;  // the faulted read still delivers the register
};

std::vector<SmiKind>
smiKinds ()
{
  return {
    { "error, buffer unwritten", answer (EFI_DEVICE_ERROR, false), false },
    { "success, buffer unwritten", answer (EFI_SUCCESS, false), false },
    { "warning, work done", answer (kWarning, true), true },
    { "warning, work not done", answer (kWarning, false), false },
    { "error, junk in buffer", sim::junkOnError (sim::Service::SmmCpuReadSaveState, EFI_DEVICE_ERROR), false },
  };
}

struct SmiCase {
  size_t scenario;
  uint64_t readOffset;  // the faulted ReadSaveState as an offset from the call count before the SMI; 0: none
  uint64_t faultedCpu;
  SmiKind kind;
  uint64_t numberOfCpus;  // 0: the scenario's
};

// What the handler must answer on this platform when `faultedCpu`'s read gives nothing.
EFI_STATUS
expectedHandlerStatus (sim::Platform &p, uint64_t cpus, std::optional<uint64_t> faultedCpu)
{
  const size_t known = p.options ().cpus.size ();
  for (uint64_t cpu = 0; cpu < cpus && cpu < known; cpu++) {
    const sim::CpuSaveState &s = p.smmCpus ().saveState (cpu);
    bool readable = s.readStatus == EFI_SUCCESS && s.unreadable.empty () && faultedCpu != cpu;
    if (readable && (uint8_t)s.get (EFI_SMM_SAVE_STATE_REGISTER_RAX) == 0xC1 && (uint16_t)s.get (EFI_SMM_SAVE_STATE_REGISTER_RBX) == 0xB2) {
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::vector<std::string>
runSmiCase (const sim::scenario::Scenario &scenario, const SmiCase &c)
{
  robust::Booted b = robust::bootScenario (scenario);
  sim::Platform &p = *b.platform;
  if (!b.boot.ok () || b.boot.status != EFI_SUCCESS || p.smmCpus ().activeSwHandlers (0xC1).empty ()) {
    return { "the boot did not leave a handler" };
  }
  if (c.numberOfCpus != 0) {
    p.smmCpus ().setNumberOfCpus (c.numberOfCpus);
  }
  std::optional<uint64_t> lost;
  if (c.readOffset != 0) {
    sim::OutputFault f = c.kind.fault;
    f.seq = p.log ().callCount () + c.readOffset;
    sim::armOutputFault (p, f);
    if (!c.kind.readGivesValue) {
      lost = c.faultedCpu;
    }
  }
  EFI_STATUS expected = expectedHandlerStatus (p, p.smmCpus ().numberOfCpus (), lost);
  sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
  std::vector<std::string> problems;
  if (smi.calls.size () != 1 || !smi.calls[0].run.returned ()) {
    problems.push_back ("the handler did not return: " + (smi.calls.empty () ? std::string ("no handler") : smi.calls[0].run.message));
  } else if (smi.calls[0].status != expected) {
    problems.push_back ("handler status " + sim::statusName (smi.calls[0].status) + ", expected " + sim::statusName (expected));
  }
  p.memory ().checkPools ();
  for (const sim::Fault &f : p.log ().faults ()) {
    problems.push_back ("platform fault " + std::string (sim::faultKindName (f.kind)) + ": " + f.message);
  }
  return problems;
}

// The handler's reads in one SMI on the scenario's platform: offset from the call count before the
// SMI, and the CPU each reads.
std::vector<std::pair<uint64_t, uint64_t>>
recordSmiReads (const sim::scenario::Scenario &scenario)
{
  robust::Booted b = robust::bootScenario (scenario);
  sim::Platform &p = *b.platform;
  uint64_t before = p.log ().callCount ();
  p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  for (const sim::CallRecord *r : p.log ().callsNamed ("SmmCpu->ReadSaveState")) {
    if (r->seq > before) {
      reads.push_back ({ r->seq - before, r->args[2].value });
    }
  }
  return reads;
}

TEST (OutputFaults, EveryCallOfEveryScenarioAnsweringWrong)
{
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator (TARVELO_SOURCE_DIR "/scenarios")) {
    if (entry.path ().extension () == ".toml") {
      files.push_back (entry.path ());
    }
  }
  std::sort (files.begin (), files.end ());
  ASSERT_FALSE (files.empty ());
  auto start = std::chrono::steady_clock::now ();

  std::vector<sim::scenario::Scenario> scenarios;
  std::vector<Baseline> bases;
  for (const std::filesystem::path &file : files) {
    scenarios.push_back (sim::scenario::load (file.string ()));
  }
  for (const sim::scenario::Scenario &s : scenarios) {
    bases.push_back (robust::recordBoot (s));
  }
  // Every (scenario, call, kind); the kinds' names are platform-independent, so a stand-in platform
  // lists them.
  std::vector<Case> cases;
  {
    sim::Platform lister;
    for (size_t i = 0; i < files.size (); i++) {
      for (const CallId &c : bases[i].calls) {
        for (Kind &k : kindsFor (c, lister)) {
          cases.push_back ({ files[i].filename ().string (), &scenarios[i], &bases[i], c, k });
        }
      }
    }
  }
  std::vector<SmiCase> smiCases;
  for (size_t i = 0; i < files.size (); i++) {
    if (bases[i].failed) {
      continue;
    }
    for (auto [offset, cpu] : recordSmiReads (scenarios[i])) {
      for (const SmiKind &k : smiKinds ()) {
        smiCases.push_back ({ i, offset, cpu, k, 0 });
      }
    }
    smiCases.push_back ({ i, 0, 0, { "NumberOfCpus 4096", {}, true }, 4096 });
  }

  std::vector<std::vector<std::string>> results = robust::runInWorkers (cases.size () + smiCases.size (), [&] (size_t i) {
    if (i < cases.size ()) {
      return runKind (*cases[i].loaded, *cases[i].base, cases[i].call, cases[i].kind);
    }
    const SmiCase &c = smiCases[i - cases.size ()];
    return runSmiCase (scenarios[c.scenario], c);
  });

  // By kind and service, for docs/robustness.md.
  std::map<std::string, std::map<std::string, size_t>> table;
  size_t survived = 0;
  for (size_t i = 0; i < results.size (); i++) {
    std::string what;
    if (i < cases.size ()) {
      table[cases[i].kind.name][cases[i].call.name]++;
      what = cases[i].scenario + ": " + robust::describe ({ cases[i].call }) + ", " + cases[i].kind.name;
    } else {
      const SmiCase &c = smiCases[i - cases.size ()];
      table[std::string ("at SMI time: ") + c.kind.name][c.numberOfCpus ? "gSmst->NumberOfCpus" : "SmmCpu->ReadSaveState"]++;
      what = files[c.scenario].filename ().string () + ": SMI 0xC1, " + (c.readOffset ? "read of CPU " + std::to_string (c.faultedCpu) + " " : "") + c.kind.name;
    }
    if (results[i].empty ()) {
      survived++;
    } else {
      ADD_FAILURE () << what << ":\n  " << ::testing::PrintToString (results[i]);
    }
  }
  double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
  std::printf ("output faults over %zu scenarios' boots and their SMIs, by kind and service (%.1f s):\n", files.size (), seconds);
  for (const auto &[kind, services] : table) {
    std::string line;
    for (const auto &[service, count] : services) {
      line += (line.empty () ? "" : ", ") + service + " " + std::to_string (count);
    }
    std::printf ("  %s: %s\n", kind.c_str (), line.c_str ());
  }
  robust::printClosingLine (results.size (), "output faults", survived);
  EXPECT_EQ (survived, results.size ());
  EXPECT_GE (results.size (), 1000u) << "the sweep lost its calls or kinds";
}

}  // namespace
