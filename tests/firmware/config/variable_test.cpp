// Variable reading in its two settings: through the SMM variable protocol (present at start-up or
// installed later) and through the runtime GetVariable until ExitBootServices.
#include "support/case_names.h"
#include "config/FlashDeviceMap.h"
#include "config/Variable.h"
#include "services/CheckpointList.h"
#include "services/PcdAccess.h"
#include "sim/config/checkpoint_list.h"
#include "sim/config/flash_map.h"
#include "sim/config/lifecycle.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/robustness/output_faults.h"
#include "sim/core/events.h"
#include "sim/core/components.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"
#include "sim/core/names.h"
#include "support/firmware_fixture.h"

#include <numeric>

#include "Guids.h"

namespace config_test {

using simtest::ConfigFixture;
using simtest::Setting;
using simtest::settingName;
namespace {

// The store finds the variable by name and GUID together, so the tests set, read and remove it
// with this same pair.
constexpr EFI_GUID kVendor = { 0x5EC0A11E, 0x1234, 0x5678, { 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4 } };
const CHAR16 kName[] = u"Widget";

// Counts up from 0x30, so pattern (40) runs from 0x30 to 0x57. None of those bytes is zero, which
// keeps real data distinct from a merely cleared buffer.
std::vector<uint8_t>
pattern (size_t n)
{
  std::vector<uint8_t> v (n);
  std::iota (v.begin (), v.end (), uint8_t (0x30));
  return v;
}

// What ReadVariable left in its outputs, starting from sentinels.
struct Read {
  EFI_STATUS status;
  UINTN size = 0x5E5E;
  void *data = (void *)0x5E5E5E5E;
  // Both outputs must still hold their sentinels. A size reset to 0 or a pointer reset to null
  // counts as a write, so a failing ReadVariable may not even clear them.
  bool untouched () const { return size == 0x5E5E && data == (void *)0x5E5E5E5E; }
};

// On success the caller owns r.data and has to hand it to FreePoolBuffer, otherwise a later check
// that imageAllocations () is 0 fails.
Read
read (const CHAR16 *name = kName)
{
  Read r{};
  r.size = 0x5E5E;
  r.data = (void *)0x5E5E5E5E;
  r.status = ReadVariable (name, &kVendor, &r.size, &r.data);
  return r;
}

class Variable : public ConfigFixture {
 protected:
  // Call this before construct (). Passing false for smmProtocol leaves the protocol out, so the
  // constructor has to register for it. The runtime service is installed in every setting, which
  // gives a zero count of gRT->GetVariable in SMM its meaning: the service was there and was not
  // used.
  void startWith (Setting setting, bool smmProtocol = true)
  {
    Start (setting);
    sim::variableStore (platform ()).set (kName, kVendor, pattern (40));
    if (smmProtocol) sim::installSmmVariable (platform ());
    sim::installRuntimeVariables (platform ());
  }
  // Kept apart from startWith so that a test can arm a failure between the two and hit the
  // constructor's own calls.
  EFI_STATUS construct () { return VariableLibConstructor (nullptr, platform ().tables ().systemTable ()); }
  // Adds up both routes, so 0 means that neither variable service was asked, whichever setting is
  // active.
  size_t reads () { return platform ().log ().countCalls ("SmmVariable->SmmGetVariable") + platform ().log ().countCalls ("gRT->GetVariable"); }
};

TEST_F (Variable, InSmmReadsThroughTheProtocolIntoAZeroedSmramBuffer)
{
  startWith (Setting::InSmm);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  // In SMM the constructor keeps the SMST and the protocol, and leaves the runtime services
  // pointer and the event null. The registration stays null too, because the protocol was already
  // present.
  EXPECT_EQ (mVariableSmst, platform ().tables ().smst ());
  EXPECT_EQ (mSmmVariable, sim::smmVariable (platform ()));
  EXPECT_EQ (mSmmVariableRegistration, nullptr);
  EXPECT_EQ (mVariableRuntimeServices, nullptr);
  EXPECT_EQ (mVariableExitBootServicesEvent, nullptr);

  const Read r = read ();
  ASSERT_EQ (r.status, EFI_SUCCESS);
  EXPECT_EQ (r.size, 40u);
  // Data read inside SMM must land in SMRAM; the test for the other settings expects the boot pool
  // instead.
  EXPECT_TRUE (platform ().memory ().inSmram (r.data, r.size));
  EXPECT_EQ (std::vector<uint8_t> ((uint8_t *)r.data, (uint8_t *)r.data + r.size), pattern (40));
  // One read makes two calls: a size query without a buffer, then the fetch into a buffer of the
  // size it announced.
  EXPECT_EQ (platform ().log ().countCalls ("SmmVariable->SmmGetVariable"), 2u);
  EXPECT_EQ (platform ().log ().countCalls ("gRT->GetVariable"), 0u);
  FreePoolBuffer (r.data);

  // The buffer is cleared before the read fills it.
  void *buffer = AllocateVariableBuffer (64);
  ASSERT_NE (buffer, nullptr);
  EXPECT_EQ (std::vector<uint8_t> ((uint8_t *)buffer, (uint8_t *)buffer + 64), std::vector<uint8_t> (64, 0));
  FreePoolBuffer (buffer);

  // Nothing to close and no registration to cancel.
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), 0u);
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmRegisterProtocolNotify"), 0u);
  EXPECT_EQ (imageAllocations (), 0u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

// Failures of a read in SMM: the status, the outputs unwritten, and no buffer left behind.
struct Failure {
  const char *name;
  // Run after the constructor has succeeded, so the fault meets the read and not the start-up.
  void (*arrange) (sim::Platform &);
  EFI_STATUS status;
  // Expected number of variable service calls: 1 if the read stops at the size query or the
  // allocation, 2 if it gets as far as the fetch. This pins down the step at which it gave up.
  size_t reads;
};

// Each row breaks one step of the size query, allocation and fetch sequence. Errors from a service
// are passed on as they are. A variable that grows in between is not retried: after 2 calls
// EFI_BUFFER_TOO_SMALL goes back to the caller.
const Failure kFailures[] = {
  { "missing variable", [] (sim::Platform &p) { sim::variableStore (p).remove (kName, kVendor); }, EFI_NOT_FOUND, 1 },
  { "grows between the reads", [] (sim::Platform &p) { sim::variableStore (p).growAfterSizeQuery (kName, kVendor, 8); },
    EFI_BUFFER_TOO_SMALL, 2 },
  { "no memory", [] (sim::Platform &p) { p.log ().failNth ("gSmst->SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES); },
    EFI_OUT_OF_RESOURCES, 1 },
  { "second read fails", [] (sim::Platform &p) { p.log ().failNth ("SmmVariable->SmmGetVariable", 2, EFI_DEVICE_ERROR); },
    EFI_DEVICE_ERROR, 2 },
  // A size query without a buffer that answers success (or a warning) has delivered nothing.
  { "size query answers success", [] (sim::Platform &p) { p.log ().failNth ("SmmVariable->SmmGetVariable", 1, EFI_SUCCESS); },
    EFI_DEVICE_ERROR, 1 },
  { "size query answers a warning",
    [] (sim::Platform &p) { p.log ().failNth ("SmmVariable->SmmGetVariable", 1, EFI_WARN_BUFFER_TOO_SMALL); }, EFI_DEVICE_ERROR, 1 },
};

class VariableFailure : public Variable, public ::testing::WithParamInterface<Failure> {};

TEST_P (VariableFailure, LeavesOutputsAndPoolsAsTheyWere)
{
  startWith (Setting::InSmm);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  GetParam ().arrange (platform ());

  const Read r = read ();
  EXPECT_EQ (r.status, GetParam ().status);
  EXPECT_TRUE (r.untouched ());
  EXPECT_EQ (reads (), GetParam ().reads);
  // Matters most in the rows with 2 reads: there the buffer has already been allocated when the
  // fetch fails, and ReadVariable has to free it itself.
  EXPECT_EQ (imageAllocations (), 0u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

INSTANTIATE_TEST_SUITE_P (, VariableFailure, ::testing::ValuesIn (kFailures),
                          casenames::ByName ());

// A service that answers the size query properly and then claims more data than the buffer holds.
EFI_STATUS EFIAPI
OverclaimingGetVariable (const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *DataSize, void *Data)
{
  // A null Data pointer marks the size query, the same convention ReadVariable relies on. The
  // second call claims 4096 bytes for a 16-byte buffer and writes no data at all.
  if (Data == nullptr) {
    *DataSize = 16;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = 4096;
  return EFI_SUCCESS;
}

TEST_F (Variable, ReadClaimingMoreThanTheBufferIsRefused)
{
  Start (Setting::InSmm);
  auto &liar = platform ().components ().own<EFI_SMM_VARIABLE_PROTOCOL> ();
  // Installed before construct () so that the constructor's lookup picks up this protocol instead
  // of the simulated one.
  liar.SmmGetVariable = OverclaimingGetVariable;
  platform ().protocols ().smm ().install (gEfiSmmVariableProtocolGuid, &liar);
  ASSERT_EQ (construct (), EFI_SUCCESS);

  const Read r = read ();
  // The returned size is compared with the allocated one: 4096 against 16 is refused despite
  // EFI_SUCCESS. Otherwise the caller would be told to use 4080 bytes beyond the end of the
  // buffer.
  EXPECT_EQ (r.status, EFI_DEVICE_ERROR);
  EXPECT_TRUE (r.untouched ());
  EXPECT_EQ (imageAllocations (), 0u);
}

TEST_F (Variable, NullOutputsAreRefusedBeforeAnyService)
{
  startWith (Setting::InSmm);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  UINTN size = 0;
  void *data = nullptr;
  // Each call has one null output and one valid one, so each pointer needs its own check.
  EXPECT_EQ (ReadVariable (kName, &kVendor, nullptr, &data), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ReadVariable (kName, &kVendor, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (reads (), 0u);
}

TEST_F (Variable, SmmProtocolInstalledAfterStartUpIsPickedUpByTheNotification)
{
  startWith (Setting::InSmm, false);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  EXPECT_EQ (mSmmVariable, nullptr);
  ASSERT_NE (mSmmVariableRegistration, nullptr);

  const Read before = read ();
  // Without the protocol the read is refused before allocating or calling anything. It does not
  // fall back on the runtime service, although that is installed.
  EXPECT_EQ (before.status, EFI_UNSUPPORTED);
  EXPECT_TRUE (before.untouched ());
  EXPECT_EQ (reads (), 0u);
  EXPECT_EQ (imageAllocations (), 0u);

  // Installing the protocol fires the registered notification, which sets mSmmVariable; the
  // constructor is not run again.
  sim::installSmmVariable (platform ());
  EXPECT_EQ (mSmmVariable, sim::smmVariable (platform ()));
  const Read after = read ();
  ASSERT_EQ (after.status, EFI_SUCCESS);
  EXPECT_EQ (after.size, 40u);
  FreePoolBuffer (after.data);

  // The destructor cancels the notification it registered.
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  bool active = false;
  // Combines all notifications, so one left active is enough to fail. An active one would still
  // call into the library after its destructor has run.
  for (const auto &n : platform ().protocols ().smm ().notifications ()) active |= n.active;
  EXPECT_FALSE (active);
  // Cancelling goes through the same service as registering, so the count is 2: one call from the
  // constructor and one from the destructor.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmRegisterProtocolNotify"), 2u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

// The constructor's lookup answers success without an interface: that is no protocol, so the
// notification is registered all the same and serves the protocol installed later.
TEST_F (Variable, LookupWithoutInterfaceStillRegistersTheNotification)
{
  startWith (Setting::InSmm, false);
  // Despite its name, failNth is given EFI_SUCCESS here: the lookup reports success while leaving
  // no interface behind. The constructor must therefore test the pointer as well as the status.
  platform ().log ().failNth ("gSmst->SmmLocateProtocol", 1, EFI_SUCCESS);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  // The fault hits whichever lookup comes first. This confirms that it was the one for the
  // variable protocol; if another lookup were added ahead of it, the test would no longer check
  // what it is meant to.
  ASSERT_TRUE (platform ().log ().callsNamed ("gSmst->SmmLocateProtocol")[0]->args[0].is (gEfiSmmVariableProtocolGuid));
  EXPECT_EQ (mSmmVariable, nullptr);
  EXPECT_NE (mSmmVariableRegistration, nullptr);

  sim::installSmmVariable (platform ());
  const Read r = read ();
  ASSERT_EQ (r.status, EFI_SUCCESS);
  EXPECT_EQ (r.size, 40u);
  FreePoolBuffer (r.data);
}

// A notification whose lookup fails and leaves junk behind: nothing is called through it.
TEST_F (Variable, NotificationWhoseLookupFailsWithJunkKeepsReadsRefused)
{
  startWith (Setting::InSmm, false);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  sim::OutputFault junk = sim::junkOnError (sim::Service::SmstSmmLocateProtocol, EFI_DEVICE_ERROR);
  // Faults are aimed by position in the call log. The next call after those already logged is the
  // lookup SmmVariableNotify makes, so nothing that uses a service may be placed between here and
  // that call.
  junk.seq = platform ().log ().callCount () + 1;
  sim::armOutputFault (platform (), junk);
  EXPECT_EQ (SmmVariableNotify (&gEfiSmmVariableProtocolGuid, nullptr, nullptr), EFI_DEVICE_ERROR);
  // The junk written by the failed lookup must not stay in the global, because ReadVariable takes
  // a non-null mSmmVariable as usable.
  EXPECT_EQ (mSmmVariable, nullptr);

  // Run under the guard so that a call through a bad pointer is reported as a failed check with a
  // message.
  const sim::RunResult run = platform ().guard ().run ([] { return read ().status; });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, EFI_UNSUPPORTED);
  EXPECT_EQ (reads (), 0u);
}

// What the second read or the buffer allocation answer, beyond a plain failure. The calls of one
// read: the size query, the allocation, the read.
struct ReadAnswer {
  const char *name;
  uint64_t call;  // 1 to 3
  sim::OutputFault (*fault) (sim::Platform &);
  EFI_STATUS status;
  // Stays 0 and is not compared in rows whose status is an error.
  UINTN size;  // delivered on success
};

const ReadAnswer kReadAnswers[] = {
  // Fewer bytes than the query announced: the caller gets the size the read answered.
  { "second read answers a smaller size",
    3, [] (sim::Platform &) {
      sim::OutputFault f;
      // Keeps the service's own success status and alters only the size.
      f.replaceStatus = false;
      // Argument 3, counted from zero, is DataSize in the GetVariable signature. It is lowered to
      // 24 although the query announced 40.
      f.rewrite = sim::storeSize (3, 24);
      return f;
    },
    EFI_SUCCESS, 24 },
  // Success without a buffer: out of resources, and no assertion report about a null buffer.
  { "allocation succeeds without a buffer", 2, [] (sim::Platform &p) {
     sim::OutputFault f;
     // Argument 2, counted from zero, is the pool service's output pointer for the buffer.
     f.rewrite = sim::dropBuffer (p, 2);
     return f;
   },
    EFI_OUT_OF_RESOURCES, 0 },
};

class VariableReadAnswer : public Variable, public ::testing::WithParamInterface<ReadAnswer> {};

TEST_P (VariableReadAnswer, IsTakenAsItWasGiven)
{
  const ReadAnswer &c = GetParam ();
  startWith (Setting::InSmm);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  sim::OutputFault fault = c.fault (platform ());
  // Turns the position within one read into a position in the whole log: if 12 calls are logged so
  // far, call 3 targets the 15th. It has to be computed after construct (), whose own calls are
  // logged as well.
  fault.seq = platform ().log ().callCount () + c.call;
  sim::armOutputFault (platform (), fault);

  const Read r = read ();
  EXPECT_EQ (r.status, c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ (r.size, c.size);
    FreePoolBuffer (r.data);
  } else {
    EXPECT_TRUE (r.untouched ());
  }
  // An allocation that succeeds without a buffer has to be caught before the buffer is cleared,
  // since clearing through a null pointer would be reported as an assertion.
  EXPECT_TRUE (assertions ().empty ());
  EXPECT_EQ (imageAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (, VariableReadAnswer, ::testing::ValuesIn (kReadAnswers), casenames::ByName ());

TEST_F (Variable, FailedSmmConstructorLeavesReadsRefusedWithoutNullCalls)
{
  startWith (Setting::InSmm);
  // The constructor fails before it has an SMST and must not treat that as being outside SMM, so
  // the runtime services pointer stays null as well.
  platform ().log ().failNth ("SmmBase2->GetSmstLocation", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ (construct (), EFI_ACCESS_DENIED);
  EXPECT_EQ (mVariableSmst, nullptr);
  EXPECT_EQ (mVariableRuntimeServices, nullptr);

  const sim::RunResult run = platform ().guard ().run ([] { return read ().status; });
  ASSERT_TRUE (run.returned ()) << run.message;
  // With neither route set up, the read has to notice the null pointers and refuse; the guard
  // would catch a call made through one of them.
  EXPECT_EQ (run.value, EFI_UNSUPPORTED);
  EXPECT_EQ (reads (), 0u);
}

TEST_F (Variable, SmmConstructorReturnsTheRegistrationStatus)
{
  // The protocol is left out because the constructor registers a notification only when its lookup
  // finds nothing.
  startWith (Setting::InSmm, false);
  platform ().log ().failNth ("gSmst->SmmRegisterProtocolNotify", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (construct (), EFI_OUT_OF_RESOURCES);
}

// A registration that fails and leaves junk behind registered nothing: the destructor has nothing
// to cancel.
TEST_F (Variable, FailedRegistrationLeavingJunkIsNotCancelled)
{
  startWith (Setting::InSmm, false);
  constexpr sim::Service notify = sim::Service::SmstSmmRegisterProtocolNotify;
  platform ().log ().failNth (notify, 1, EFI_OUT_OF_RESOURCES);
  // Runs right after the failed call and writes junk into its registration output, as a service
  // might do on error. The status alone must decide whether the value is kept.
  platform ().log ().afterNth ("gSmst->SmmRegisterProtocolNotify", 1, [this] {
    sim::junkOnError (notify, EFI_OUT_OF_RESOURCES).rewrite (*platform ().log ().callsOf (notify).back ());
  });
  EXPECT_EQ (construct (), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mSmmVariableRegistration, nullptr);
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  // The single call is the failed registration. A destructor that tried to cancel the junk value
  // would raise the count to 2.
  EXPECT_EQ (platform ().log ().countCalls (notify), 1u);
}

// Outside SMM: the runtime service until ExitBootServices, then refusals without any service call.
class VariableOutsideSmm : public Variable, public ::testing::WithParamInterface<Setting> {};

TEST_P (VariableOutsideSmm, RuntimeServiceUntilExitBootServices)
{
  startWith (GetParam ());
  ASSERT_EQ (construct (), EFI_SUCCESS);
  EXPECT_EQ (mVariableSmst, nullptr);
  EXPECT_EQ (mVariableRuntimeServices, platform ().tables ().runtimeServices ());
  // The event must be tied to the ExitBootServices group and to the library's own notify function,
  // because that function is what stops later reads.
  const sim::EventRecord *event = platform ().events ().find (mVariableExitBootServicesEvent);
  ASSERT_NE (event, nullptr);
  EXPECT_EQ (event->tpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ (event->notify, &VariableExitBootServicesNotify);
  EXPECT_TRUE (sim::sameGuid (*event->group, gEfiEventExitBootServicesGuid));

  const Read r = read ();
  ASSERT_EQ (r.status, EFI_SUCCESS);
  EXPECT_EQ (r.size, 40u);
  // Outside SMM the buffer comes from boot services pool. Those services end at ExitBootServices,
  // which is why reads are refused afterwards.
  EXPECT_TRUE (platform ().memory ().inBootPool (r.data, r.size));
  EXPECT_EQ (platform ().log ().countCalls ("gRT->GetVariable"), 2u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmVariable->SmmGetVariable"), 0u);
  FreePoolBuffer (r.data);

  EXPECT_EQ (sim::signalExitBootServices (platform ()), 1u);
  EXPECT_EQ (mVariableAtRuntime, 1);
  // Counts every logged call, not just variable reads, so the comparison below also rules out an
  // attempt to allocate.
  const size_t callsBefore = platform ().log ().callCount ();
  const Read late = read ();
  // The refusal shows up as a failed allocation, not as the EFI_UNSUPPORTED given when no variable
  // service is known. AllocateVariableBuffer returns null on its own as well.
  EXPECT_EQ (late.status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (late.untouched ());
  EXPECT_EQ (AllocateVariableBuffer (16), nullptr);
  EXPECT_EQ (platform ().log ().callCount (), callsBefore);

  // The notification closed its own event; the destructor has nothing left to close.
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  // The one close is the notification's. A second would mean that the destructor closed an event
  // that no longer exists.
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), 1u);
  EXPECT_EQ (imageAllocations (), 0u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

TEST_P (VariableOutsideSmm, EventClosedAndCreateFailureReturned)
{
  startWith (GetParam ());
  ASSERT_EQ (construct (), EFI_SUCCESS);
  // Copied first, so that the event can still be looked up whatever the destructor does to the
  // global.
  EFI_EVENT event = mVariableExitBootServicesEvent;
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_TRUE (platform ().events ().find (event)->closed);
  EXPECT_TRUE (assertions ().empty ());

  // The second half needs a fresh platform, as the library has already been constructed and
  // destructed on the first. No variable is stored, because the constructor is expected to fail
  // before any read.
  fwstate::ResetFirmwareState ();
  Start (GetParam ());
  platform ().log ().failNth ("gBS->CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (construct (), EFI_OUT_OF_RESOURCES);
}

// Both settings must lead the constructor to the runtime route, so the same checks run on each.
INSTANTIATE_TEST_SUITE_P (, VariableOutsideSmm, ::testing::Values (Setting::NoSmmBase2, Setting::InSmmFalse),
                          [] (const ::testing::TestParamInfo<Setting> &info) { return settingName (info.param); });

// An event that was not created is not closed, whatever the failed creation wrote.
TEST_F (Variable, FailedEventCreationLeavesNothingToClose)
{
  startWith (Setting::InSmmFalse);
  // Replaces the entry in the boot services table and therefore has to come before construct (),
  // which calls through it.
  platform ().tables ().bootServices ()->CreateEventEx = simtest::CreateEventExFailingWithJunk;
  EXPECT_EQ (construct (), EFI_OUT_OF_RESOURCES);
  // The constructor must leave the handle null on failure, since the destructor closes whatever
  // non-null event it finds there.
  EXPECT_EQ (mVariableExitBootServicesEvent, nullptr);
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), 0u);
  EXPECT_TRUE (assertions ().empty ());
}

TEST_F (Variable, DestructorReportsAFailingClose)
{
  startWith (Setting::InSmmFalse);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  platform ().log ().failNth ("gBS->CloseEvent", 1, EFI_INVALID_PARAMETER);
  // A failing close does not change the destructor's status: it still returns EFI_SUCCESS, and the
  // failure is visible only in the one assertion report.
  EXPECT_EQ (VariableLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  const auto reports = assertions ();
  ASSERT_EQ (reports.size (), 1u);
  EXPECT_EQ (reports[0].file, "Library/DxeVariableLib/DxeVariable");
  EXPECT_EQ (reports[0].expression, "!EFI_ERROR (Status)");
}

// The two flash regions the constructor records.
class VariableFlashRegions : public Variable {
 protected:
  // PCD access is set up here, ahead of the library under test. Each test then publishes its own
  // flash map before calling construct (), because the constructor is where the three mMap values
  // are recorded.
  void SetUp () override
  {
    startWith (Setting::InSmm);
    sim::installPcd (platform ());
    ASSERT_EQ (PcdAccessConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  }
};

TEST_F (VariableFlashRegions, RecordsTheFirstRegionAndTheVolumeContents)
{
  const sim::DefaultFlash flash = sim::publishDefaultFlashMap (platform (), 0x78);
  ASSERT_EQ (construct (), EFI_SUCCESS);
  EXPECT_EQ (mMapRegionAddress, flash.firstRegion);
  EXPECT_EQ (mMapRegionSize, sim::DefaultFlash::kRegionSize);
  // The recorded address is not the start of the volume region but 0x78 beyond it, the offset
  // given when the map was published. A region at 0x2000 would give 0x2078.
  EXPECT_EQ (mMapVolumeDataAddress, flash.volumeRegion + 0x78);
}

TEST_F (VariableFlashRegions, MissingVolumeRegionReadsNothingAtAddressZero)
{
  // Only the first region, with a non-zero identifier, so that the by-identifier lookup fails too.
  sim::FlashMapLayout layout;
  // The map is valid but holds a single entry, whose identifier is kVendor instead of zero.
  layout.baseAddress = 0x1000;
  layout.entries = { { gFlashRegionFirstTypeGuid, kVendor, 0, 0x100, 0 } };
  sim::publishFlashMap (platform (), layout);
  // A non-zero start value shows that the constructor stores 0 itself when the region is missing,
  // instead of leaving an old address in place.
  mMapVolumeDataAddress = 0xBAD;

  // Working out the contents address involves reading from the volume region. If the missing
  // region were taken as address 0, the guard would catch that access.
  const sim::RunResult run = platform ().guard ().run ([this] { return construct (); });
  ASSERT_TRUE (run.returned ()) << run.message;
  // Missing flash regions are not an error for the constructor: it succeeds and leaves all three
  // values at 0, which users of them have to expect.
  EXPECT_EQ (run.value, EFI_SUCCESS);
  EXPECT_EQ (mMapRegionAddress, 0u);
  EXPECT_EQ (mMapRegionSize, 0u);
  EXPECT_EQ (mMapVolumeDataAddress, 0u);
}

}  // namespace
}  // namespace config_test
