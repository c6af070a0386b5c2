// End to end on the real image: the Setup bytes reach the hook image through the kernel configuration,
// and a successful boot keeps exactly the buffers that live on by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "Guids.h"
#include "sim/config/checkpoint_list.h"
#include "sim/config/flash_map.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/diagnostics/status_code.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/core/image.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"

namespace {

// Each test gets a fresh platform from this fixture. bootWith has to come first: it installs the
// services, sets world_ and volume_, and boots the driver. placedHook and constructorFailures then
// work out what happened from the call log and the status code listener, so before a boot they
// have nothing to read, and world_ is still null. The two pointers refer to objects the install
// functions return by reference; the fixture does not delete them.
class ConfigHookSettings : public ::testing::Test {
 protected:
  // A full default platform; `setup` absent: no Setup variable at all.
  sim::BootResult bootWith (std::optional<std::vector<uint8_t>> setup)
  {
    sim::installStatusCodeListener (platform_);
    sim::installPcd (platform_);
    sim::publishDefaultFlashMap (platform_);
    sim::installSmmVariable (platform_);
    sim::installRuntimeVariables (platform_);
    // An empty optional skips the write altogether, which is not the same as passing a zero-length
    // vector: that would still go to setSetup.
    if (setup) sim::setSetup (platform_, *setup);
    sim::HobListBuilder hobs;
    hobs.end ();
    sim::publishHobList (platform_, hobs);
    world_ = &sim::installLegacyWorld (platform_, {});
    volume_ = &sim::installFirmwareVolume (platform_, sim::readFile (sim::defaultVolumePath ()));
    return sim::bootFromVolume (platform_, *volume_);
  }

  // The placed hook image: the driver far-calls its initialisation entry at image offset 3.
  std::optional<std::vector<uint8_t>> placedHook ()
  {
    // The log also holds far calls with other offsets, such as the allocation request, so the
    // offset in args[2] picks out the initialisation call and args[1] gives its segment.
    for (const sim::CallRecord *call : platform_.log ().callsNamed ("LegacyBios->FarCall86")) {
      if (call->args.size () < 3 || call->args[2].value != 3) continue;
      const uint32_t segment = (uint32_t)call->args[1].value;
      // Real-mode address: segment 0xE000 becomes linear 0xE0000. Ten bytes cover indexes 0 to 9,
      // enough for parameter bytes 7 and 8, and they are read as they stand now, not as they were
      // at the call.
      return world_->read (segment << 4, 10);
    }
    // No initialisation call was logged. Tests must check for this before dereferencing the
    // result.
    return std::nullopt;
  }

  std::vector<sim::AssertionReport> constructorFailures ()
  {
    std::vector<sim::AssertionReport> reports = sim::statusCodeListener (platform_).assertions ();
    // Filters the local vector down to assertions reported from the generated AutoGen file, whose
    // code runs the library constructors.
    reports.erase (std::remove_if (reports.begin (), reports.end (),
                                   [] (const sim::AssertionReport &r) { return r.file != "Tarvelo/Tarvelo/DEBUG/AutoGen"; }),
                   reports.end ());
    return reports;
  }

