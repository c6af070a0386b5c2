// Binding of the global service table pointers by the first constructors.
#include <string>
#include <vector>

#include "hook/Int15Hook.h"
#include "sim/core/call_log.h"
#include "sim/core/protocols.h"
#include "sim/robustness/output_faults.h"
#include "sim/core/guard.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"
#include "support/firmware_fixture.h"

namespace {

using simtest::PlatformTest;

// The tests call the constructors that bind gSmst, gBS, gRT, gST and gImageHandle, then check the
// resulting pointers, the exact service calls made and the assertion reports raised. These
// constructors return EFI_SUCCESS even when something is missing, so a failure shows up only in
// the pointers and the reports. The globals are shared state: tests of the SMM binding clear them
// with Unbind first, and loops call Start for each case.
constexpr const char *kSmmPath = "MdePkg/Library/SmmServicesTableLib/SmmServicesTableLib";
constexpr const char *kBootPath = "MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib";
constexpr const char *kRuntimePath = "MdePkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib";

std::string
At (const char *path, const char *expression)
{
  // Builds the text a report is expected to have: library path, a colon and the failed expression,
  // for example kBootPath followed by ": gST != ((void *) 0)". The expression must match the
  // asserted source text with NULL already expanded.
  return std::string (path) + ": " + expression;
}

class ServiceTables : public PlatformTest {};

// The constructor runs before gBS is bound; a report can only be delivered (and its record freed to
// the right pool) once gSmst and the SMRAM ranges are known, so tests that read reports pre-bind gSmst.
void
Unbind (bool keepSmst)
{
  gBS = nullptr;
  if (!keepSmst) {
    gSmst = nullptr;
  }
}

TEST_F (ServiceTables, SmmTableIsBoundThroughTheSystemTableArgument)
{
  Unbind (false);
  // gBS is null at this point, so the lookup can only go through the boot services of the system
  // table passed in.
  EXPECT_EQ (BindSmmServicesTable (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (gSmst, platform ().tables ().smst ());
  EXPECT_EQ (platform ().log ().callNames (), (std::vector<std::string>{ "gBS->LocateProtocol", "SmmBase2->GetSmstLocation" }));
  EXPECT_TRUE (platform ().log ().calls ()[0].args[0].is (gEfiSmmBase2ProtocolGuid));
  EXPECT_TRUE (Reports ().empty ());
}

TEST_F (ServiceTables, MissingSmmBase2IsReportedAndNothingIsCalledThroughIt)
{
  options.smmBase2 = false;
  Start ();
  Unbind (false);
  EXPECT_EQ (BindSmmServicesTable (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  // Success is returned although no table was bound, so callers cannot rely on the status.
  EXPECT_EQ (gSmst, nullptr);
  EXPECT_EQ (platform ().log ().callNames (), (std::vector<std::string>{ "gBS->LocateProtocol" }));

  // With a table already bound the reports can be delivered: both lookup assertions, in order.
  Unbind (true);
  // Unbind (true) only keeps what gSmst holds, and the run above left it null, so it is set by
  // hand here.
  gSmst = platform ().tables ().smst ();
  // Both the log and the listener are emptied so that the checks below cover the second call
  // alone.
  platform ().log ().clear ();
  listener->clear ();
  EXPECT_EQ (BindSmmServicesTable (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("SmmBase2->GetSmstLocation"), 0u);
  // Two reports from one call show that the constructor carries on after the first assertion, yet
  // it still makes no call through the missing protocol.
  EXPECT_EQ (Reports (), (std::vector<std::string>{ At (kSmmPath, "!EFI_ERROR (Status)"), At (kSmmPath, "InternalSmmBase2 != ((void *) 0)") }));
}

TEST_F (ServiceTables, LookupSucceedingWithoutAnInterfaceCallsNothing)
{
  Unbind (true);
  // Calls are addressed by absolute position, so callCount () + 1 is the next one made.
  platform ().log ().failCall (platform ().log ().callCount () + 1, EFI_SUCCESS);  // the lookup: success, no interface
  EXPECT_EQ (BindSmmServicesTable (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("SmmBase2->GetSmstLocation"), 0u);
  // The status is a success, so only the pointer assertion fires, unlike the missing-protocol
  // case, which raises both.
  EXPECT_EQ (Reports (), (std::vector<std::string>{ At (kSmmPath, "InternalSmmBase2 != ((void *) 0)") }));
}

// A failing lookup or GetSmstLocation that leaves junk in its output binds nothing and calls nothing
// through it.
TEST_F (ServiceTables, FailureLeavingJunkBindsNoTable)
{
  struct Case {
    const char *name;
    uint64_t call;  // 1: the lookup, 2: GetSmstLocation
    sim::Service service;
  } cases[] = { { "lookup", 1, sim::Service::BsLocateProtocol }, { "GetSmstLocation", 2, sim::Service::SmmBase2GetSmstLocation } };
  for (const Case &c : cases) {
    Start ();
    Unbind (false);
    sim::OutputFault junk = sim::junkOnError (c.service, EFI_DEVICE_ERROR);
    // The position is relative to the log as it stands after Start, so it has to be computed again
    // for each case.
    junk.seq = platform ().log ().callCount () + c.call;
    sim::armOutputFault (platform (), junk);
    const sim::RunResult run = platform ().guard ().run ([this] { return BindSmmServicesTable (nullptr, platform ().tables ().systemTable ()); });
    ASSERT_TRUE (run.returned ()) << c.name << ": " << run.message;
    EXPECT_EQ (gSmst, nullptr) << c.name;
    // The call number doubles as the expected count: a failure in call 1 allows 0 GetSmstLocation
    // calls, a failure in call 2 allows the 1 that failed.
    EXPECT_EQ (platform ().log ().countCalls ("SmmBase2->GetSmstLocation"), c.call - 1) << c.name;
    EXPECT_EQ (platform ().log ().calls ().size (), c.call) << c.name;
  }
}

TEST_F (ServiceTables, GetSmstLocationStatusIsNotTested)
{
  // gSmst stays bound so that a report could be delivered; the empty list below then means that
  // none was raised.
  Unbind (true);
  platform ().log ().failCall (platform ().log ().callCount () + 2, EFI_DEVICE_ERROR);  // GetSmstLocation
  EXPECT_EQ (BindSmmServicesTable (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_TRUE (Reports ().empty ());
}

TEST_F (ServiceTables, BootAndRuntimeTablesComeFromTheSystemTable)
{
  EFI_HANDLE handle = platform ().protocols ().boot ().newHandle ();
  EXPECT_EQ (BindBootServicesTables (handle, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (BindRuntimeServicesTable (handle, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (gImageHandle, handle);
  EXPECT_EQ (gST, platform ().tables ().systemTable ());
  EXPECT_EQ (gBS, platform ().tables ().bootServices ());
  EXPECT_EQ (gRT, platform ().tables ().runtimeServices ());
  EXPECT_TRUE (Reports ().empty ());
  // Binding only copies pointers out of the arguments, without calling a service.
  EXPECT_TRUE (platform ().log ().calls ().empty ());
}

TEST_F (ServiceTables, MissingPointersAreReportedWithoutReadingThroughThem)
{
  struct Case {
    const char *name;
    bool handle;
    bool systemTable;
    bool bootServices;
    bool runtimeServices;
    // Expected in the order raised, with the boot library's reports before the runtime library's
    // because it is bound first.
    std::vector<std::string> reports;
  } cases[] = {
    { "no handle", false, true, true, true, { At (kBootPath, "gImageHandle != ((void *) 0)") } },
    { "no system table", true, false, false, false, { At (kBootPath, "gST != ((void *) 0)"), At (kBootPath, "gBS != ((void *) 0)"), At (kRuntimePath, "gRT != ((void *) 0)") } },
    { "no boot services", true, true, false, true, { At (kBootPath, "gBS != ((void *) 0)") } },
    { "no runtime services", true, true, true, false, { At (kRuntimePath, "gRT != ((void *) 0)") } },
  };
  for (const Case &c : cases) {
    Start ();
    // A copy is edited so that the platform's own system table keeps its pointers. It lives for
    // one iteration, and gST refers to it only while this case is checked.
    EFI_SYSTEM_TABLE table = *platform ().tables ().systemTable ();
    if (!c.bootServices) table.BootServices = nullptr;
    if (!c.runtimeServices) table.RuntimeServices = nullptr;
    // When the table is absent, the two service flags have no effect on the argument; they are
    // false in that row so that gBS and gRT are expected to be null.
    EFI_SYSTEM_TABLE *argument = c.systemTable ? &table : nullptr;
    EFI_HANDLE handle = c.handle ? platform ().protocols ().boot ().newHandle () : nullptr;
    EXPECT_EQ (BindBootServicesTables (handle, argument), EFI_SUCCESS) << c.name;
    EXPECT_EQ (BindRuntimeServicesTable (handle, argument), EFI_SUCCESS) << c.name;
    // The argument is stored as given, null included: the assertion reports the problem but does
    // not prevent the assignment.
    EXPECT_EQ (gST, argument) << c.name;
    EXPECT_EQ (gBS, c.bootServices ? platform ().tables ().bootServices () : nullptr) << c.name;
    EXPECT_EQ (gRT, c.runtimeServices ? platform ().tables ().runtimeServices () : nullptr) << c.name;
    EXPECT_EQ (Reports (), c.reports) << c.name;
  }
}

}  // namespace
