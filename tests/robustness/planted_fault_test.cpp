// The nets against the SMM faults planted into fixture images (tests/support/*Module.cpp: the real
// module plus one fault each), run as tarvelo-sim runs them: the default scenario out of a volume
// holding the fixture, in the native engine and in the emulated engine with the memory audit. Each
// fault must be caught by every engine that can see it, and the real image stays clean the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "support/platform_faults.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/engine/memory_audit.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/robustness/callout_traps.h"
#include "sim/scenario/audit_report.h"
#include "sim/scenario/runner.h"
#include "sim/core/run_result.h"
#include "sim/core/image.h"
#include "sim/core/service_calls.h"
#include "sim/core/smm_phase.h"

namespace {

using sim::scenario::RunOptions;

// A volume holding the fixture image (or the shipped one for "Tarvelo"), its map beside it.
std::string
fixtureVolume (const std::string &name)
{
  const std::string dir = testing::TempDir () + "planted-" + std::to_string (getpid ());
  const std::string volume = dir + "/" + name + ".fv";
  if (!std::filesystem::exists (volume)) {
    std::filesystem::create_directories (dir);
    const std::string image = std::string (TARVELO_IMAGE_DIR) + "/" + name + ".efi";
    std::vector<uint8_t> bytes = sim::buildTarveloVolume (sim::readFile (image), sim::readFile (sim::defaultHookImagePath ()));
    std::ofstream (volume, std::ios::binary).write ((const char *)bytes.data (), (std::streamsize)bytes.size ());
    std::filesystem::copy_file (std::string (TARVELO_IMAGE_DIR) + "/" + name + ".map", dir + "/" + name + ".map",
                                std::filesystem::copy_options::overwrite_existing);
  }
  return volume;
}

struct PlantedRun {
  std::unique_ptr<sim::scenario::Runner> runner;
  sim::scenario::RunReport report;

  PlantedRun (const std::string &fixture, bool audit)
  {
    RunOptions options;
    options.volumePath = fixtureVolume (fixture);
    options.audit = audit;
    runner = std::make_unique<sim::scenario::Runner> (sim::scenario::load (std::string (TARVELO_SOURCE_DIR) + "/scenarios/default.toml"), options);
    report = runner->run ();
  }
  sim::Platform &platform () { return *runner->platform (); }
  sim::MemoryAudit *audit () { return runner->audit (); }
};

struct CalloutCase {
  const char *fixture;
  const char *target;    // the service the planted handler enters through its cached pointer ("" none)
  const char *function;  // the planted function, named as the caller
};

const CalloutCase kCalloutCases[] = {
  { "CachedLocateProtocol", "gBS->LocateProtocol", "CallsCachedLocateProtocol+0x" },
  { "CachedFarCall86", "LegacyBios->FarCall86", "CallsCachedFarCall86+0x" },
  { "Tarvelo", "", "" },
};

// The scenario raises SMI 0xC1 twice (once itself, once through the hook's 5F12h): a pointer cached at
// boot and called during each is one callout each, with the service, the phase and the caller, in
// both engines; the audit counts it as a finding and as a call out of SMRAM, whatever slot held the
// pointer. The callout traps, armed afterwards, count the next one as well, though no slot they
// replaced was used.
TEST (PlantedFaults, CachedPointerCalloutsCaughtByBothEnginesAndTheTraps)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::SmmCallout });
  for (const CalloutCase &c : kCalloutCases) {
    for (bool audit : { false, true }) {
      SCOPED_TRACE (std::string (c.fixture) + (audit ? ", emulated with the audit" : ", native"));
      PlantedRun run (c.fixture, audit);
      ASSERT_TRUE (run.report.booted);
      const size_t expected = *c.target != 0 ? 2 : 0;
      const std::vector<sim::SmmCallout> &callouts = run.platform ().smmPhase ().callouts ();
      ASSERT_EQ (callouts.size (), expected);
      for (const sim::SmmCallout &o : callouts) {
        EXPECT_EQ (o.target, c.target);
        EXPECT_EQ (o.phase, "SMI 0xC1");
        EXPECT_EQ (o.caller.rfind (c.function, 0), 0u) << o.caller;
      }
      EXPECT_EQ (run.report.passed (), expected == 0);
      if (audit) {
        EXPECT_EQ (sim::scenario::auditFindings (*run.audit ()), expected);
        size_t out = 0;
        for (const sim::AuditCall &a : run.audit ()->calls ()) {
          if (a.phase.rfind ("SMI", 0) == 0 && !a.smmService) {
            out++;
            EXPECT_EQ (a.service, c.target);
            EXPECT_EQ (a.caller.rfind (c.function, 0), 0u) << a.caller;
          }
        }
        EXPECT_EQ (out, expected);
      }
      sim::Platform &p = run.platform ();
      p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2);
      sim::CalloutTraps traps (p);
      sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
      ASSERT_EQ (smi.calls.size (), 1u);
      EXPECT_EQ (smi.calls[0].status, EFI_SUCCESS) << "the real handler still answers";
      EXPECT_EQ (traps.callouts (), *c.target != 0 ? std::vector<std::string>{ c.target } : std::vector<std::string>{});
    }
  }
}

