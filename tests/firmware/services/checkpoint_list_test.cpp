// Checkpoint list publication: the existing head of the image's own environment, or a new empty one.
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
#include "sim/core/tables.h"
#include "support/firmware_fixture.h"

#include "Guids.h"

namespace config_test {

using simtest::ConfigFixture;
using simtest::Setting;
using simtest::settingName;
namespace {

// Only InSmm leads to the SMM environment. NoSmmBase2 and InSmmFalse both lead to Boot, so the
// boot side is reached in two ways.
sim::Environment
environmentOf (Setting setting)
{
  return setting == Setting::InSmm ? sim::Environment::Smm : sim::Environment::Boot;
}
// The complement of environmentOf, used to plant a list that publication must leave alone.
sim::Environment
otherEnvironment (Setting setting)
{
  return setting == Setting::InSmm ? sim::Environment::Boot : sim::Environment::Smm;
}

class CheckpointList : public ConfigFixture, public ::testing::WithParamInterface<Setting> {
 protected:
  EFI_STATUS publish () { return PublishCheckpointList (nullptr, platform ().tables ().systemTable ()); }
  // Sums both install services, so zero rules out an install in either environment, while one does
  // not tell which service made it.
  size_t installs ()
  {
    return platform ().log ().countCalls ("gSmst->SmmInstallProtocolInterface") + platform ().log ().countCalls ("gBS->InstallProtocolInterface");
  }
  // Counts both pools for the same reason: a reused list must cost no allocation from either.
  size_t allocations ()
  {
    return platform ().log ().countCalls ("gSmst->SmmAllocatePool") + platform ().log ().countCalls ("gBS->AllocatePool");
  }
};

TEST_P (CheckpointList, ExistingListOfTheSameEnvironmentIsReused)
{
  Start (GetParam ());
  // Planted before publish () runs, so the lookup can find it. Comparing pointers then shows that
  // this very head is adopted, not a copy.
  LIST_ENTRY *existing = sim::prePublishCheckpointList (platform (), environmentOf (GetParam ()));
  EXPECT_EQ (publish (), EFI_SUCCESS);
  EXPECT_EQ (mCpList, existing);
  EXPECT_EQ (allocations (), 0u);
  EXPECT_EQ (installs (), 0u);
}

TEST_P (CheckpointList, NewEmptyHeadWhenOnlyTheOtherEnvironmentHasOne)
{
  Start (GetParam ());
  LIST_ENTRY *foreign = sim::prePublishCheckpointList (platform (), otherEnvironment (GetParam ()));
  EXPECT_EQ (publish (), EFI_SUCCESS);
  ASSERT_NE (mCpList, nullptr);
  EXPECT_NE (mCpList, foreign);
  // An empty list is circular: both links point back at the head itself, not to null.
  EXPECT_EQ (mCpList->ForwardLink, mCpList);
  EXPECT_EQ (mCpList->BackLink, mCpList);
  // After publication each environment still answers with its own head, so the new one neither
  // replaces nor hides the foreign one.
  EXPECT_EQ (sim::findCheckpointList (platform (), environmentOf (GetParam ())), mCpList);
  EXPECT_EQ (sim::findCheckpointList (platform (), otherEnvironment (GetParam ())), foreign);
  // The head always comes from the SMM pool, and lives on.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmAllocatePool"), 1u);
  EXPECT_TRUE (platform ().memory ().inSmram (mCpList, sizeof (LIST_ENTRY)));
  EXPECT_EQ (imageAllocations (), 1u);
  EXPECT_EQ (installs (), 1u);
}

TEST_P (CheckpointList, FailedAllocationIsReportedAndNothingInstalled)
{
  Start (GetParam ());
  // The failed allocation must stop publication before the install, or a null head would be
  // published.
  platform ().log ().failNth ("gSmst->SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (publish (), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mCpList, nullptr);
  EXPECT_EQ (installs (), 0u);
  const auto reports = assertions ();
  // Fatal on a wrong count, because reports[0] is read next.
  ASSERT_EQ (reports.size (), 1u);
  EXPECT_EQ (reports[0].file, "Library/DxeVantorCpLib/DxeVantorCpLib");
  EXPECT_EQ (reports[0].expression, "mCpList != ((void *) 0)");
}

TEST_P (CheckpointList, FailedInstallIsReturnedAndTheHeadKept)
{
  Start (GetParam ());
  // The install service follows the environment although the pool does not: InSmm fails the SMM
  // install, the other two settings the boot services one.
  const char *install = GetParam () == Setting::InSmm ? "gSmst->SmmInstallProtocolInterface" : "gBS->InstallProtocolInterface";
  platform ().log ().failNth (install, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (publish (), EFI_OUT_OF_RESOURCES);
  // The error is returned without a rollback: mCpList stays set and its one allocation stays live.
  ASSERT_NE (mCpList, nullptr);
  EXPECT_EQ (imageAllocations (), 1u);
}

// Runs each TEST_P above once per setting, with settingName supplying the test's suffix.
INSTANTIATE_TEST_SUITE_P (, CheckpointList,
                          ::testing::Values (Setting::InSmm, Setting::NoSmmBase2, Setting::InSmmFalse),
                          [] (const ::testing::TestParamInfo<Setting> &info) { return settingName (info.param); });

// Not parameterized, since its test starts only in InSmm.
class CheckpointListSmm : public ConfigFixture {};

TEST_F (CheckpointListSmm, FailedGetSmstLocationAllocatesNothing)
{
  Start (Setting::InSmm);
  platform ().log ().failNth ("SmmBase2->GetSmstLocation", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (PublishCheckpointList (nullptr, platform ().tables ().systemTable ()), EFI_DEVICE_ERROR);
  // Without the SMM table neither the pool nor the protocol lookup may be used, so the error
  // returns before both.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmAllocatePool"), 0u);
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 0u);
}

}  // namespace
}  // namespace config_test
