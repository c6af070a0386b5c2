// The memory audit of the real image, run in the emulated engine: during every SMI nothing outside
// SMRAM is read or written and nothing outside SMRAM is called, over every scenario and over a table
// of saved registers in the style of SMM pointer checkers; at boot every object outside SMRAM the image
// touches is on an allow-list that says why; outside bytes read twice in one phase are listed; and no
// uninitialised SMRAM (the audit's poison) goes to a service or outside SMRAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/image_map.h"
#include "sim/core/memory.h"
#include "sim/core/smm_cpu.h"
#include "sim/diagnostics/status_code.h"
#include "sim/engine/memory_audit.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/runner.h"

namespace {

using sim::scenario::RunOptions;

const std::string kScenarios = std::string (TARVELO_SOURCE_DIR) + "/scenarios/";

// A scenario run in the emulated engine with the audit watching from before the boot.
struct AuditedRun {
  std::unique_ptr<sim::scenario::Runner> runner;
  sim::MemoryAudit *audit = nullptr;
  sim::scenario::RunReport report;

  explicit AuditedRun (const std::string &path)
  {
    RunOptions options;
    options.audit = true;
    runner = std::make_unique<sim::scenario::Runner> (sim::scenario::load (path), options);
    report = runner->run ();
    audit = runner->audit ();
  }
  sim::Platform &platform () { return *runner->platform (); }
};

// Why the image may touch an object outside SMRAM while it starts, or "" when it may not. Writes are
// allowed only to the hook's window in the legacy region and to boot buffers the image allocated.
std::string
allowedAtBoot (sim::Platform &p, const sim::AuditEntry &e)
{
  const std::string &r = e.region;
  auto startsWith = [&] (const char *prefix) { return r.rfind (prefix, 0) == 0; };
  if (r == "E0000h-FFFFFh") {
    // Writes only within the hook's window: the image's bytes, the parameter bytes among them, and
    // the check that the copy landed (in each page the image covers, a byte changed and put back).
    static const uint64_t hookSize = sim::readFile (sim::defaultHookImagePath ()).size ();
    static const uint64_t probes = 2 * ((hookSize + sim::kLegacyPageSize - 1) / sim::kLegacyPageSize + 1);
    if (e.bytesWritten != 0 && (e.highestWrite - e.lowestWrite > hookSize || e.bytesWritten > hookSize + 4 + probes)) {
      return "";
    }
    return "the legacy region: the Compatibility16 table search, then the hook image, the check that it landed and its parameter bytes "
           "between UnLock and Lock";
  }
  if (startsWith ("boot buffer #")) {
    uint64_t seq = std::stoull (r.substr (13));
    const sim::CallRecord *by = nullptr;
    for (const sim::CallRecord &c : p.log ().calls ()) {
      if (c.seq == seq) {
        by = &c;
      }
    }
    bool imageAllocated = by != nullptr && by->name == "gBS->AllocatePool";
    if (e.bytesWritten != 0 && !imageAllocated) {
      return "";
    }
    return imageAllocated ? "a boot-services buffer the image allocated" : "a buffer a boot service handed to the image (the flash map, the hook file read from the volume)";
  }
  if (e.bytesWritten != 0) {
    return "";
  }
  if (r == "system table" || r == "boot services table" || r == "runtime services table" || r == "system configuration table") {
    return "a UEFI table, read while boot services exist";
  }
  if (r == "loaded image protocol" || startsWith ("SMM base protocol") || startsWith ("SMM access protocol") ||
      (startsWith ("protocol ") && r.find ("(boot database)") != std::string::npos)) {
    return "a boot-time protocol the image located during its start-up";
  }
  return "";
}

std::vector<std::string>
scenarioFiles ()
{
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator (kScenarios)) {
    if (entry.path ().extension () == ".toml") {
      files.push_back (entry.path ().filename ().string ());
    }
  }
  std::sort (files.begin (), files.end ());
  return files;
}

std::string
testName (const testing::TestParamInfo<std::string> &info)
{
  std::string name = info.param.substr (0, info.param.size () - 5);
  std::replace (name.begin (), name.end (), '-', '_');
  return name;
}

// What an SMI touched outside SMRAM (bytes read and written, calls that are not SMM services).
uint64_t
outsideDuringSmis (const sim::MemoryAudit &audit, size_t *smis)
{
  uint64_t outside = 0;
  for (const sim::PhaseSummary &s : audit.phases ()) {
    if (s.smi) {
      ++*smis;
      outside += s.outsideRead + s.outsideWritten + s.callsOut;
    }
  }
  return outside;
}

