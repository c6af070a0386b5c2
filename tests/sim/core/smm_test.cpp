// SMM services: CPU save states, software-SMI registration and dispatch.
#include "support/image_fixture.h"
#include "support/platform_faults.h"
#include "sim/core/call_log.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/run_result.h"
#include "sim/core/tables.h"

namespace {

using sim::Platform;

// ---------------------------------------------------------------------------------------------
// Save states

struct SaveStateCase {
  const char *name;
  UINTN width;
  uint32_t reg;
  UINTN cpu;
  EFI_STATUS status;
  uint64_t expected;  // the 8 buffer bytes afterwards (buffer starts as 0xEEEE...)
  const char *out;    // the call record's output ("" for none): the value at the width asked
  const char *misuse = nullptr;  // a call outside the protocol's contract: the platform fault it records
};

// Fill pattern for the read buffer. Bytes the service leaves alone stay 0xEE, so a short read and
// a refused read both show up in one 64-bit comparison.
constexpr uint64_t kUntouched = 0xEEEEEEEEEEEEEEEEull;

const SaveStateCase kSaveStateCases[] = {
  { "Width1ReadsTheLowByte", 1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, EFI_SUCCESS, 0xEEEEEEEEEEEEEEC1ull, "value=0xc1" },
  { "Width2", 2, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, EFI_SUCCESS, 0xEEEEEEEEEEEEFFC1ull, "value=0xffc1" },
  { "Width4", 4, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_SUCCESS, 0xEEEEEEEEFFFF00B2ull, "value=0xffff00b2" },
  { "Width8", 8, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_SUCCESS, 0x12345678FFFF00B2ull, "value=0x12345678ffff00b2" },
  { "SegmentRegister", 2, EFI_SMM_SAVE_STATE_REGISTER_CS, 1, EFI_SUCCESS, 0xEEEEEEEEEEEEF000ull, "value=0xf000" },
  { "RegisterNeverSetReadsZero", 8, EFI_SMM_SAVE_STATE_REGISTER_R8, 1, EFI_SUCCESS, 0, "value=0x0000000000000000" },
  { "Width3", 3, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, EFI_INVALID_PARAMETER, kUntouched, "", "SmmCpu->ReadSaveState with width 3 (1, 2, 4 or 8)" },
  { "Width16", 16, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, EFI_INVALID_PARAMETER, kUntouched, "", "SmmCpu->ReadSaveState with width 16 (1, 2, 4 or 8)" },
  { "CpuPastNumberOfCpus", 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 3, EFI_INVALID_PARAMETER, kUntouched, "",
    "SmmCpu->ReadSaveState of CPU 3, past NumberOfCpus (3)" },
  { "UnreadableCpu", 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 2, EFI_NOT_FOUND, kUntouched, "" },
  { "UnreadableRegister", 4, EFI_SMM_SAVE_STATE_REGISTER_RDX, 1, EFI_NOT_FOUND, kUntouched, "" },
  { "RegisterNotServed", 4, EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 1, EFI_NOT_FOUND, kUntouched, "" },
  { "RegisterIndexUnknown", 4, 200, 1, EFI_NOT_FOUND, kUntouched, "" },
};

class SaveStateTest : public ::testing::TestWithParam<SaveStateCase> {};

TEST_P (SaveStateTest, ReadsLowBytesOrFailsWithoutWriting)
{
  sim::PlatformOptions o;
  o.cpus.resize (3);
  o.cpus[1].set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xFFFFFFFFFFFFFFC1ull).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0x12345678FFFF00B2ull).set (EFI_SMM_SAVE_STATE_REGISTER_CS, 0xF000);
  o.cpus[1].unreadable = { EFI_SMM_SAVE_STATE_REGISTER_RDX };
  o.cpus[2].readStatus = EFI_NOT_FOUND;
  Platform p (o);
  auto *cpu = (EFI_SMM_CPU_PROTOCOL *)p.protocols ().smm ().find (gEfiSmmCpuProtocolGuid);
  ASSERT_NE (cpu, nullptr);
  uint64_t buffer[2] = { kUntouched, kUntouched };
  const SaveStateCase &c = GetParam ();
  EXPECT_EQ (cpu->ReadSaveState (cpu, c.width, (EFI_SMM_SAVE_STATE_REGISTER)c.reg, c.cpu, buffer), c.status);
  EXPECT_EQ (buffer[0], c.expected) << std::hex << buffer[0];
  EXPECT_EQ (buffer[1], kUntouched);
  const std::vector<std::string> &out = p.log ().calls ().back ().outputs;
  EXPECT_EQ (out, *c.out != 0 ? std::vector<std::string>{ c.out } : std::vector<std::string>{});
  if (c.misuse != nullptr) {
    simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });
  }
  ASSERT_EQ (p.log ().faults ().size (), c.misuse != nullptr ? 1u : 0u);
  if (c.misuse != nullptr) {
    EXPECT_EQ (p.log ().faults ()[0].message, c.misuse);
  }
}