  sim::Platform platform_;
  sim::LegacyWorld *world_ = nullptr;
  sim::FirmwareVolume *volume_ = nullptr;
};

TEST_F (ConfigHookSettings, SetupBytes68And69BecomeHookBytes8And7)
{
  // Indexes 0 to 229. One byte less is the Setup229Bytes case below, where the hook bytes stay 0.
  std::vector<uint8_t> setup (230, 0);
  // Two different values, so that swapping the bytes would fail the test: 68 goes to hook byte 8
  // and 69 to byte 7.
  setup[68] = 0x5A;
  setup[69] = 0x3C;
  const sim::BootResult boot = bootWith (setup);
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message << "\n"
                           << platform_.log ().text ();
  ASSERT_EQ (boot.status, EFI_SUCCESS) << sim::statusName (boot.status) << "\n"
                                       << platform_.log ().text ();
  for (const sim::AssertionReport &r : constructorFailures ()) ADD_FAILURE () << r.text;

  const auto hook = placedHook ();
  ASSERT_TRUE (hook.has_value ());
  EXPECT_EQ ((*hook)[7], 0x3C);
  EXPECT_EQ ((*hook)[8], 0x5A);

  // What outlives a successful boot: the SMRAM range table and the checkpoint list head, both in SMRAM.
  std::vector<sim::Allocation> live = platform_.memory ().liveAllocations ();
  // Entries with sequence number 0 are left out of the count of two below.
  live.erase (std::remove_if (live.begin (), live.end (), [] (const sim::Allocation &a) { return a.seq == 0; }), live.end ());
  LIST_ENTRY *head = sim::findCheckpointList (platform_, sim::Environment::Smm);
  ASSERT_NE (head, nullptr);
  ASSERT_EQ (live.size (), 2u);
  // Sorting by size makes the indexes below predictable: a LIST_ENTRY is two pointers, 16 bytes on
  // a 64-bit build, while a single SMRAM descriptor already takes 32.
  std::sort (live.begin (), live.end (), [] (const auto &a, const auto &b) { return a.size < b.size; });
  EXPECT_EQ (live[0].address, (uint64_t)(uintptr_t)head);
  EXPECT_EQ (live[0].size, sizeof (LIST_ENTRY));
  EXPECT_EQ (live[1].size, platform_.memory ().smramMap ().size () * sizeof (EFI_SMRAM_DESCRIPTOR));
  for (const sim::Allocation &a : live) EXPECT_EQ (a.pool, sim::PoolId::Smram);
  platform_.memory ().checkPools ();
  EXPECT_TRUE (platform_.log ().faults ().empty ()) << platform_.log ().faultText ();
}

// Setup bytes 68 and 69 go to hook bytes 8 and 7; without a usable Setup both keep their default 0.
struct SetupCase {
  const char *name;
  // Total variable size in bytes, or nullopt for no variable. A given size must be at least 70,
  // because the test writes index 69 unchecked.
  std::optional<size_t> size;
  uint8_t byte7, byte8;
};

// The base fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConfigHookSettingsFromSetup : public ConfigHookSettings, public ::testing::WithParamInterface<SetupCase> {};

TEST_P (ConfigHookSettingsFromSetup, HookBytes7And8)
{
  const SetupCase &c = GetParam ();
  std::optional<std::vector<uint8_t>> setup;
  if (c.size) {
    // The filler is neither 0 nor an expected value, so a read from the wrong offset shows up as
    // 0x11 instead of passing for the default.
    setup.emplace (*c.size, 0x11);
    (*setup)[68] = 0x5A;
    (*setup)[69] = 0x3C;
  }
  const sim::BootResult boot = bootWith (setup);
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;
  // A missing or short Setup must not fail the installation, so success is expected in every case.
  ASSERT_EQ (boot.status, EFI_SUCCESS) << sim::statusName (boot.status);
  const auto hook = placedHook ();
  ASSERT_TRUE (hook.has_value ());
  EXPECT_EQ ((*hook)[7], c.byte7);
  EXPECT_EQ ((*hook)[8], c.byte8);
}

// 229 bytes still contain offsets 68 and 69, so the expected zeros show that the size decides, not
// whether those bytes exist. 300 shows that a longer variable is accepted.
INSTANTIATE_TEST_SUITE_P (, ConfigHookSettingsFromSetup,
                          ::testing::Values (SetupCase{ "Setup300Bytes", 300, 0x3C, 0x5A },
                                             SetupCase{ "NoSetup", std::nullopt, 0x00, 0x00 },
                                             SetupCase{ "Setup229Bytes", 229, 0x00, 0x00 }),
                          [] (const ::testing::TestParamInfo<SetupCase> &info) { return info.param.name; });

}  // namespace
