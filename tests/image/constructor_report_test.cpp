// What the simulator reports from the image's symbols: each constructor and destructor as the image's
// own tables hold them, with the status each returned; every service call's calling function; and
// nothing guessed for an image without a map.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/scenario/runner.h"
#include "support/image_tables.h"

namespace sim::scenario {
namespace {

const std::string kScenarioDir = std::string (TARVELO_SOURCE_DIR) + "/scenarios";

std::vector<std::string>
namesOf (const std::vector<ConstructorReport> &reports)
{
  std::vector<std::string> out;
  for (const ConstructorReport &r : reports) {
    out.push_back (r.name);
  }
  return out;
}

// A successful entry runs the constructors only; an entry that fails runs the destructors after it.
TEST (ConstructorReport, FollowsTheImagesOwnTables)
{
  const std::vector<std::string> constructors = simtest::imageConstructors ();
  const std::vector<std::string> destructors = simtest::imageDestructors ();
  // The image's tables hold the fixed order; the call log alone cannot show it, since some entries
  // (PcdAccessDestructor, FlashMapLibDestructor in SMM) make no service call.
  EXPECT_EQ (constructors, (std::vector<std::string>{ "BindSmmServicesTable", "BindBootServicesTables", "LoadSmramRanges", "BindRuntimeServicesTable",
                                                      "PcdAccessConstructor", "HobListConstructor", "DebugLevelConstructor", "PublishCheckpointList",
                                                      "FlashMapLibConstructor", "VariableLibConstructor" }));
  EXPECT_EQ (destructors, (std::vector<std::string>{ "VariableLibDestructor", "FlashMapLibDestructor", "PcdAccessDestructor", "FreeSmramRanges" }));
  struct Case {
    const char *scenario;
    bool destructorsRun;
  };
  for (const Case &c : { Case{ "default.toml", false }, Case{ "no-csm-table.toml", true } }) {
    SCOPED_TRACE (c.scenario);
    Runner runner (load (kScenarioDir + "/" + c.scenario));
    RunReport report = runner.run ();
    EXPECT_EQ (namesOf (report.constructors), constructors);
    EXPECT_EQ (namesOf (report.destructors), c.destructorsRun ? destructors : std::vector<std::string>{});
    for (const ConstructorReport &r : report.constructors) {
      EXPECT_EQ (r.status, "EFI_SUCCESS") << r.name;
      EXPECT_FALSE (r.failed) << r.name;
    }
    // The calls a constructor made are the calls whose callers ran while it did: none lies in
    // another constructor of the table.
    const Platform &p = *runner.platform ();
    std::map<uint64_t, std::string> callers;
    for (const CallRecord &c : p.log ().calls ()) {
      if (!c.isNote ()) {
        callers[c.seq] = p.image ().callerOf (c.returnAddress);
      }
    }
    for (const ConstructorReport &r : report.constructors) {
      for (uint64_t seq : r.calls) {
        const std::string &caller = callers[seq];
        EXPECT_FALSE (caller.empty ()) << "#" << seq;
        for (const std::string &other : constructors) {
          if (other != r.name) {
            EXPECT_NE (caller.rfind (other + "+", 0), 0u) << "#" << seq << " of " << r.name << " from " << caller;
          }
        }
      }
    }
  }
}

// Every service call of the default story names the image function that made it.
TEST (ConstructorReport, EveryCallNamesItsCaller)
{
  RunOptions options;
  options.trace = true;
  Runner runner (load (kScenarioDir + "/default.toml"), options);
  RunReport report = runner.run ();
  ASSERT_TRUE (report.passed ());
  size_t calls = 0;
  for (const Event &e : report.events) {
    if (e.kind == "call") {
      calls++;
      EXPECT_FALSE (e.text ("caller").empty ()) << e.text ("name") << " #" << e.number ("seq");
    }
  }
  EXPECT_GT (calls, 50u);
  bool farCallFromInstaller = false;
  for (const CallRecord &c : runner.platform ()->log ().calls ()) {
    farCallFromInstaller = farCallFromInstaller ||
                           (c.service == Service::LegacyBiosFarCall86 && runner.platform ()->image ().callerOf (c.returnAddress).rfind ("InstallInt15OpRom+0x", 0) == 0);
  }
  EXPECT_TRUE (farCallFromInstaller);
}

// A foreign image (here: ours, copied away from its map) boots the same, but the report says that
// constructors and callers are unknown instead of guessing them.
TEST (ConstructorReport, WithoutAMapNothingIsGuessed)
{
  std::filesystem::path dir = std::filesystem::temp_directory_path () / ("nomap_" + std::to_string (::getpid ()));
  std::filesystem::create_directories (dir);
  std::filesystem::copy_file (defaultImagePath (), dir / "Foreign.efi", std::filesystem::copy_options::overwrite_existing);
  RunOptions options;
  options.imagePath = (dir / "Foreign.efi").string ();
  options.trace = true;
  Runner runner (load (kScenarioDir + "/default.toml"), options);
  RunReport report = runner.run ();
  std::filesystem::remove_all (dir);
  ASSERT_TRUE (report.booted);
  EXPECT_TRUE (report.constructors.empty ());
  EXPECT_TRUE (report.destructors.empty ());
  bool said = false;
  for (const Event &e : report.events) {
    for (const std::string &line : e.lines) {
      said = said || line.find ("constructors and callers unknown: no linker map beside the image") != std::string::npos;
    }
    if (e.kind == "call") {
      EXPECT_TRUE (e.text ("caller").empty ()) << e.text ("name");
    }
    EXPECT_NE (e.kind, "constructor");
  }
  EXPECT_TRUE (said);
}

}  // namespace
}  // namespace sim::scenario