// The case's name becomes the test's name, so names must be unique and made of characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P (, SaveStateTest, ::testing::ValuesIn (kSaveStateCases), [] (const auto &i) { return std::string (i.param.name); });

TEST (SaveState, CpuCountFollowsTheListOrItsOverride)
{
  uint32_t v = 0;
  {
    sim::PlatformOptions o;
    o.cpus.resize (2);
    o.numberOfCpus = 4;
    Platform p (o);
    EXPECT_EQ (p.tables ().smst ()->NumberOfCpus, 4u);
    auto *cpu = p.protocols ().smmCpu ();
    EXPECT_EQ (cpu->ReadSaveState (cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, &v), EFI_SUCCESS);
    EXPECT_EQ (cpu->ReadSaveState (cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 3, &v), EFI_INVALID_PARAMETER) << "index below the count but no state";
    EXPECT_TRUE (p.log ().faults ().empty ()) << "a CPU the count holds is no misuse, even without a state";
    p.smmCpus ().setNumberOfCpus (0);
    EXPECT_EQ (p.tables ().smst ()->NumberOfCpus, 0u);
    simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });
    EXPECT_EQ (cpu->ReadSaveState (cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &v), EFI_INVALID_PARAMETER);
    ASSERT_EQ (p.log ().faults ().size (), 1u);
    EXPECT_EQ (p.log ().faults ()[0].message, "SmmCpu->ReadSaveState of CPU 0, past NumberOfCpus (0)");
  }
  {
    Platform p;  // without an override the count grows with the states set
    EXPECT_EQ (p.tables ().smst ()->NumberOfCpus, 1u);
    p.smmCpus ().saveState (5).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0x42);
    EXPECT_EQ (p.tables ().smst ()->NumberOfCpus, 6u);
    EXPECT_EQ (p.protocols ().smmCpu ()->ReadSaveState (p.protocols ().smmCpu (), 1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 5, &v), EFI_SUCCESS);
    EXPECT_EQ (v & 0xFF, 0x42u);
  }
}

TEST (SaveState, WriteChangesOnlyTheLowBytes)
{
  Platform p;
  p.smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RDX, 0x1111222233334444ull);
  uint16_t value = 0xABCD;
  // Width 2 replaces the low 16 bits, 0x4444, with 0xABCD; the upper 48 bits must survive.
  EXPECT_EQ (p.protocols ().smmCpu ()->WriteSaveState (p.protocols ().smmCpu (), 2, EFI_SMM_SAVE_STATE_REGISTER_RDX, 0, &value), EFI_SUCCESS);
  EXPECT_EQ (p.smmCpus ().saveState (0).get (EFI_SMM_SAVE_STATE_REGISTER_RDX), 0x111122223333ABCDull);
}

// ---------------------------------------------------------------------------------------------
// Software SMIs

struct SmiSeen {
  int calls = 0;
  EFI_HANDLE handle = nullptr;
  UINTN registeredValue = 0;
  EFI_SMM_SW_CONTEXT context{};
  UINTN commSize = 0;
  UINTN executingCpu = 0;
} gSmi;

// Handler that copies what it was given into gSmi, so the test can check it after the dispatch has
// returned. It dereferences both contexts and the size unchecked, so it suits only software SMIs
// that supply them all.
EFI_STATUS EFIAPI
recordSmi (EFI_HANDLE handle, const void *context, void *commBuffer, UINTN *commSize)
{
  gSmi.calls++;
  gSmi.handle = handle;
  gSmi.registeredValue = ((const EFI_SMM_SW_REGISTER_CONTEXT *)context)->SwSmiInputValue;
  gSmi.context = *(const EFI_SMM_SW_CONTEXT *)commBuffer;
  gSmi.commSize = *commSize;
  // Must be read during the dispatch, since it is the CPU running the handler that is being
  // checked; the handler has no platform argument, hence current ().
  gSmi.executingCpu = Platform::current ().tables ().smst ()->CurrentlyExecutingCpu;
  return EFI_WARN_WRITE_FAILURE;  // any distinctive status
}

