// Start-up of the real image as the call log shows it: the constructors in their fixed order, a failing
// constructor reported without stopping the start-up, and the destructors after a failed module entry.
#include <algorithm>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/diagnostics/status_code.h"
#include "sim/core/events.h"
#include "sim/core/names.h"
#include "support/platform_fixture.h"
#include "support/platform_faults.h"

namespace {

using ImageTest = simtest::PlatformFixture;

// A call expected in the log: its name and, when given, one argument (a GUID or a variable name).
struct Milestone {
  const char *name;
  const EFI_GUID *guid = nullptr;
  const char *variable = nullptr;
  size_t argIndex = 0;
  const char *why = "";
  bool null = false;  // the argument at argIndex is a null pointer
};

std::string
describe (const Milestone &m)
{
  std::string arg = m.guid != nullptr ? sim::guidName (*m.guid) : m.variable != nullptr ? m.variable
                                                              : m.null                  ? "NULL"
                                                                                        : "";
  return std::string (m.name) + (arg.empty () ? "" : "(" + arg + ")") + " [" + m.why + "]";
}

bool
matches (const sim::CallRecord &r, const Milestone &m)
{
  if (r.name != m.name) {
    return false;
  }
  if (m.guid == nullptr && m.variable == nullptr && !m.null) {
    return true;
  }
  if (m.argIndex >= r.args.size ()) {
    return false;
  }
  const sim::CallArg &a = r.args[m.argIndex];
  if (m.null) {
    return a.isNull ();
  }
  return m.guid != nullptr ? a.is (*m.guid) : a.kind == sim::Arg::Kind::Name && a.name == m.variable;
}

// Checks that the milestones occur in the log in this order (other calls may come between them) and
// returns the log index of each.
std::vector<size_t>
expectInOrder (const sim::Platform &p, const std::vector<Milestone> &milestones)
{
  std::vector<size_t> at;
  size_t i = 0;
  for (const Milestone &m : milestones) {
    while (i < p.log ().calls ().size () && !matches (p.log ().calls ()[i], m)) {
      i++;
    }
    if (i == p.log ().calls ().size ()) {
      ADD_FAILURE () << "missing, or out of order: " << describe (m) << "\n"
                     << p.log ().text ();
      return at;
    }
    at.push_back (i++);
  }
  return at;
}

class BootOrderTest : public ImageTest {
 protected:
  // A platform where every constructor takes one deterministic path: SMM, an empty HOB list (so the
  // HOB library has nothing to report), status codes heard, no variables, no PCD database, no CSM.
  sim::BootResult bootQuiet ()
  {
    sim::HobListBuilder hobs;
    hobs.end ();
    sim::publishHobList (platform (), hobs);
    listener = &sim::installStatusCodeListener (platform ());
    return boot ();
  }

  std::vector<sim::AssertionReport> assertionsFrom (const std::string &file) const
  {
    std::vector<sim::AssertionReport> out;
    for (const sim::AssertionReport &a : listener->assertions ()) {
      if (a.file == file) {
        out.push_back (a);
      }
    }
    return out;
  }

