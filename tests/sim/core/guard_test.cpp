// Guarded execution: a crash or a hang in image code becomes a result, and the process's own signal
// handlers are back in place afterwards.
#include <csignal>
#include <stdexcept>

#include "support/image_fixture.h"
#include "support/platform_faults.h"
#include "sim/core/call_log.h"
#include "sim/core/protocols.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"

namespace {

using sim::Platform;
using Outcome = sim::RunResult::Outcome;

struct GuardCase {
  const char *name;
  std::vector<uint8_t> code;
  Outcome outcome;
  int signal;           // for crashes
  const char *message;  // part of the result's message
};

const GuardCase kGuardCases[] = {
  { "InvalidOpcode", { 0x0F, 0x0B }, Outcome::Crashed, SIGILL, "SIGILL" },
  { "Breakpoint", { 0xCC, 0xC3 }, Outcome::Crashed, SIGTRAP, "SIGTRAP" },
  // mov rax, [0]
  { "NullRead", { 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3 }, Outcome::Crashed, SIGSEGV, "fault address 0x0" },
  // xor edx,edx; xor eax,eax; xor ecx,ecx; div ecx
  { "DivideByZero", { 0x31, 0xD2, 0x31, 0xC0, 0x31, 0xC9, 0xF7, 0xF1, 0xC3 }, Outcome::Crashed, SIGFPE, "SIGFPE" },
  // jmp $
  { "SpinWithoutCalls", { 0xEB, 0xFE }, Outcome::Timeout, 0, "hang: CPU time limit" },
  // mov eax, 0x1234; ret
  { "Returns", { 0xB8, 0x34, 0x12, 0, 0, 0xC3 }, Outcome::Returned, 0, "" },
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

bool gSentinelHit = false;
void
sentinel (int)
{
  gSentinelHit = true;
}

TEST_P (GuardTest, OutcomeIsReportedAndHandlersAreRestored)
{
  struct sigaction mine {
  }, before{};
  mine.sa_handler = sentinel;
  sigaction (SIGILL, &mine, &before);

  sim::PlatformOptions o;
  o.cpuTimeLimitMs = 200;
  Platform p (o);
  // A crash or a hang is what each case provokes, and what the platform records.
  simtest::ExpectPlatformFaults ({ GetParam ().outcome == Outcome::Timeout ? sim::FaultKind::Timeout : sim::FaultKind::ImageCrash });
  simtest::Code code (GetParam ().code);
  sim::RunResult r = p.guard ().call (code.entry ());
  EXPECT_EQ (r.outcome, GetParam ().outcome) << r.message;
  EXPECT_NE (r.message.find (GetParam ().message), std::string::npos) << r.message;
  if (r.outcome == Outcome::Crashed) {
    EXPECT_EQ (r.signal, GetParam ().signal);
    EXPECT_EQ (p.log ().faultsOf (sim::FaultKind::ImageCrash).size (), 1u);
  }
  if (r.outcome == Outcome::Returned) {
    EXPECT_EQ (r.value & 0xFFFFFFFF, 0x1234u);
    EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  }
  EXPECT_FALSE (p.guard ().running ());

  // The platform still serves, and our handler is ours again.
  void *found;
  EXPECT_EQ (p.tables ().bootServices ()->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, &found), EFI_SUCCESS);
  struct sigaction now {};
  sigaction (SIGILL, &before, &now);
  EXPECT_EQ (now.sa_handler, sentinel);
  EXPECT_FALSE (gSentinelHit);
}

INSTANTIATE_TEST_SUITE_P (, GuardTest, ::testing::ValuesIn (kGuardCases), [] (const auto &i) { return std::string (i.param.name); });

// Image code that calls a service for ever is stopped by the step bound, inside the service.
TEST (Guard, ServiceLoopHitsTheStepBound)
{
  sim::PlatformOptions o;
  o.stepBound = 500;
  Platform p (o);
  simtest::ExpectPlatformFaults ({ sim::FaultKind::StepBound });
  simtest::Code loop (simtest::callForever ((const void *)p.tables ().bootServices ()->Stall, 1));
  sim::RunResult r = p.guard ().call (loop.entry ());
  EXPECT_EQ (r.outcome, Outcome::StepBound) << r.message;
  EXPECT_EQ (r.message, "hang: step bound exceeded (500 service calls)");
  EXPECT_EQ (p.log ().countCalls ("gBS->Stall"), 500u);
  EXPECT_EQ (p.log ().faultsOf (sim::FaultKind::StepBound).size (), 1u);
  // A new guarded run starts a new count.
  simtest::Code ret ({ 0xC3 });
  EXPECT_TRUE (p.guard ().call (ret.entry ()).returned ());
}

// A notify function that crashes while a protocol is installed from image code: the failure is
// recorded, the install and the outer image code go on.
TEST (Guard, CrashInANestedNotifyLandsInTheInnerGuard)
{
  Platform p;
  simtest::ExpectPlatformFaults ({ sim::FaultKind::NotificationFailure, sim::FaultKind::ImageCrash });
  simtest::Code ud2 ({ 0x0F, 0x0B });
  void *registration;
  ASSERT_EQ (p.tables ().smst ()->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, (EFI_SMM_NOTIFY_FN)ud2.entry (), &registration), EFI_SUCCESS);
  static int iface;
  sim::RunResult r = p.guard ().run ([&] {
    EFI_HANDLE h = nullptr;
    return (uint64_t)p.tables ().smst ()->SmmInstallProtocolInterface (&h, &gEfiSmmVariableProtocolGuid, EFI_NATIVE_INTERFACE, &iface);
  });
  ASSERT_TRUE (r.returned ()) << r.message;
  EXPECT_EQ (r.value, EFI_SUCCESS);
  auto failures = p.log ().faultsOf (sim::FaultKind::NotificationFailure);
  ASSERT_EQ (failures.size (), 1u) << p.log ().faultText ();
  EXPECT_NE (failures[0].message.find ("SIGILL"), std::string::npos) << failures[0].message;
  EXPECT_EQ (p.protocols ().smm ().find (gEfiSmmVariableProtocolGuid), &iface);
}

}  // namespace

namespace {

// An exception from simulator code run under a guard leaves the guard disarmed and the handlers restored.
TEST (Guard, ExceptionFromSimulatorCodeDisarmsTheGuard)
{
  Platform p;
  struct sigaction before {
  }, after{};
  sigaction (SIGSEGV, nullptr, &before);
  EXPECT_THROW (p.guard ().run ([] () -> uint64_t { throw std::runtime_error ("component failed"); }), std::runtime_error);
  EXPECT_FALSE (p.guard ().running ());
  sigaction (SIGSEGV, nullptr, &after);
  EXPECT_EQ ((void *)after.sa_sigaction, (void *)before.sa_sigaction);
  simtest::Code ud2 ({ 0x0F, 0x0B });
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash });
  EXPECT_EQ (p.guard ().call (ud2.entry ()).outcome, Outcome::Crashed) << "a later run is guarded again";
}

}  // namespace