TEST (SoftwareSmi, RaisedValueReachesItsHandlerWithTheContext)
{
  sim::PlatformOptions o;
  o.cpus.resize (4);
  Platform p (o);
  // gSmi is global and outlives a test, so results left by an earlier one are cleared first.
  gSmi = {};
  EFI_SMM_SW_DISPATCH2_PROTOCOL *sw = p.protocols ().swDispatch2 ();
  EFI_SMM_SW_REGISTER_CONTEXT ctx{ 0xC1 };
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ (sw->Register (sw, recordSmi, &ctx, &handle), EFI_SUCCESS);
  ASSERT_NE (handle, nullptr);
  ASSERT_EQ (p.smmCpus ().activeSwHandlers (0xC1).size (), 1u);

  // A value nobody registered must run no handler, not even the one for 0xC1.
  sim::SmiResult other = p.smmCpus ().raiseSoftwareSmi (0xC2, 0);
  EXPECT_TRUE (other.calls.empty ());
  EXPECT_EQ (gSmi.calls, 0);

  // The three arguments come back in the handler's context as CommandPort 0xC1, SwSmiCpuIndex 2
  // and DataPort 0x5A.
  sim::SmiResult r = p.smmCpus ().raiseSoftwareSmi (0xC1, 2, 0x5A);
  ASSERT_EQ (r.calls.size (), 1u);
  EXPECT_TRUE (r.calls[0].run.returned ()) << r.calls[0].run.message;
  EXPECT_EQ (r.calls[0].status, EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ (gSmi.calls, 1);
  EXPECT_EQ (gSmi.handle, handle);
  EXPECT_EQ (gSmi.registeredValue, 0xC1u);
  EXPECT_EQ (gSmi.context.SwSmiCpuIndex, 2u);
  EXPECT_EQ (gSmi.context.CommandPort, 0xC1);
  EXPECT_EQ (gSmi.context.DataPort, 0x5A);
  EXPECT_EQ (gSmi.commSize, sizeof (EFI_SMM_SW_CONTEXT));
  EXPECT_EQ (gSmi.executingCpu, 2u);

  EXPECT_EQ (sw->UnRegister (sw, handle), EFI_SUCCESS);
  // The handle is spent after the first call, so a second removal is refused.
  EXPECT_EQ (sw->UnRegister (sw, handle), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (p.smmCpus ().raiseSoftwareSmi (0xC1, 0).calls.empty ());
  EXPECT_EQ (gSmi.calls, 1);
}

TEST (SoftwareSmi, RegisterRefusesBadRequests)
{
  Platform p;
  EFI_SMM_SW_DISPATCH2_PROTOCOL *sw = p.protocols ().swDispatch2 ();
  EFI_HANDLE h = nullptr;
  // All ones in the input value asks the dispatcher to pick a value itself.
  EFI_SMM_SW_REGISTER_CONTEXT c1{ 0xC1 }, big{ 0x100 }, any{ (UINTN)-1 };
  ASSERT_EQ (sw->Register (sw, recordSmi, &c1, &h), EFI_SUCCESS);
  EXPECT_EQ (sw->Register (sw, recordSmi, &c1, &h), EFI_INVALID_PARAMETER) << "value in use";
  EXPECT_EQ (sw->Register (sw, recordSmi, &big, &h), EFI_INVALID_PARAMETER) << "above MaximumSwiValue";
  EXPECT_EQ (sw->Register (sw, nullptr, &c1, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ (sw->Register (sw, recordSmi, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ (sw->Register (sw, recordSmi, &c1, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ (sw->Register (sw, recordSmi, &any, &h), EFI_SUCCESS);
  EXPECT_EQ (any.SwSmiInputValue, 1u) << "a free value is chosen and written back";
  // Only the two successful registrations count; the refused ones left no entry behind.
  EXPECT_EQ (p.smmCpus ().swHandlers ().size (), 2u);
}

// A crashing handler is reported; the platform goes on serving.
TEST (SoftwareSmi, CrashingHandlerBecomesAResult)
{
  Platform p;
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash });
  simtest::Code ud2 ({ 0x0F, 0x0B });
  EFI_SMM_SW_REGISTER_CONTEXT ctx{ 0x42 };
  EFI_HANDLE h;
  ASSERT_EQ (p.protocols ().swDispatch2 ()->Register (p.protocols ().swDispatch2 (), (EFI_SMM_HANDLER_ENTRY_POINT2)ud2.entry (), &ctx, &h), EFI_SUCCESS);
  sim::SmiResult r = p.smmCpus ().raiseSoftwareSmi (0x42);
  ASSERT_EQ (r.calls.size (), 1u);
  EXPECT_EQ (r.calls[0].run.outcome, sim::RunResult::Outcome::Crashed);
  EXPECT_EQ (r.calls[0].run.signal, SIGILL);
  // The very first instruction faults, so the reported pc is the entry point itself.
  EXPECT_EQ (r.calls[0].run.pc, (uint64_t)(uintptr_t)ud2.entry ());
  EXPECT_EQ (p.log ().faultsOf (sim::FaultKind::ImageCrash).size (), 1u);
  // A crash does not unregister the handler: the same value reaches it again.
  EXPECT_EQ (p.smmCpus ().raiseSoftwareSmi (0x42).calls[0].run.outcome, sim::RunResult::Outcome::Crashed) << "and again";
}

}  // namespace
