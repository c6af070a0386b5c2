// After the boot phase the driver is entered only through SMI 0xC1. With every boot-services and
// runtime-services entry and every interface outside SMRAM trapped, SMI handling must make no callout
// and leave both pools as they were, for any CPU count and any save states.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/platform_faults.h"
#include "boot_fixture.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/robustness/callout_traps.h"
#include "sim/core/smm_phase.h"
#include "sim/core/tables.h"
#include "sim/core/names.h"

namespace {

struct CpuRegs {
  uint64_t rax, rbx;
  EFI_STATUS readStatus = EFI_SUCCESS;
};

struct SmiCase {
  const char *name;
  std::vector<CpuRegs> cpus;  // CPU i's saved RAX and RBX
  uint64_t value;             // the SMI raised
  uint64_t cpu;               // on this CPU
  bool handlerRuns;
  EFI_STATUS status;  // the handler's answer when it runs
};

std::vector<CpuRegs>
cpus (size_t n, size_t matching = SIZE_MAX)
{
  std::vector<CpuRegs> v (n, CpuRegs{ 0x12345600, 0x00B3 });
  if (matching < n) {
    v[matching] = { 0xFFFFFFFFFFFFFFC1ULL, 0xFFFFFFFFFFFF00B2ULL };
  }
  return v;
}

std::vector<std::pair<uint64_t, uint64_t>>
poolState (sim::Platform &p)
{
  std::vector<std::pair<uint64_t, uint64_t>> s;
  for (const sim::Allocation &a : p.memory ().liveAllocations ()) {
    s.emplace_back (a.address, a.size);
  }
  return s;
}

const std::vector<SmiCase> kCases = {
  { "one CPU, matching", cpus (1, 0), 0xC1, 0, true, EFI_SUCCESS },
  { "one CPU, BX 0xB3", cpus (1), 0xC1, 0, true, EFI_NOT_FOUND },
  { "no CPUs", {}, 0xC1, 0, true, EFI_NOT_FOUND },
  { "eight CPUs, the sixth matching", cpus (8, 5), 0xC1, 5, true, EFI_SUCCESS },
  { "eight CPUs, none matching", cpus (8), 0xC1, 3, true, EFI_NOT_FOUND },
  { "eight CPUs, the matching one unreadable", [] { auto v = cpus (8, 2); v[2].readStatus = EFI_DEVICE_ERROR; return v; }(), 0xC1, 2, true, EFI_NOT_FOUND },
  { "1024 CPUs, the last matching", cpus (1024, 1023), 0xC1, 1023, true, EFI_SUCCESS },
  { "1024 CPUs, none matching", cpus (1024), 0xC1, 0, true, EFI_NOT_FOUND },
  { "another SMI value", cpus (1, 0), 0xC2, 0, false, EFI_SUCCESS },
};

// One platform per case: boot, end the boot phase with the traps armed, then the SMI.
void
runCase (const SmiCase &c, bool listenerOutsideSmram, size_t &callouts, size_t &poolChanges)
{
  SCOPED_TRACE (c.name);
  robust::Booted b = robust::bootDefault ([&] (sim::Platform &p) {
    if (listenerOutsideSmram) {
      // Only the runtime status code protocol: a message from SMI handling would have to leave SMRAM.
      for (const auto &e : p.protocols ().smm ().entries ()) {
        if (sim::sameGuid (e.guid, gEfiSmmStatusCodeProtocolGuid)) {
          ASSERT_EQ (p.protocols ().smm ().uninstall (e.handle, e.guid, e.interface), EFI_SUCCESS);
          break;
        }
      }
    }
  });
  ASSERT_TRUE (b.boot.ok ()) << b.boot.run.message;
  ASSERT_EQ (b.boot.status, EFI_SUCCESS);
  sim::Platform &p = *b.platform;
  p.smmCpus ().setNumberOfCpus (c.cpus.size ());
  for (size_t i = 0; i < c.cpus.size (); i++) {
    sim::CpuSaveState &s = p.smmCpus ().saveState (i);
    s.set (EFI_SMM_SAVE_STATE_REGISTER_RAX, c.cpus[i].rax).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, c.cpus[i].rbx);
    s.readStatus = c.cpus[i].readStatus;
  }

  sim::CalloutTraps traps (p);
  ASSERT_GT (traps.trapped (), 50u);
  auto before = poolState (p);
  sim::SmiResult r = p.smmCpus ().raiseSoftwareSmi (c.value, c.cpu);
  auto after = poolState (p);

  ASSERT_EQ (r.calls.size (), c.handlerRuns ? 1u : 0u);
  if (c.handlerRuns) {
    ASSERT_TRUE (r.calls[0].run.returned ()) << r.calls[0].run.message;
    EXPECT_EQ (r.calls[0].status, c.status) << sim::statusName (r.calls[0].status);
  }
  EXPECT_TRUE (traps.callouts ().empty ()) << ::testing::PrintToString (traps.callouts ());
  EXPECT_EQ (before, after);
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  callouts += traps.callouts ().size ();
  poolChanges += before != after;
}

// Calls through the trapped tables as SMM code would. The traps take no arguments of their own, so the
// function-type check of the sanitizer is off here (image code is not instrumented anyway).
__attribute__ ((no_sanitize ("function"))) EFI_STATUS
callThroughTables (sim::Platform &p)
{
  void *interface = nullptr;
  EFI_STATUS s = p.tables ().bootServices ()->LocateProtocol (&gEfiLegacyBiosProtocolGuid, nullptr, &interface);
  UINTN size = 0;
  p.tables ().runtimeServices ()->GetVariable (u"Setup", &gSetupVariableGuid, nullptr, &size, nullptr);
  return s;
}

TEST (SmmCallouts, TrapsCatchACallThroughTheTables)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::SmmCallout });
  robust::Booted b = robust::bootDefault ();
  ASSERT_TRUE (b.boot.ok ());
  sim::Platform &p = *b.platform;
  sim::CalloutTraps traps (p);
  EXPECT_EQ (callThroughTables (p), EFI_UNSUPPORTED);
  EXPECT_EQ (traps.callouts (), (std::vector<std::string>{ "gBS->LocateProtocol", "gRT->GetVariable" }));
  ASSERT_EQ (p.smmPhase ().callouts ().size (), 2u);
  EXPECT_EQ (p.smmPhase ().callouts ()[0].phase, "after the SMM lock");
  EXPECT_EQ (p.log ().faultsOf (sim::FaultKind::SmmCallout).size (), 2u);
  // The legacy BIOS interface (outside SMRAM) is trapped too; the SMM CPU protocol is not.
  auto names = traps.trappedNames ();
  EXPECT_NE (std::find (names.begin (), names.end (), "gEfiLegacyBiosProtocolGuid interface slot 1"), names.end ());
  for (const std::string &n : names) {
    EXPECT_EQ (n.find ("SmmCpu"), std::string::npos) << n;
  }
}

TEST (SmmCallouts, SoftwareSmisAfterBootMakeNoCalloutAndChangeNoPool)
{
  size_t smis = 0, callouts = 0, poolChanges = 0;
  for (bool outside : { false, true }) {
    for (const SmiCase &c : kCases) {
      runCase (c, outside, callouts, poolChanges);
      smis++;
    }
  }
  std::printf ("%zu SMIs after the boot phase: %zu callouts, %zu pool changes\n", smis, callouts, poolChanges);
  EXPECT_EQ (callouts, 0u);
  EXPECT_EQ (poolChanges, 0u);
}

}  // namespace