  sim::StatusCodeListener *listener = nullptr;
};

const std::vector<Milestone> kConstructors = {
  { "gBS->LocateProtocol", &gEfiSmmBase2ProtocolGuid, nullptr, 0, "1 BindSmmServicesTable" },
  { "SmmBase2->GetSmstLocation", nullptr, nullptr, 0, "1 BindSmmServicesTable" },
  { "gBS->LocateProtocol", &gEfiSmmAccess2ProtocolGuid, nullptr, 0, "3 LoadSmramRanges" },
  { "SmmAccess2->GetCapabilities", nullptr, nullptr, 0, "3 LoadSmramRanges: size query" },
  { "gSmst->SmmAllocatePool", nullptr, nullptr, 0, "3 LoadSmramRanges: range table" },
  { "SmmAccess2->GetCapabilities", nullptr, nullptr, 0, "3 LoadSmramRanges: fill" },
  { "gBS->LocateProtocol", &gPcdProtocolGuid, nullptr, 0, "5 PcdAccessConstructor" },
  { "gBS->LocateProtocol", &gEfiPcdProtocolGuid, nullptr, 0, "5 PcdAccessConstructor" },
  { "gBS->LocateProtocol", &gGetPcdInfoProtocolGuid, nullptr, 0, "5 PcdAccessConstructor" },
  { "gBS->LocateProtocol", &gEfiGetPcdInfoProtocolGuid, nullptr, 0, "5 PcdAccessConstructor" },
  { "SmmBase2->GetSmstLocation", nullptr, nullptr, 0, "5 PcdAccessConstructor: in SMM" },
  { "gRT->GetVariable", nullptr, "DebugMessageConfig", 0, "7 DebugLevelConstructor, through gRT bound by 4" },
  { "gRT->GetVariable", nullptr, "EFIDebug", 0, "7 DebugLevelConstructor" },
  { "gSmst->SmmLocateProtocol", &gCheckpointListGuid, nullptr, 0, "8 PublishCheckpointList" },
  { "gSmst->SmmInstallProtocolInterface", &gCheckpointListGuid, nullptr, 1, "8 PublishCheckpointList" },
  { "SmmBase2->GetSmstLocation", nullptr, nullptr, 0, "9 FlashMapLibConstructor: in SMM" },
  { "SmmBase2->GetSmstLocation", nullptr, nullptr, 0, "10 VariableLibConstructor" },
  { "gSmst->SmmLocateProtocol", &gEfiSmmVariableProtocolGuid, nullptr, 0, "10 VariableLibConstructor" },
  { "gSmst->SmmRegisterProtocolNotify", &gEfiSmmVariableProtocolGuid, nullptr, 0, "10 VariableLibConstructor" },
};

TEST_F (BootOrderTest, ConstructorsRunInTheFixedOrder)
{
  sim::BootResult result = bootQuiet ();
  ASSERT_TRUE (result.ok ());
  std::vector<size_t> at = expectInOrder (platform (), kConstructors);
  ASSERT_EQ (at.size (), kConstructors.size ());

  // The first constructor reaches the boot services through its argument, before anything else, and
  // takes the SMM table without asking InSmm.
  const auto &log = platform ().log ().calls ();
  EXPECT_EQ (log[at[0]].seq, 1u);
  EXPECT_EQ (log[at[1]].seq, 2u);
  // Nothing but the SMRAM map and its table between the first two constructors and the PCD lookups.
  for (size_t i = at[2]; i < at[6]; i++) {
    EXPECT_TRUE (log[i].name == "gBS->LocateProtocol" || log[i].name == "SmmAccess2->GetCapabilities" || log[i].name == "gSmst->SmmAllocatePool")
        << log[i].text ();
  }
  // The size query asks with 0 bytes and is told how many are needed; the fill gets exactly that.
  EXPECT_EQ (log[at[3]].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (log[at[3]].args[1].value, 0u);
  EXPECT_EQ (log[at[4]].args[1].value, 0x20u) << "one range, one 32-byte descriptor";
  EXPECT_EQ (log[at[5]].status, EFI_SUCCESS);
  // The PCD protocols are looked up back to back.
  EXPECT_EQ (at[9] - at[6], 3u);
  EXPECT_TRUE (assertionsFrom ("MdePkg/Library/DxeHobLib/HobLib").empty ()) << "the HOB list was found";
}

// PublishCheckpointList fails (its install is refused): the failure is reported by the start-up code and
// the two constructors after it still run; the entry's status does not change.
TEST_F (BootOrderTest, FailingConstructorIsReportedAndStartUpGoesOn)
{
  EFI_STATUS normalStatus;
  {
    sim::Platform reference;
    sim::HobListBuilder hobs;
    hobs.end ();
    sim::publishHobList (reference, hobs);
    sim::installStatusCodeListener (reference);
    sim::BootResult r = reference.image ().boot (simtest::imageBytes ());
    ASSERT_TRUE (r.ok ());
    normalStatus = r.status;
  }
  platform ().log ().failNth ("gSmst->SmmInstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  sim::BootResult result = bootQuiet ();
  ASSERT_TRUE (result.ok ());
  EXPECT_EQ (result.status, normalStatus);

  std::vector<sim::AssertionReport> reports = assertionsFrom ("Tarvelo/Tarvelo/DEBUG/AutoGen");
  ASSERT_EQ (reports.size (), 1u) << listener->console ();
  EXPECT_EQ (reports[0].expression, "!EFI_ERROR (Status)");

  // Constructors 9 and 10 ran after the failure.
  std::vector<Milestone> after (kConstructors.begin () + 14, kConstructors.end ());
  after.front ().why = "8 PublishCheckpointList, refused";
  EXPECT_EQ (expectInOrder (platform (), after).size (), after.size ());
}

const std::vector<Milestone> kDestructors = {
  { "gSmst->SmmRegisterProtocolNotify", nullptr, nullptr, 1, "1 VariableLibDestructor cancels the notification", true },
  { "gSmst->SmmFreePool", nullptr, nullptr, 0, "4 FreeSmramRanges" },
};

// Without a CSM the module entry fails: the destructors run in their order, the range table is the last
// thing released, and the failure reaches the caller.
TEST_F (BootOrderTest, FailedModuleEntryRunsTheDestructorsAndReturnsItsStatus)
{
  sim::BootResult result = bootQuiet ();
  ASSERT_TRUE (result.ok ());
  EXPECT_TRUE (EFI_ERROR (result.status)) << sim::statusName (result.status);

  std::vector<size_t> ctor = expectInOrder (platform (), kConstructors);
  ASSERT_EQ (ctor.size (), kConstructors.size ());
  std::vector<size_t> dtor = expectInOrder (platform (), kDestructors);
  ASSERT_EQ (dtor.size (), kDestructors.size ());
  EXPECT_GT (dtor[0], ctor.back ());
  const auto &log = platform ().log ().calls ();
  // The notification cancelled is the one registered.
  EXPECT_EQ (log[dtor[0]].args[2].value, log[ctor.back ()].args[2].value) << "same registration address";
  // In SMM, FlashMapLibDestructor and PcdAccessDestructor have nothing to close: no call between the
  // first destructor and the last.
  EXPECT_EQ (dtor[1], dtor[0] + 1) << platform ().log ().text ();
  EXPECT_EQ (log[dtor[1]].args[0].value, log[ctor[5]].args[2].value) << "the buffer freed is the range table filled at start-up";
  EXPECT_EQ (dtor[1] + 1, log.size () - 1) << "the range table is the last call; then the entry's note";

  // What remains in SMRAM: only the checkpoint list head, which is never released.
  std::vector<sim::Allocation> live = platform ().memory ().liveAllocations (sim::PoolId::Smram);
  ASSERT_EQ (live.size (), 1u);
  EXPECT_EQ (live[0].size, 16u);
  EXPECT_EQ (platform ().protocols ().smm ().find (gCheckpointListGuid), (void *)live[0].address);
  EXPECT_TRUE (platform ().events ().live ().empty ());
  EXPECT_TRUE (platform ().smmCpus ().swHandlers ().empty ());
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

// Buffers are released to the pool they lie in, judged by the address the CPU uses: with PhysicalStart
// far from CpuStart, and three ranges, every SMRAM buffer still goes back through SmmFreePool.
TEST_F (BootOrderTest, SmramBuffersGoBackToTheSmmPoolByCpuAddress)
{
  options.smramRanges = { { 2u << 20, 0x100000000ll, EFI_SMRAM_CLOSED }, { 1u << 20, -0x1000, EFI_SMRAM_CLOSED }, { 1u << 20, 0x40000000, EFI_SMRAM_CLOSED } };
  sim::BootResult result = bootQuiet ();
  ASSERT_TRUE (result.ok ());
  const auto &log = platform ().log ().calls ();
  auto fill = std::find_if (log.begin (), log.end (), [] (const sim::CallRecord &r) { return r.name == "gSmst->SmmAllocatePool"; });
  ASSERT_NE (fill, log.end ());
  EXPECT_EQ (fill->args[1].value, 0x60u) << "three descriptors";
  EXPECT_GT (platform ().log ().countCalls ("gSmst->SmmFreePool"), 0u);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->FreePool"), 0u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

}  // namespace

namespace {

struct MissingPiece {
  const char *name;
  void (*configure) (sim::PlatformOptions &);
  void (*plan) (sim::Platform &);
  size_t events = 0;  // events the start-up creates
};

const MissingPiece kMissingPieces[] = {
  { "NoSmmBase2", [] (sim::PlatformOptions &o) { o.smmBase2 = false; }, nullptr, 3 },
  { "NoSmmAccess2", [] (sim::PlatformOptions &o) { o.smmAccess2 = false; }, nullptr, 0 },
  { "OutsideSmm", [] (sim::PlatformOptions &o) { o.inSmm = FALSE; }, nullptr, 3 },
  { "RangeTableNotAllocated", nullptr, [] (sim::Platform &p) { p.log ().failNth ("gSmst->SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES); }, 0 },
  { "NoPoolAtAll", nullptr, [] (sim::Platform &p) { p.log ().failFrom ("gSmst->SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES); } },
};

class MissingPieceTest : public ImageTest, public ::testing::WithParamInterface<MissingPiece> {};

// Whatever the platform lacks, the real image neither crashes nor calls through a missing protocol or
// table, frees nothing it does not own, and hands its failure back.
TEST_P (MissingPieceTest, StartUpEndsWithoutCrashOrBadFree)
{
  if (GetParam ().configure != nullptr) {
    GetParam ().configure (options);
  }
  if (GetParam ().plan != nullptr) {
    GetParam ().plan (platform ());
  }
  sim::installStatusCodeListener (platform ());
  sim::BootResult result = platform ().image ().boot (simtest::imageBytes ());
  ASSERT_TRUE (result.loaded) << result.loadError;
  ASSERT_TRUE (result.run.returned ()) << result.run.message << "\n"
                                       << platform ().log ().text ();
  EXPECT_TRUE (EFI_ERROR (result.status)) << "no CSM: the module entry cannot succeed";
  for (sim::FaultKind kind : { sim::FaultKind::FreeUnknownPointer, sim::FaultKind::DoubleFree, sim::FaultKind::UnimplementedService,
                               sim::FaultKind::BufferOverrun, sim::FaultKind::UnknownEvent }) {
    EXPECT_TRUE (platform ().log ().faultsOf (kind).empty ()) << platform ().log ().faultText ();
  }
  platform ().memory ().checkPools ();
  EXPECT_TRUE (platform ().log ().faultsOf (sim::FaultKind::BufferOverrun).empty ()) << platform ().log ().faultText ();
  // Outside SMM the libraries create events; the destructors of the failed start-up close them all.
  EXPECT_EQ (platform ().events ().all ().size (), GetParam ().events) << platform ().log ().text ();
  EXPECT_TRUE (platform ().events ().live ().empty ()) << platform ().log ().text ();
}

INSTANTIATE_TEST_SUITE_P (, MissingPieceTest, ::testing::ValuesIn (kMissingPieces), [] (const auto &i) { return std::string (i.param.name); });

}  // namespace