EFI_STATUS EFIAPI
NotAService (const EFI_SMM_CPU_PROTOCOL *, UINTN, EFI_SMM_SAVE_STATE_REGISTER, UINTN, void *)
{
  return EFI_NOT_FOUND;
}

// A call into host code that is no service at all, from an SMI: the emulated engine sees every native
// call and reports it as an unknown target (the native engine cannot see a plain call).
TEST (PlantedFaults, CallIntoHostCodeThatIsNoServiceIsAnUnknownTarget)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::SmmCallout });
  PlantedRun run ("Tarvelo", true);
  ASSERT_TRUE (run.report.passed ());
  sim::Platform &p = run.platform ();
  // The SMM CPU protocol's ReadSaveState, pointed at a host routine that is no service.
  auto *cpu = (EFI_SMM_CPU_PROTOCOL *)p.protocols ().smm ().find (gEfiSmmCpuProtocolGuid);
  ASSERT_NE (cpu, nullptr);
  EFI_SMM_READ_SAVE_STATE saved = cpu->ReadSaveState;
  cpu->ReadSaveState = NotAService;
  p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2);
  sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
  cpu->ReadSaveState = saved;
  ASSERT_EQ (smi.calls.size (), 1u);
  EXPECT_EQ (smi.calls[0].status, EFI_NOT_FOUND);
  ASSERT_EQ (p.smmPhase ().callouts ().size (), 2u) << "RAX and RBX";
  EXPECT_EQ (p.smmPhase ().callouts ()[0].target.rfind ("unknown target 0x", 0), 0u) << p.smmPhase ().callouts ()[0].target;
  EXPECT_EQ (p.smmPhase ().callouts ()[0].caller.rfind ("HookSwSmiHandler+0x", 0), 0u) << p.smmPhase ().callouts ()[0].caller;
  EXPECT_EQ (sim::scenario::auditFindings (*run.audit ()), 2u);
}

// A handler reading through the raising CPU's saved R8: the audit sees the byte read outside SMRAM in
// that SMI, named by region and function; natively, a value that points nowhere crashes the handler.
TEST (PlantedFaults, ReadThroughSavedR8)
{
  {
    PlantedRun run ("ReadsSavedR8", true);
    ASSERT_TRUE (run.report.passed ()) << "R8 is 0 in the scenario: nothing is read";
    sim::Platform &p = run.platform ();
    void *outside = p.memory ().allocateBoot (16);
    p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2).set (EFI_SMM_SAVE_STATE_REGISTER_R8, (uint64_t)(uintptr_t)outside);
    const uint64_t before = sim::scenario::auditFindings (*run.audit ());
    sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
    ASSERT_EQ (smi.calls.size (), 1u);
    EXPECT_EQ (smi.calls[0].status, EFI_SUCCESS);
    EXPECT_EQ (sim::scenario::auditFindings (*run.audit ()), before + 1);
    const sim::PhaseSummary &phase = run.audit ()->phases ().back ();
    EXPECT_EQ (phase.outsideRead, 1u);
    bool named = false;
    for (const sim::AuditEntry &e : run.audit ()->entries ()) {
      if (e.phase == phase.name && !e.insideSmram) {
        EXPECT_EQ (e.region.rfind ("boot buffer #", 0), 0u) << e.region;
        EXPECT_EQ (e.firstFunction.rfind ("ReadsThroughSavedR8+0x", 0), 0u) << e.firstFunction;
        named = true;
      }
    }
    EXPECT_TRUE (named);
  }
  {
    simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash });
    PlantedRun run ("ReadsSavedR8", false);
    ASSERT_TRUE (run.report.passed ());
    sim::Platform &p = run.platform ();
    p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2).set (EFI_SMM_SAVE_STATE_REGISTER_R8, ~0ull);
    sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
    ASSERT_EQ (smi.calls.size (), 1u);
    EXPECT_EQ (smi.calls[0].run.outcome, sim::RunResult::Outcome::Crashed) << smi.calls[0].run.message;
  }
}

