// The configuration libraries inside the real image: every constructor succeeds on a platform that has
// what they look for, the reads go where the SMM setting sends them, and a failed boot leaves exactly
// the buffer that lives on by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Guids.h"
#include "sim/config/checkpoint_list.h"
#include "sim/config/flash_map.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/core/protocols.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/diagnostics/status_code.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"
#include "sim/core/image_map.h"

namespace {

// What the image allocated: the simulator's components allocate outside any service call.
std::vector<sim::Allocation>
imageAllocations (sim::Platform &platform)
{
  std::vector<sim::Allocation> live = platform.memory ().liveAllocations ();
  live.erase (std::remove_if (live.begin (), live.end (), [] (const sim::Allocation &a) { return a.seq == 0; }), live.end ());
  return live;
}

size_t
setupReads (sim::Platform &platform, std::string_view service)
{
  size_t n = 0;
  for (const sim::CallRecord *call : platform.log ().callsNamed (service)) n += !call->args.empty () && call->args[0].name == "Setup";
  return n;
}

class ConfigBoot : public ::testing::Test {
 protected:
  // The configuration side of a default platform: PCD protocols, the flash map, variables with Setup,
  // a HOB list and the status code listener.
  void compose (sim::Platform &platform)
  {
    sim::installStatusCodeListener (platform);
    sim::installPcd (platform);
    flash_ = sim::publishDefaultFlashMap (platform);
    sim::installSmmVariable (platform);
    sim::installRuntimeVariables (platform);
    std::vector<uint8_t> setup (230, 0);
    setup[68] = 0x5A;
    setup[69] = 0x3C;
    sim::setSetup (platform, setup);
    sim::HobListBuilder hobs;
    hobs.end ();
    sim::publishHobList (platform, hobs);
  }
  std::vector<sim::AssertionReport> startUpFailures (sim::Platform &platform)
  {
    std::vector<sim::AssertionReport> reports = sim::statusCodeListener (platform).assertions ();
    reports.erase (std::remove_if (reports.begin (), reports.end (),
                                   [] (const sim::AssertionReport &r) { return r.file != "Tarvelo/Tarvelo/DEBUG/AutoGen"; }),
                   reports.end ());
    return reports;
  }
  sim::DefaultFlash flash_;
};

TEST_F (ConfigBoot, FailedBootKeepsOnlyTheCheckpointListHead)
{
  // Without the software-SMI dispatch the module entry fails after every constructor has run, in
  // whichever state the hook installation is.
  sim::PlatformOptions options;
  options.swDispatch2 = false;
  sim::Platform platform (options);
  compose (platform);

  const sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message << "\n"
                           << platform.log ().text ();
  EXPECT_TRUE (EFI_ERROR (boot.status)) << sim::statusName (boot.status);

  // Every constructor and destructor returned success.
  for (const sim::AssertionReport &r : startUpFailures (platform)) ADD_FAILURE () << r.text;

  // In SMM: the SMM PCD instance serves, Setup is read through the SMM protocol (size, then data).
  EXPECT_GT (platform.log ().countCalls ("SmmPcd->Get64"), 0u);
  EXPECT_EQ (platform.log ().countCalls ("Pcd->Get64"), 0u);
  EXPECT_EQ (setupReads (platform, "SmmVariable->SmmGetVariable"), 2u);
  EXPECT_EQ (setupReads (platform, "gRT->GetVariable"), 0u);
  EXPECT_EQ (platform.log ().countCalls ("gBS->CreateEventEx"), 0u);

  // The SMRAM range table went with the destructors; the checkpoint list head stays, published in SMM.
  LIST_ENTRY *head = sim::findCheckpointList (platform, sim::Environment::Smm);
  ASSERT_NE (head, nullptr);
  EXPECT_EQ (head->ForwardLink, head);
  EXPECT_EQ (head->BackLink, head);
  const std::vector<sim::Allocation> live = imageAllocations (platform);
  ASSERT_EQ (live.size (), 1u);
  EXPECT_EQ (live[0].address, (uint64_t)(uintptr_t)head);
  EXPECT_EQ (live[0].size, sizeof (LIST_ENTRY));
  EXPECT_EQ (live[0].pool, sim::PoolId::Smram);
  platform.memory ().checkPools ();
  EXPECT_TRUE (platform.log ().faults ().empty ()) << platform.log ().faultText ();
}

TEST_F (ConfigBoot, BrokenFlashMapAndMissingVariableProtocolStillStartUp)
{
  sim::PlatformOptions options;
  options.swDispatch2 = false;
  sim::Platform platform (options);
  sim::installStatusCodeListener (platform);
  sim::installPcd (platform);
  flash_ = sim::publishDefaultFlashMap (platform);
  flash_.table[17] ^= 0x40;  // the header no longer sums to 0
  sim::HobListBuilder hobs;
  hobs.end ();
  sim::publishHobList (platform, hobs);

  const sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message << "\n"
                           << platform.log ().text ();
  for (const sim::AssertionReport &r : startUpFailures (platform)) ADD_FAILURE () << r.text;
  EXPECT_EQ (setupReads (platform, "SmmVariable->SmmGetVariable"), 0u);
  EXPECT_EQ (setupReads (platform, "gRT->GetVariable"), 0u);

  // The constructor registered for the SMM variable protocol; the failed boot's destructor cancelled it,
  // so a later installation calls nothing in the image.
  const auto &notifications = platform.protocols ().smm ().notifications ();
  auto it = std::find_if (notifications.begin (), notifications.end (),
                          [] (const auto &n) { return sim::sameGuid (n.guid, gEfiSmmVariableProtocolGuid); });
  ASSERT_NE (it, notifications.end ());
  EXPECT_FALSE (it->active);
  const size_t lookups = platform.log ().countCalls ("gSmst->SmmLocateProtocol");
  sim::installSmmVariable (platform);
  EXPECT_EQ (platform.log ().countCalls ("gSmst->SmmLocateProtocol"), lookups);
  EXPECT_TRUE (platform.log ().faults ().empty ()) << platform.log ().faultText ();
}

// The variable library's constructor looks up both flash regions through the real image's flash map
// queries. Entries 64 bytes apart, the table ending right after the second entry's 52 used bytes:
// both regions are found.
TEST_F (ConfigBoot, FlashMapWhoseLastEntryEndsWithItsUsedBytes)
{
  sim::PlatformOptions options;
  options.swDispatch2 = false;
  sim::Platform platform (options);
  compose (platform);
  sim::FlashMapLayout layout;
  layout.baseAddress = flash_.firstRegion;
  layout.entrySize = 64;
  layout.length = 28 + 64 + 52;
  layout.entries = { { gFlashRegionFirstTypeGuid, gZeroGuid, 0, sim::DefaultFlash::kRegionSize, 0 },
                     { gFlashRegionVolumeTypeGuid, gZeroGuid, sim::DefaultFlash::kRegionSize, sim::DefaultFlash::kRegionSize, 0 } };
  sim::publishFlashMap (platform, layout);

  const sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;
  const sim::ImageMap *map = platform.image ().map ();
  ASSERT_NE (map, nullptr) << platform.image ().mapNote ();
  auto global = [&] (const char *name) {
    const sim::ImageSymbol *symbol = map->find (name);
    EXPECT_NE (symbol, nullptr) << name;
    return symbol == nullptr ? 0 : *(const uint64_t *)(uintptr_t)(platform.image ().base () + symbol->rva);
  };
  EXPECT_EQ (global ("mMapRegionAddress"), flash_.firstRegion);
  EXPECT_EQ (global ("mMapRegionSize"), sim::DefaultFlash::kRegionSize);
  EXPECT_EQ (global ("mMapVolumeDataAddress"), flash_.volumeRegion + 0x48);
  for (const sim::AssertionReport &r : startUpFailures (platform)) ADD_FAILURE () << r.text;
  EXPECT_TRUE (platform.log ().faults ().empty ()) << platform.log ().faultText ();
}

}  // namespace