class AuditedScenario : public testing::TestWithParam<std::string> {};

TEST_P (AuditedScenario, OutsideSmramOnlyAllowListedTouched)
{
  AuditedRun run (kScenarios + GetParam ());
  ASSERT_TRUE (run.report.boot.loaded);
  ASSERT_FALSE (run.audit->phases ().empty ());
  for (const sim::AuditEntry &e : run.audit->entries ()) {
    EXPECT_NE (e.region, "SMRAM (free pool memory)") << e.phase << " at " << e.firstFunction;
    if (e.insideSmram || e.phase.rfind ("SMI", 0) == 0) {
      continue;
    }
    EXPECT_FALSE (allowedAtBoot (run.platform (), e).empty ())
        << e.phase << ": " << e.region << " read " << e.bytesRead << " written " << e.bytesWritten << " first at " << e.firstFunction;
  }
  size_t smis = 0;
  EXPECT_EQ (outsideDuringSmis (*run.audit, &smis), 0u) << smis << " SMIs";
}

// Outside bytes read twice in one phase happen only at start-up, where nothing else runs between
// the reads, and only in objects the allow-list names; an SMI reads no outside byte at all.
TEST_P (AuditedScenario, DoubleFetchesAllowListedAtStartUp)
{
  AuditedRun run (kScenarios + GetParam ());
  for (const sim::DoubleFetch &d : run.audit->doubleFetches ()) {
    EXPECT_NE (d.phase.rfind ("SMI", 0), 0u) << d.region;
    sim::AuditEntry probe;
    probe.region = d.region;
    EXPECT_FALSE (allowedAtBoot (run.platform (), probe).empty ()) << d.phase << ": " << d.region;
  }
}

// The shipped image leaves no uninitialised SMRAM in what it hands to services or writes outside
// SMRAM, in any phase of any scenario (the poison net's false positives would show here).
TEST_P (AuditedScenario, NoUninitialisedSmramLeavesSmram)
{
  AuditedRun run (kScenarios + GetParam ());
  ASSERT_TRUE (run.report.boot.loaded);
  for (const sim::PoisonFinding &f : run.audit->poisonFindings ()) {
    ADD_FAILURE () << f.text ();
  }
  EXPECT_EQ (run.report.auditFindings, 0u);
}

INSTANTIATE_TEST_SUITE_P (, AuditedScenario, testing::ValuesIn (scenarioFiles ()), testName);