// The same crash in both engines, with R8 pointing at the unmapped page 0: the same outcome kind, fault
// address and phase (what the engine differential compares), though each engine words it its own way.
TEST (PlantedFaults, ACrashInAnSmiIsTheSameOutcomeInBothEngines)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash });
  std::vector<sim::Fault> crashes;
  for (bool emulated : { false, true }) {
    PlantedRun run ("ReadsSavedR8", emulated);
    sim::Platform &p = run.platform ();
    p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB2).set (EFI_SMM_SAVE_STATE_REGISTER_R8, 0x10);
    sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0xC1, 0);
    ASSERT_EQ (smi.calls.size (), 1u);
    EXPECT_EQ (smi.calls[0].run.outcome, sim::RunResult::Outcome::Crashed) << smi.calls[0].run.message;
    ASSERT_EQ (p.log ().faultsOf (sim::FaultKind::ImageCrash).size (), 1u);
    crashes.push_back (p.log ().faultsOf (sim::FaultKind::ImageCrash)[0]);
  }
  EXPECT_EQ (crashes[0].faultAddress, 0x10u);
  EXPECT_EQ (crashes[1].faultAddress, crashes[0].faultAddress);
  EXPECT_EQ (crashes[0].phase, "SMI 0xC1");
  EXPECT_EQ (crashes[1].phase, crashes[0].phase);
  std::printf ("native: %s\nemulated: %s\n", crashes[0].message.c_str (), crashes[1].message.c_str ());
}

// A handler that checks the Compatibility16 table's length byte and reads it again to use it, on every
// SMI the hook raises: in the default scenario's own run the audit lists the double fetch in both SMIs,
// by region and function, and counts the outside reads as findings (tarvelo-sim --audit exits 1). The
// native engine cannot see a read that does not fault.
TEST (PlantedFaults, DoubleFetchOnTheDefaultPath)
{
  PlantedRun run ("DoubleFetch", true);
  EXPECT_FALSE (run.report.passed ());
  EXPECT_EQ (sim::scenario::auditFindings (*run.audit ()), 2u);
  size_t smiDoubleFetches = 0;
  for (const sim::DoubleFetch &d : run.audit ()->doubleFetches ()) {
    if (d.phase.rfind ("SMI", 0) == 0) {
      smiDoubleFetches++;
      EXPECT_EQ (d.region, "E0000h-FFFFFh");
      EXPECT_EQ (run.audit ()->describe (d.secondPc).rfind ("ChecksThenUsesTableLength+0x", 0), 0u) << run.audit ()->describe (d.secondPc);
    }
  }
  EXPECT_EQ (smiDoubleFetches, 2u);
}

// The installer writing one byte past the hook's window while the region is unlocked at boot: the
// audit's write span in E0000h-FFFFFh is one byte wider than the real image's, which is the hook image
// exactly (the allow-list of smm_audit_test.cpp refuses anything wider).
TEST (PlantedFaults, WriteOnePastTheHookWindowAtBoot)
{
  auto span = [] (const char *fixture) {
    PlantedRun run (fixture, true);
    EXPECT_TRUE (run.report.booted);
    for (const sim::AuditEntry &e : run.audit ()->entries ()) {
      if (e.phase == "entry" && e.region == "E0000h-FFFFFh" && e.bytesWritten != 0) {
        return e.highestWrite - e.lowestWrite;
      }
    }
    return (uint64_t)0;
  };
  const uint64_t hookSize = sim::readFile (sim::defaultHookImagePath ()).size ();
  EXPECT_EQ (span ("Tarvelo"), hookSize);
  EXPECT_EQ (span ("WritesPastWindow"), hookSize + 1);
}

}  // namespace
