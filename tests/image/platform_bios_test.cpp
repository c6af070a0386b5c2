// The real image out of the real volume on the default scenario, with a Compatibility16 BIOS named the
// way an integrator names theirs: our own binary by path, and the platform-like fixture BIOS, which
// answers from the top of the E0000h block with DS:BX = EDB9:0000, in its full variants fails the
// allocation with codes and carry flags our BIOS never uses, and in one keeps its table where the
// driver does not look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "sim/core/smm_cpu.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/runner.h"
#include "sim/core/image.h"
#include "support/run_report.h"

namespace sim::scenario {
namespace {

struct BiosCase {
  const char *name;
  std::string path;
  EFI_STATUS entry;    // EFI_SUCCESS: the hook is installed
  uint32_t eBlockTop;  // where a top-down BIOS starts (0: ours, from the bottom)
  uint16_t e801Ax;     // INT 15h E801h through the hook to the BIOS (AH = 86h: unsupported)
  bool e801Carry;
};

void
PrintTo (const BiosCase &c, std::ostream *os)
{
  *os << c.name;
}

std::string
fixture (const char *name)
{
  return std::string (TARVELO_FIXTURE_DIR) + "/" + name + ".bin";
}

const BiosCase kCases[] = {
  { "OursByPath", std::string (TARVELO_IMAGE_DIR) + "/Compatibility16.bin", EFI_SUCCESS, 0, 0x86, true },
  { "PlatformBios", fixture ("PlatformBios"), EFI_SUCCESS, 0xEDC80, 0x3C00, false },
  { "FullWithCarryAndBufferTooSmall", fixture ("PlatformBiosFull"), EFI_OUT_OF_RESOURCES, 0, 0x3C00, false },
  { "FullWithoutCarry", fixture ("PlatformBiosFullNoCarry"), EFI_OUT_OF_RESOURCES, 0, 0x3C00, false },
  { "FullWithCarryOnly", fixture ("PlatformBiosFullCarryOnly"), EFI_OUT_OF_RESOURCES, 0, 0x3C00, false },
  // A valid table at FC000h: the CSM uses it, the driver looks only from FE000h up.
  { "TableBelowTheDriversSearch", fixture ("PlatformBiosLowTable"), EFI_NOT_FOUND, 0, 0x3C00, false },
};

class PlatformBiosBoot : public testing::TestWithParam<BiosCase> {};

TEST_P (PlatformBiosBoot, HookPlacedOrCleanFailure)
{
  const BiosCase &c = GetParam ();
  Scenario scenario = defaultScenario ();
  scenario.csm16 = c.path;
  Runner runner (scenario);
  RunReport report = runner.run ();
  ASSERT_TRUE (report.boot.loaded) << report.boot.loadError;
  Platform &platform = *runner.platform ();
  LegacyWorld &world = *legacyWorld (platform);
  EXPECT_TRUE (world.initResult ().completed) << "initialised through function 0";
  LegacyRegionView region = legacyRegion (platform);
  EXPECT_TRUE (region.locked);
  EXPECT_TRUE (report.platformFaults.empty ());

  // The region event names the binary and where it was placed: ending at 1 MiB.
  const Event *event = simtest::reportEvent (report, "region");
  ASSERT_NE (event, nullptr);
  EXPECT_EQ (event->text ("bios"), c.path);
  EXPECT_EQ (event->number ("bios_base"), 0x100000u - readFile (c.path).size ());

  auto shown = [&] (const char *text) {
    return std::any_of (report.consoleLines.begin (), report.consoleLines.end (), [&] (const std::string &l) { return l.find (text) != std::string::npos; });
  };
  if (c.entry == EFI_SUCCESS) {
    EXPECT_TRUE (report.passed ()) << "the default scenario's expectations";
    // Where the BIOS answered: the hook file (image and its 4-byte section header), aligned down to 16.
    uint32_t fileSize = (uint32_t)readFile (defaultHookImagePath ()).size () + 4;
    uint32_t expected = c.eBlockTop != 0 ? (c.eBlockTop - fileSize) & ~0xFu : kLegacyRegionStart;
    ASSERT_TRUE (region.hookAddress.has_value ());
    EXPECT_EQ (*region.hookAddress, expected);
    char announced[64];
    std::snprintf (announced, sizeof announced, "CSM16 Hook TablePtr = 0x%x", expected);
    EXPECT_TRUE (shown (announced)) << announced;
    EXPECT_EQ (region.int15Vector >> 16, expected >> 4) << "the hook's own segment";
  } else {
    EXPECT_EQ (report.boot.status, c.entry);
    EXPECT_EQ (shown ("No Legacy16 table found"), c.entry == EFI_NOT_FOUND);
    EXPECT_FALSE (region.hookAddress.has_value ());
    EXPECT_TRUE (platform.smmCpus ().activeSwHandlers (0xC1).empty ());
    EXPECT_EQ (region.int15Vector >> 16, kLowPmmStart >> 4) << "INT 15h stays with the BIOS's handler in its pool";
  }

  // A function the hook does not serve reaches the BIOS, whose handler may live in its low pool.
  Int15Call e801 = runInt15 (platform, { { "ax", 0xE801 } }, 0);
  ASSERT_TRUE (e801.ran) << e801.error;
  EXPECT_EQ (c.e801Ax == 0x86 ? e801.after["ax"] >> 8 : e801.after["ax"], c.e801Ax);
  EXPECT_EQ (e801.carry, c.e801Carry);
}

INSTANTIATE_TEST_SUITE_P (, PlatformBiosBoot, testing::ValuesIn (kCases), [] (const auto &info) { return std::string (info.param.name); });

}  // namespace
}  // namespace sim::scenario