// The SMI handler over saved registers an SMM pointer checker would try: every general register of
// the save state (RAX to R15) and RIP, of every CPU, holding 0, the SMRAM base, a value inside SMRAM,
// its last byte, E0000h, the hook's address, 2^32 - 1 and 2^64 - 1, one register at a time and all at
// once, with 1, 2 and 8 CPUs, the match on the first, a middle or no CPU, raised on the first and the
// last CPU. 1024 CPUs get the all-at-once rows only: every register of every CPU holds the value there,
// and a row costs a thousand reads.
TEST (SmiAudit, NoAccessOutsideSmramOverTheRegisterTable)
{
  AuditedRun run (kScenarios + "default.toml");
  ASSERT_EQ (run.report.boot.status, EFI_SUCCESS);
  sim::Platform &p = run.platform ();
  const EFI_SMRAM_DESCRIPTOR &range = p.memory ().smramMap ()[0];
  const uint64_t values[] = { 0, range.CpuStart, range.CpuStart + 0x1000, range.CpuStart + range.PhysicalSize - 1,
                              0xE0000, 0xE0003, 0xFFFFFFFFull, ~0ull };
  const EFI_SMM_SAVE_STATE_REGISTER registers[] = {
    EFI_SMM_SAVE_STATE_REGISTER_RAX,
    EFI_SMM_SAVE_STATE_REGISTER_RBX,
    EFI_SMM_SAVE_STATE_REGISTER_RCX,
    EFI_SMM_SAVE_STATE_REGISTER_RDX,
    EFI_SMM_SAVE_STATE_REGISTER_RSP,
    EFI_SMM_SAVE_STATE_REGISTER_RBP,
    EFI_SMM_SAVE_STATE_REGISTER_RSI,
    EFI_SMM_SAVE_STATE_REGISTER_RDI,
    EFI_SMM_SAVE_STATE_REGISTER_R8,
    EFI_SMM_SAVE_STATE_REGISTER_R9,
    EFI_SMM_SAVE_STATE_REGISTER_R10,
    EFI_SMM_SAVE_STATE_REGISTER_R11,
    EFI_SMM_SAVE_STATE_REGISTER_R12,
    EFI_SMM_SAVE_STATE_REGISTER_R13,
    EFI_SMM_SAVE_STATE_REGISTER_R14,
    EFI_SMM_SAVE_STATE_REGISTER_R15,
    EFI_SMM_SAVE_STATE_REGISTER_RIP,
  };
  constexpr size_t kAllAtOnce = std::size (registers);
  size_t before = 0;
  outsideDuringSmis (*run.audit, &before);
  size_t wrongResults = 0, rows = 0;
  for (uint64_t cpus : { 1u, 2u, 8u, 1024u }) {
    p.smmCpus ().setNumberOfCpus (cpus);
    for (int match : { 0, 1, 2 }) {  // first, middle, none
      const uint64_t matching = match == 0 ? 0 : match == 1 ? cpus / 2
                                                            : UINT64_MAX;
      for (uint64_t v : values) {
        for (size_t pattern = cpus > 8 ? kAllAtOnce : 0; pattern <= kAllAtOnce; pattern++) {
          for (uint64_t cpu = 0; cpu < cpus; cpu++) {
            sim::CpuSaveState &s = p.smmCpus ().saveState (cpu);
            for (size_t r = 0; r < std::size (registers); r++) {
              s.set (registers[r], pattern == kAllAtOnce || pattern == r ? v : 0);
            }
          }
          if (matching != UINT64_MAX) {
            sim::CpuSaveState &s = p.smmCpus ().saveState (matching);
            s.set (EFI_SMM_SAVE_STATE_REGISTER_RAX, (s.get (EFI_SMM_SAVE_STATE_REGISTER_RAX) & ~0xFFull) | 0xC1);
            s.set (EFI_SMM_SAVE_STATE_REGISTER_RBX, (s.get (EFI_SMM_SAVE_STATE_REGISTER_RBX) & ~0xFFFFull) | 0xB2);
          }
          for (uint64_t raising : { (uint64_t)0, cpus - 1 }) {
            sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, raising);
            EFI_STATUS expected = matching != UINT64_MAX ? EFI_SUCCESS : EFI_NOT_FOUND;
            wrongResults += smi.calls.size () != 1 || !smi.calls[0].run.returned () || smi.calls[0].status != expected;
            rows++;
          }
          p.log ().clear ();
        }
      }
    }
  }
  EXPECT_EQ (wrongResults, 0u) << "of " << rows << " rows";
  size_t smis = 0;
  uint64_t outside = outsideDuringSmis (*run.audit, &smis);
  uint64_t callouts = 0;
  for (const sim::PhaseSummary &s : run.audit->phases ()) {
    callouts += s.smi ? s.callsOut : 0;
  }
  std::printf ("SMI accesses outside SMRAM: %llu in %zu SMIs, %llu callouts\n", (unsigned long long)(outside - callouts), smis,
               (unsigned long long)callouts);
  EXPECT_EQ (outside, 0u);
  EXPECT_EQ (smis - before, rows);
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  // Save-state values that happen to look like anything stay the handler's inputs, not a leak.
  for (const sim::PoisonFinding &f : run.audit->poisonFindings ()) {
    ADD_FAILURE () << f.text ();
  }
}

// A test module (tests/support/) in the volume in place of the real image, its map read, booted in
// the emulated engine with the audit watching from before the boot.
struct AuditedModule {
  sim::Platform platform;
  std::optional<sim::MemoryAudit> audit;  // after the platform: gone before it
  const sim::FirmwareVolume *volume = nullptr;

  void install (const char *name)
  {
    const std::string image = std::string (TARVELO_IMAGE_DIR) + "/" + name + ".efi";
    std::vector<uint8_t> bytes = sim::readFile (image);
    ASSERT_FALSE (bytes.empty ()) << image;
    sim::Platform &p = platform;
    sim::installStatusCodeListener (p);
    sim::installLegacyWorld (p);
    volume = &sim::installFirmwareVolume (p, sim::buildTarveloVolume (bytes, sim::readFile (sim::defaultHookImagePath ())));
    std::string error;
    std::optional<sim::ImageMap> map = sim::ImageMap::read (sim::mapPathFor (image), &error);
    ASSERT_TRUE (map) << error;
    p.image ().setMap (std::move (*map));
    audit.emplace (p, sim::useEmulatedEngine (p));
  }
};

