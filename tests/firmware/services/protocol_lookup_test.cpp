// The lookup rules every library shares: a success without an interface is not found, and where the
// image runs is SMM Base2's InSmm answer, taken only from a lookup that passes the library's rule and
// an InSmm that does not fail.
#include "services/ProtocolLookup.h"
#include "sim/core/call_log.h"
#include "sim/robustness/output_faults.h"
#include "sim/core/guard.h"
#include "support/case_names.h"
#include "support/firmware_fixture.h"

namespace {

using simtest::ConfigFixture;
using simtest::Setting;

TEST (LookupStatus, SuccessWithoutAnInterfaceIsNotFound)
{
  int interface = 0;
  EXPECT_EQ (LookupStatus (EFI_SUCCESS, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (LookupStatus (EFI_WARN_WRITE_FAILURE, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (LookupStatus (EFI_SUCCESS, &interface), EFI_SUCCESS);
  EXPECT_EQ (LookupStatus (EFI_WARN_WRITE_FAILURE, &interface), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ (LookupStatus (EFI_DEVICE_ERROR, &interface), EFI_DEVICE_ERROR);
}

// How the lookup and InSmm answer on a platform whose InSmm says TRUE, and what the probe makes of it.
struct ProbeCase {
  const char *name;
  SMM_BASE2_LOOKUP_RULE rule;
  Setting setting;
  uint64_t faultedCall;  // 0: none; 1: the lookup, 2: InSmm
  sim::OutputFault (*fault) ();
  BOOLEAN inSmm;
  size_t inSmmCalls;
};

sim::OutputFault
Warning ()
{
  sim::OutputFault f;
  f.status = EFI_WARN_WRITE_FAILURE;
  return f;
}
sim::OutputFault
LookupJunk ()
{
  return sim::junkOnError (sim::Service::BsLocateProtocol, EFI_DEVICE_ERROR);
}
sim::OutputFault
InSmmJunk ()
{
  return sim::junkOnError (sim::Service::SmmBase2InSmm, EFI_DEVICE_ERROR);
}

const ProbeCase kProbeCases[] = {
  { "InSmm", SmmBase2AnyNonError, Setting::InSmm, 0, nullptr, TRUE, 1 },
  { "InSmmFalse", SmmBase2AnyNonError, Setting::InSmmFalse, 0, nullptr, FALSE, 1 },
  { "NoSmmBase2", SmmBase2AnyNonError, Setting::NoSmmBase2, 0, nullptr, FALSE, 0 },
  { "WarningPassesAnyNonError", SmmBase2AnyNonError, Setting::InSmm, 1, Warning, TRUE, 1 },
  { "WarningFailsExactSuccess", SmmBase2ExactSuccess, Setting::InSmm, 1, Warning, FALSE, 0 },
  { "ExactSuccess", SmmBase2ExactSuccess, Setting::InSmm, 0, nullptr, TRUE, 1 },
  { "LookupFailingWithJunk", SmmBase2AnyNonError, Setting::InSmm, 1, LookupJunk, FALSE, 0 },
  // A failed InSmm's answer is junk that reads as TRUE: the image counts as outside SMM.
  { "InSmmFailingWithJunk", SmmBase2AnyNonError, Setting::InSmm, 2, InSmmJunk, FALSE, 1 },
};

class SmmBase2Probe : public ConfigFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P (SmmBase2Probe, AnswersWhereTheImageRuns)
{
  const ProbeCase &c = GetParam ();
  Start (c.setting);
  if (c.faultedCall != 0) {
    sim::OutputFault f = c.fault ();
    f.seq = platform ().log ().callCount () + c.faultedCall;
    sim::armOutputFault (platform (), f);
  }
  EFI_SMM_BASE2_PROTOCOL *smmBase2 = (EFI_SMM_BASE2_PROTOCOL *)0x5E5E;
  const sim::RunResult run = platform ().guard ().run ([&] { return (uint64_t)LocateSmmBase2AndAskInSmm (c.rule, &smmBase2); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, (uint64_t)c.inSmm);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), 1u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmBase2->InSmm"), c.inSmmCalls);
  // The protocol asked is handed back; none when it was not asked.
  EXPECT_EQ (smmBase2 != nullptr, c.inSmmCalls == 1);
}

INSTANTIATE_TEST_SUITE_P (, SmmBase2Probe, ::testing::ValuesIn (kProbeCases), casenames::ByName ());

}  // namespace
