// The runner judges the real image by the driver's own rules: the hook as the driver places it, the
// Compatibility16 table the driver far-calls, the block the image must lie in. Each case is a hook
// file, a BIOS or a placement a platform can hand over, and the run's verdict on it.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "sim/core/text.h"
#include "sim/legacy/firmware_volume.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/runner.h"
#include "support/case_names.h"
#include "support/hook_file.h"
#include "support/platform_faults.h"
#include "support/run_report.h"

namespace sim::scenario {
namespace {

bool
warned (const RunReport &report, const std::string &text)
{
  return std::any_of (report.warnings.begin (), report.warnings.end (), [&] (const std::string &w) { return w.find (text) != std::string::npos; });
}

// The shipped volume with the hook file's first section header naming `size` bytes (0: as built).
std::string
volumeWithSectionSize (const char *name, uint32_t size)
{
  std::vector<uint8_t> bytes = readFile (defaultVolumePath ());
  if (size != 0) {
    fv::ParseResult parsed = fv::parseVolume (bytes);
    const fv::ParsedFile *file = simtest::hookFile (parsed);
    EXPECT_NE (file, nullptr);
    if (file != nullptr) {
      simtest::setSectionSize (bytes, *file, size);
    }
  }
  std::string path = (std::filesystem::temp_directory_path () / (std::string ("tarvelo-judge-") + name + ".fv")).string ();
  std::ofstream (path, std::ios::binary).write ((const char *)bytes.data (), (std::streamsize)bytes.size ());
  return path;
}

// ---- the hook as the driver places it ----

struct HookFileCase {
  const char *name;
  uint32_t sectionSize;  // what the first section header names (0: the file as built)
  bool warned;           // the section stream is malformed
};

void
PrintTo (const HookFileCase &c, std::ostream *os)
{
  *os << c.name;
}

class HookJudged : public testing::TestWithParam<HookFileCase> {};

// The driver places the contents past the first 4 bytes whatever the header names, and the hook
// works: the run passes (the default scenario's 5F10h answers and hook bytes), the region shows the
// image at E0000h, and a malformed stream is a warning beside the verdict, not a failure.
TEST_P (HookJudged, InstalledHookIsFoundWhateverTheHeaderSays)
{
  const HookFileCase &c = GetParam ();
  RunOptions options;
  options.volumePath = volumeWithSectionSize (c.name, c.sectionSize);
  Runner runner (defaultScenario (), options);
  RunReport report = runner.run ();
  std::filesystem::remove (options.volumePath);
  EXPECT_TRUE (report.passed ()) << simtest::reportFailures (report);
  EXPECT_EQ (report.exitCode (), 0);
  LegacyRegionView region = legacyRegion (*runner.platform ());
  ASSERT_TRUE (region.hookAddress.has_value ());
  EXPECT_EQ (*region.hookAddress, kLegacyRegionStart);
  EXPECT_EQ (region.hookSize, readFile (defaultHookImagePath ()).size ());
  EXPECT_EQ (warned (report, "the INT 15h hook file's sections are malformed"), c.warned) << simtest::reportFailures (report);
  const Event *result = simtest::reportEvent (report, "result");
  ASSERT_NE (result, nullptr);
  EXPECT_EQ (result->number ("warnings"), c.warned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P (, HookJudged,
                          testing::Values (HookFileCase{ "AsBuilt", 0, false }, HookFileCase{ "HeaderNames3Bytes", 3, true },
                                           HookFileCase{ "HeaderNames14Bytes", 14, true }),
                          casenames::ByName ());

// ---- the Compatibility16 table the driver far-calls ----

struct TableCase {
  const char *name;
  const char *bios;
  uint32_t table;       // the table the driver uses, named by the story
  const char *warning;  // what is said of it
};

void
PrintTo (const TableCase &c, std::ostream *os)
{
  *os << c.name;
}

class TableJudged : public testing::TestWithParam<TableCase> {};

// The table is the first "$EFI" on a 16-byte step from FE000h up, as the driver searches: a decoy
// below a sound table is the one named, and a bad checksum or length boots (as on q35) with a warning.
TEST_P (TableJudged, TheDriversTableIsNamedAndItsFaultsWarned)
{
  const TableCase &c = GetParam ();
  Scenario scenario = defaultScenario ();
  scenario.csm16 = std::string (TARVELO_FIXTURE_DIR) + "/" + c.bios + ".bin";
  Runner runner (scenario);
  RunReport report = runner.run ();
  ASSERT_TRUE (report.boot.loaded) << report.boot.loadError;
  EXPECT_TRUE (report.passed ()) << simtest::reportFailures (report);
  const Event *region = simtest::reportEvent (report, "region");
  ASSERT_NE (region, nullptr);
  EXPECT_EQ (region->number ("compatibility16_table"), c.table);
  EXPECT_EQ (legacyWorld (*runner.platform ())->tableAddress (), c.table);
  ASSERT_EQ (report.warnings.size (), 1u) << simtest::reportFailures (report);
  EXPECT_NE (report.warnings[0].find (c.warning), std::string::npos) << report.warnings[0];
}

INSTANTIATE_TEST_SUITE_P (, TableJudged,
                          testing::Values (TableCase{ "BadChecksum", "PlatformBiosBadChecksum", 0xFFE80,
                                                      "the Compatibility16 table at FFE80h does not sum to 0 (its 83 bytes sum to FFh)" },
                                           TableCase{ "ZeroLength", "PlatformBiosZeroLength", 0xFFE80,
                                                      "the Compatibility16 table at FFE80h has TableLength 0" },
                                           TableCase{ "DecoyBelowASoundTable", "PlatformBiosDecoyTable", 0xFE010,
                                                      "the Compatibility16 table at FE010h does not sum to 0" }),
                          casenames::ByName ());

// ---- the block the image must lie in ----

struct PlacementCase {
  const char *name;
  uint32_t movedTo;  // where the image is moved once start-up is over, as a driver taking other room would leave it (0: to end at EFFFFh)
  bool fails;
};

void
PrintTo (const PlacementCase &c, std::ostream *os)
{
  *os << c.name;
}

class PlacementJudged : public testing::TestWithParam<PlacementCase> {};

// The driver asks for room in the E0000h block: an image found anywhere else in E0000h-FFFFFh, even
// partly, fails the run as q35's check does, whatever the scenario expects.
TEST_P (PlacementJudged, AnImageOutsideTheE0000BlockFailsTheRun)
{
  const PlacementCase &c = GetParam ();
  if (c.fails) {
    simtest::ExpectPlatformFaults ({ FaultKind::Misuse });
  }
  Scenario scenario = defaultScenario ();
  scenario.steps.clear ();  // the INT 15h vector still names the image's first place
  RunOptions options;
  options.afterStartup = [&c] (Platform &platform) {
    LegacyWorld &world = *legacyWorld (platform);
    const size_t size = readFile (defaultHookImagePath ()).size ();
    std::vector<uint8_t> image = world.read (kLegacyRegionStart, size);
    world.write (kLegacyRegionStart, std::vector<uint8_t> (size, 0));
    world.write (c.movedTo != 0 ? c.movedTo : 0xF0000 - (uint32_t)size, image);
  };
  Runner runner (scenario, options);
  RunReport report = runner.run ();
  LegacyRegionView region = legacyRegion (*runner.platform ());
  ASSERT_TRUE (region.hookAddress.has_value ());
  EXPECT_EQ (*region.hookAddress, c.movedTo != 0 ? c.movedTo : 0xF0000 - region.hookSize);
  EXPECT_EQ (report.passed (), !c.fails) << simtest::reportFailures (report);
  const bool named = std::any_of (report.platformFaults.begin (), report.platformFaults.end (),
                                  [] (const std::string &f) { return f.find ("the hook image is not at E0000-EFFFF") != std::string::npos; });
  EXPECT_EQ (named, c.fails);
}

INSTANTIATE_TEST_SUITE_P (, PlacementJudged,
                          testing::Values (PlacementCase{ "ElsewhereInTheBlock", 0xE1000, false },
                                           PlacementCase{ "EndingAtTheBlockEnd", 0, false },
                                           PlacementCase{ "StraddlingTheBlockEnd", 0xEFF80, true },
                                           PlacementCase{ "InTheF0000Block", 0xF1000, true }),
                          casenames::ByName ());

// ---- an SMI raised during the entry ----

// A BIOS that raises the hook's SMI inside Legacy16GetTableAddress, while the driver starts in SMM:
// the chipset holds the SMI until the entry returns, so it is taken then, with the CPU's own save
// state, and the story tells it; the scenario's first SMI still finds CPU 0's saved AL and BX.
TEST (HeldSmiJudged, AnSmiRaisedDuringTheEntryIsTakenAfterItAndTold)
{
  Scenario scenario = defaultScenario ();
  scenario.csm16 = std::string (TARVELO_FIXTURE_DIR) + "/PlatformBiosSmiInEntry.bin";
  Runner runner (scenario);
  RunReport report = runner.run ();
  ASSERT_TRUE (report.boot.loaded) << report.boot.loadError;
  EXPECT_TRUE (report.passed ()) << simtest::reportFailures (report);
  auto held = std::find_if (report.events.begin (), report.events.end (), [] (const Event &e) { return e.kind == "smi" && e.text ("from") == "entry"; });
  ASSERT_NE (held, report.events.end ()) << "the SMI raised during the entry is not told";
  EXPECT_EQ (held->number ("value"), 0xC1u);
  EXPECT_EQ (held->text ("result"), "EFI_SUCCESS");
  ASSERT_FALSE (held->lines.empty ());
  EXPECT_EQ (held->lines[0], "SMI 0xC1 raised by 16-bit code during the entry (out 0xB2 on CPU 0): held while the driver ran in SMM, "
                             "taken once the entry returned: handler matched CPU 0, EFI_SUCCESS");
  // Told after the entry's status and before anything the scenario's steps do.
  auto entry = std::find_if (report.events.begin (), report.events.end (), [] (const Event &e) { return e.kind == "entry"; });
  auto firstStep = std::find_if (report.events.begin (), report.events.end (), [] (const Event &e) { return e.kind == "smi" && e.text ("from") != "entry"; });
  EXPECT_LT (entry, held);
  EXPECT_LT (held, firstStep);
  const std::vector<LegacySmi> &smis = legacyWorld (*runner.platform ())->smis ();
  ASSERT_FALSE (smis.empty ());
  EXPECT_TRUE (smis.front ().held);
  EXPECT_EQ (smis.front ().before.X.BX, 2u) << "raised inside the allocation call for the E0000h block";
}

// ---- a BIOS call that never returns ----

// The allocation call is abandoned at the bound on a far call, in the words q35 uses for the same
// BIOS (q35.bios_call_bounded): the driver answers EFI_OUT_OF_RESOURCES and the run fails.
TEST (BoundedBiosCallJudged, ACallThatNeverReturnsIsAbandonedAndNamed)
{
  simtest::ExpectPlatformFaults ({ FaultKind::Misuse });
  Scenario scenario = defaultScenario ();
  scenario.csm16 = std::string (TARVELO_FIXTURE_DIR) + "/PlatformBiosGetTableHangs.bin";
  Runner runner (scenario);
  RunReport report = runner.run ();
  ASSERT_TRUE (report.booted) << report.boot.run.message;
  EXPECT_EQ (report.boot.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (report.exitCode (), 1);
  LegacyWorld &world = *legacyWorld (*runner.platform ());
  const std::string named = formatText ("misuse: LegacyBios->FarCall86 %04X:%04X: instruction bound of 2000000 exceeded at F000:", world.callSegment (),
                                        world.callOffset ());
  ASSERT_EQ (report.platformFaults.size (), 1u) << simtest::reportFailures (report);
  EXPECT_EQ (report.platformFaults[0].rfind (named, 0), 0u) << report.platformFaults[0];
}

}  // namespace
}  // namespace sim::scenario