// A broken module (tests/support/ReadsSavedRegisterModule.cpp: the real one plus a handler for 0xC2
// that reads through the raising CPU's saved RSI) is caught: its SMI reads outside SMRAM, named by
// region and function; the real handler of the same image stays clean with the same registers.
TEST (SmiAudit, CatchesAHandlerThatReadsThroughASavedRegister)
{
  AuditedModule module;
  ASSERT_NO_FATAL_FAILURE (module.install ("ReadsSavedRegister"));
  sim::Platform &p = module.platform;
  sim::MemoryAudit &audit = *module.audit;
  sim::BootResult boot = sim::bootFromVolume (p, *module.volume);
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;
  ASSERT_EQ (boot.status, EFI_SUCCESS) << p.log ().text ();

  void *outside = p.memory ().allocateBoot (16);
  p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2).set (EFI_SMM_SAVE_STATE_REGISTER_RSI, (uint64_t)(uintptr_t)outside);
  sim::SmiResult shipped = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
  sim::SmiResult broken = p.smmCpus ().raiseSoftwareSmi (0xC2, 0);
  ASSERT_EQ (shipped.calls.size (), 1u);
  ASSERT_EQ (broken.calls.size (), 1u);
  EXPECT_EQ (shipped.calls[0].status, EFI_SUCCESS);
  EXPECT_TRUE (broken.calls[0].run.returned ()) << "nothing crashes: only the audit sees the fault";

  size_t smis = 0;
  EXPECT_EQ (outsideDuringSmis (audit, &smis), 1u) << "one byte read through RSI";
  EXPECT_EQ (smis, 2u);
  ASSERT_GE (audit.phases ().size (), 2u);
  const sim::PhaseSummary &first = audit.phases ()[audit.phases ().size () - 2];
  const sim::PhaseSummary &second = audit.phases ().back ();
  EXPECT_EQ (first.outsideRead + first.outsideWritten + first.callsOut, 0u) << first.name;
  EXPECT_EQ (second.outsideRead, 1u) << second.name;
  bool named = false;
  for (const sim::AuditEntry &e : audit.entries ()) {
    if (e.phase == second.name && !e.insideSmram) {
      EXPECT_EQ (e.region.rfind ("boot buffer #", 0), 0u) << e.region;
      EXPECT_EQ (e.firstFunction.rfind ("ReadsThroughSavedRsi+0x", 0), 0u) << e.firstFunction;
      named = true;
    }
  }
  EXPECT_TRUE (named);
}

// Planted leaks of uninitialised SMRAM (tests/support/UninitialisedSmramModule.cpp: a debug record
// whose reserved field is left unset, and 8 stack bytes never filled written past the hook image) are
// caught by the poison the audit lays in the SMM stack, each named by where it went and by function.
TEST (SmiAudit, CatchesUninitialisedSmramLeavingIt)
{
  AuditedModule module;
  ASSERT_NO_FATAL_FAILURE (module.install ("UninitialisedSmram"));
  sim::Platform &p = module.platform;
  sim::MemoryAudit &audit = *module.audit;
  sim::BootResult boot = sim::bootFromVolume (p, *module.volume);
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;
  EXPECT_EQ (boot.status, EFI_SUCCESS) << "nothing fails: only the audit sees the leaks";

  const struct {
    const char *where;
    uint64_t bytes;
    const char *function;
    const char *text;
  } expected[] = {
    { "ReportStatusCode's record", 4, "DeliverStatusCode+0x", "4 bytes of uninitialised SMRAM left SMRAM in ReportStatusCode's record (1 call from DeliverStatusCode+0x" },
    { "a write to E0000h-FFFFFh", 8, "", "8 bytes of uninitialised SMRAM left SMRAM in a write to E0000h-FFFFFh (" },
  };
  ASSERT_EQ (audit.poisonFindings ().size (), std::size (expected));
  for (size_t i = 0; i < std::size (expected); i++) {
    const sim::PoisonFinding &f = audit.poisonFindings ()[i];
    SCOPED_TRACE (f.text ());
    EXPECT_EQ (f.where, expected[i].where);
    EXPECT_EQ (f.bytes, expected[i].bytes);
    EXPECT_EQ (f.phase, "entry");
    EXPECT_EQ (f.text ().rfind (expected[i].text, 0), 0u);
    EXPECT_EQ (f.function.rfind (expected[i].function, 0), 0u);
    EXPECT_FALSE (f.function.empty ());
  }
}

}  // namespace
