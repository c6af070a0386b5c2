// Booting the real image: where it lands, what the entry sees, and that every run starts fresh.
#include "support/platform_fixture.h"
#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"

namespace {

using ImageTest = simtest::PlatformFixture;

TEST_F (ImageTest, ImageLandsInSmramWithItsLoadedImageProtocol)
{
  // The device handle carries the volume protocol with a null interface: found, but no volume.
  EFI_HANDLE device = platform ().protocols ().boot ().install (gEfiFirmwareVolume2ProtocolGuid, nullptr);
  sim::BootResult result = boot (device);
  ASSERT_TRUE (result.ok ());
  EXPECT_TRUE (platform ().memory ().inSmram ((const void *)result.imageBase, result.imageSize));
  EXPECT_TRUE (platform ().memory ().inSmram ((const void *)result.entryPoint));

  void *found = nullptr;
  ASSERT_EQ (platform ().protocols ().boot ().handleProtocol (result.imageHandle, gEfiLoadedImageProtocolGuid, &found), EFI_SUCCESS);
  auto *loaded = (EFI_LOADED_IMAGE_PROTOCOL *)found;
  EXPECT_EQ (loaded->DeviceHandle, device);
  EXPECT_EQ (loaded->ImageCodeType, EfiRuntimeServicesCode);
  EXPECT_EQ ((uint64_t)(uintptr_t)loaded->ImageBase, result.imageBase);
  EXPECT_EQ (loaded->SystemTable, platform ().tables ().systemTable ());
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

TEST_F (ImageTest, ASecondBootOnOnePlatformIsRefused)
{
  ASSERT_TRUE (boot ().ok ());
  sim::BootResult again = platform ().image ().boot (simtest::imageBytes ());
  EXPECT_FALSE (again.loaded);
  EXPECT_NE (again.loadError.find ("already"), std::string::npos);
}

// Two platforms in a row see the same calls and statuses: nothing of the first run (module globals,
// pool contents) survives into the second.
TEST (ImageFreshness, EachPlatformBootsTheSameWay)
{
  ASSERT_FALSE (simtest::imageBytes ().empty ());
  std::vector<std::string> first;
  for (int run = 0; run < 2; run++) {
    sim::Platform platform;
    sim::BootResult result = platform.image ().boot (simtest::imageBytes ());
    ASSERT_TRUE (result.ok ()) << result.loadError << result.run.message;
    std::vector<std::string> lines;
    for (const sim::CallRecord &r : platform.log ().calls ()) {
      if (!r.isNote ()) {
        lines.push_back (std::string (r.name) + " " + r.resultText ());
      }
    }
    ASSERT_FALSE (lines.empty ()) << "the start-up calls services";
    if (run == 0) {
      first = lines;
    } else {
      EXPECT_EQ (lines, first);
    }
  }
}

}  // namespace
