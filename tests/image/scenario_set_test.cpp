// The documented scenarios on the real image out of the real volume, the runner's judgement of
// expectations, and the constructor a failure is attributed to.
#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/image_tables.h"
#include "support/run_report.h"
#include "sim/core/call_log.h"
#include "sim/core/smm_cpu.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/runner.h"
#include "sim/core/image.h"
#include "sim/core/names.h"

namespace sim::scenario {
namespace {

const std::string kScenarioDir = std::string (TARVELO_SOURCE_DIR) + "/scenarios";

// What each documented scenario must show, read from the platform rather than from the scenario's
// own expectations, so that a scenario whose expectations were edited to match a fault still fails.
struct ScenarioFacts {
  const char *file;
  EFI_STATUS entry;
  bool hook;
  uint8_t byte7, byte8;  // hook bytes when installed
  bool handler;
};

const ScenarioFacts kFacts[] = {
  { "default.toml", EFI_SUCCESS, true, 0x3C, 0x5A, true },
  { "no-csm-table.toml", EFI_NOT_FOUND, false, 0, 0, false },
  { "late-smm-variable.toml", EFI_SUCCESS, true, 0x00, 0x00, true },
  { "four-cpus-second-matches.toml", EFI_SUCCESS, true, 0x3C, 0x5A, true },
  { "unreadable-setup.toml", EFI_SUCCESS, true, 0x00, 0x00, true },
  { "corrupted-flash-map.toml", EFI_SUCCESS, true, 0x3C, 0x5A, true },
  { "q35.toml", EFI_SUCCESS, true, 0x3C, 0x5A, true },
};

class DocumentedScenario : public testing::TestWithParam<ScenarioFacts> {};

TEST_P (DocumentedScenario, RunsWithItsExpectations)
{
  const ScenarioFacts &f = GetParam ();
  Runner runner (load (kScenarioDir + "/" + f.file));
  RunReport report = runner.run ();
  ASSERT_TRUE (report.boot.loaded) << report.boot.loadError;
  EXPECT_TRUE (report.passed ()) << simtest::reportFailures (report);
  EXPECT_EQ (report.exitCode (), 0);
  EXPECT_FALSE (report.expectations.empty ());

  Platform &platform = *runner.platform ();
  EXPECT_EQ (report.boot.status, f.entry) << statusName (report.boot.status);
  LegacyRegionView region = legacyRegion (platform, 10);
  ASSERT_EQ (region.hookAddress.has_value (), f.hook);
  if (f.hook) {
    ASSERT_GE (region.hookBytes.size (), 10u);
    EXPECT_EQ (region.hookBytes[6], 0x01);
    EXPECT_EQ (region.hookBytes[7], f.byte7);
    EXPECT_EQ (region.hookBytes[8], f.byte8);
    EXPECT_EQ (region.hookBytes[9], 0x05);
    EXPECT_TRUE (region.locked);
  }
  EXPECT_EQ (!platform.smmCpus ().activeSwHandlers (0xC1).empty (), f.handler);
}

INSTANTIATE_TEST_SUITE_P (, DocumentedScenario, testing::ValuesIn (kFacts), [] (const testing::TestParamInfo<ScenarioFacts> &info) {
  std::string name = info.param.file;
  name = name.substr (0, name.find ('.'));
  std::replace (name.begin (), name.end (), '-', '_');
  return name;
});

// Every scenario file shipped is one of the documented ones above.
TEST (ScenarioSet, EveryShippedScenarioIsChecked)
{
  for (const auto &entry : std::filesystem::directory_iterator (kScenarioDir)) {
    if (entry.path ().extension () != ".toml") {
      continue;
    }
    std::string name = entry.path ().filename ().string ();
    bool known = std::any_of (std::begin (kFacts), std::end (kFacts), [&] (const ScenarioFacts &f) { return name == f.file; });
    EXPECT_TRUE (known) << name << " has no row in kFacts";
  }
}

// The second CPU of four matches, whichever CPU the SMI was raised on.
TEST (ScenarioSet, FourCpusSecondMatchesFromTheSaveStates)
{
  Runner runner (load (kScenarioDir + "/four-cpus-second-matches.toml"));
  RunReport report = runner.run ();
  std::vector<int64_t> matched;
  for (const Event &e : report.events) {
    if (e.kind == "smi") {
      const Field::Value *cpu = e.get ("matched_cpu");
      ASSERT_NE (cpu, nullptr);
      matched.push_back (std::get<int64_t> (*cpu));
    }
  }
  EXPECT_EQ (matched, (std::vector<int64_t>{ 1, 1 }));
}

// A run that hands its events over as it goes tells the same events in the same order, and keeps
// only those of its final judgement: what tarvelo-sim prints as a long run goes on.
TEST (ScenarioSet, StreamedEventsAreTheRunsEvents)
{
  for (const char *file : { "default.toml", "four-cpus-second-matches.toml" }) {
    SCOPED_TRACE (file);
    RunReport all;
    {
      Runner whole (load (kScenarioDir + "/" + file));
      all = whole.run ();
    }
    std::vector<Event> streamed;
    size_t handovers = 0;
    RunOptions options;
    options.streamEvents = [&] (std::vector<Event> &events) {
      handovers++;
      streamed.insert (streamed.end (), events.begin (), events.end ());
    };
    Runner stream (load (kScenarioDir + "/" + file), options);
    RunReport last = stream.run ();
    EXPECT_EQ (handovers, 1 + stream.scenario ().steps.size ()) << "once start-up is judged, then after each step";
    ASSERT_FALSE (last.events.empty ());
    EXPECT_EQ (last.events.back ().kind, "result");
    streamed.insert (streamed.end (), last.events.begin (), last.events.end ());
    ASSERT_EQ (streamed.size (), all.events.size ());
    for (size_t i = 0; i < streamed.size (); i++) {
      // The image lies elsewhere in each run.
      if (all.events[i].kind != "boot") {
        EXPECT_EQ (toJson (streamed[i]), toJson (all.events[i]));
      }
      EXPECT_EQ (streamed[i].kind, all.events[i].kind);
    }
    EXPECT_EQ (last.passed (), all.passed ());
  }
}

// Wrong expectations are caught, each with what was seen instead.
struct WrongExpectation {
  const char *name;
  const char *overlay;
  const char *what;  // part of the failing expectation's description
  const char *actual;
};

class ExpectationJudged : public testing::TestWithParam<WrongExpectation> {};

TEST_P (ExpectationJudged, FailsTheRun)
{
  const WrongExpectation &w = GetParam ();
  Runner runner (parse (std::string ("extends = \"default.toml\"\n") + w.overlay, kScenarioDir + "/inline.toml"));
  RunReport report = runner.run ();
  EXPECT_FALSE (report.passed ());
  EXPECT_EQ (report.exitCode (), 1);
  std::vector<const ExpectationResult *> failed;
  for (const ExpectationResult &e : report.expectations) {
    if (!e.held) {
      failed.push_back (&e);
    }
  }
  ASSERT_EQ (failed.size (), 1u) << simtest::reportFailures (report);
  EXPECT_NE (failed[0]->what.find (w.what), std::string::npos) << failed[0]->what;
  EXPECT_EQ (failed[0]->actual, w.actual);
}

INSTANTIATE_TEST_SUITE_P (, ExpectationJudged,
                          testing::Values (
                              WrongExpectation{ "EntryStatus", "[expect]\nentry_status = \"EFI_NOT_FOUND\"\n", "entry status", "EFI_SUCCESS" },
                              WrongExpectation{ "HookByte", "[expect]\nhook_bytes = { 7 = 0x00 }\n", "hook byte 7", "0x3C" },
                              WrongExpectation{ "Message", "[expect]\nmessages = [\"No Legacy16 table found\"]\n", "No Legacy16 table found", "not shown" },
                              WrongExpectation{ "AbsentMessage", "[expect]\nabsent_messages = [\"CSM16 Hook TablePtr\"]\n", "CSM16 Hook TablePtr", "shown" },
                              WrongExpectation{ "Register", "[[step]]\nint15 = { ax = 0x5F10 }\nexpect = { cx = 0x0500 }\n", "cx", "0x055A" },
                              WrongExpectation{ "MatchedCpu", "[[step]]\nsmi = 0xC1\nexpect = { cpu = 1 }\n", "matched CPU", "0" },
                              WrongExpectation{ "HandlerStatus", "[[cpu]]\nrax = 0xC2\n[[step]]\nsmi = 0xC1\nexpect = { status = \"EFI_SUCCESS\" }\n", "handler status", "EFI_NOT_FOUND" },
                              WrongExpectation{ "FailedConstructors", "[expect]\nfailed_constructors = [\"HobListConstructor\"]\n", "failed constructors", "none" }),
                          casenames::ByName ());

// A constructor that fails is reported under its own name with the status the report names, and
// start-up goes on. The n-th GetSmstLocation belongs to the n-th library that binds the SMM table.
struct ConstructorFault {
  const char *service;
  uint64_t nth;
  const char *constructor;
};

class ConstructorFailure : public testing::TestWithParam<ConstructorFault> {};

TEST_P (ConstructorFailure, IsAttributedToItsConstructor)
{
  const ConstructorFault &c = GetParam ();
  RunOptions options;
  options.beforeBoot = [&] (Platform &platform) { platform.log ().failNth (c.service, c.nth, EFI_DEVICE_ERROR); };
  Runner runner (load (kScenarioDir + "/default.toml"), options);
  RunReport report = runner.run ();
  const std::vector<std::string> table = simtest::imageConstructors ();
  ASSERT_EQ (report.constructors.size (), table.size ());
  for (size_t i = 0; i < report.constructors.size (); i++) {
    const ConstructorReport &r = report.constructors[i];
    EXPECT_EQ (r.name, table[i]);
    bool expected = r.name == c.constructor;
    EXPECT_EQ (r.failed, expected) << r.name;
    EXPECT_EQ (r.status, expected ? "EFI_DEVICE_ERROR" : "EFI_SUCCESS") << r.name;
  }
}

INSTANTIATE_TEST_SUITE_P (, ConstructorFailure,
                          testing::Values (ConstructorFault{ "SmmBase2->GetSmstLocation", 2, "PcdAccessConstructor" },
                                           ConstructorFault{ "SmmBase2->GetSmstLocation", 3, "PublishCheckpointList" },
                                           ConstructorFault{ "gSmst->SmmInstallProtocolInterface", 1, "PublishCheckpointList" },
                                           ConstructorFault{ "SmmBase2->GetSmstLocation", 4, "FlashMapLibConstructor" },
                                           ConstructorFault{ "SmmBase2->GetSmstLocation", 5, "VariableLibConstructor" }),
                          [] (const testing::TestParamInfo<ConstructorFault> &info) { return std::string (info.param.constructor) + std::to_string (info.index); });

// The boot log keeps the order in which things happened: constructors in their fixed order, the
// entry after them, the console line of the installation inside the entry, the region afterwards.
TEST (ScenarioSet, BootLogIsInOrder)
{
  Runner runner (load (kScenarioDir + "/no-csm-table.toml"));
  RunReport report = runner.run ();
  std::vector<std::string> order;
  for (const Event &e : report.events) {
    if (e.kind == "constructor" || e.kind == "entry_start" || e.kind == "entry" || e.kind == "region") {
      order.push_back (e.kind == "constructor" ? e.text ("name") : e.kind);
    } else if (e.kind == "console" && e.text ("text") == "No Legacy16 table found") {
      order.push_back ("message");
    }
  }
  std::vector<std::string> expected = simtest::imageConstructors ();
  expected.insert (expected.end (), { "entry_start", "message", "entry", "region" });
  EXPECT_EQ (order, expected);
}

// Without a volume protocol the driver still comes out of the volume's bytes, through the same checks
// as a boot over the protocol: a driver file that is no SMM driver is refused, not loaded.
TEST (ScenarioSet, VolumeWithoutItsProtocolIsBootedThroughTheSameChecks)
{
  const std::string overlay = "extends = \"default.toml\"\n[protocols]\nfirmware-volume2 = \"absent\"\n";
  {
    Runner runner (parse (overlay, kScenarioDir + "/inline.toml"));
    RunReport report = runner.run ();
    ASSERT_TRUE (report.boot.loaded) << report.boot.loadError;
    EXPECT_TRUE (report.booted) << "the entry ran and returned";
  }
  std::vector<uint8_t> pe = sim::readFile (sim::defaultImagePath ());
  std::vector<uint8_t> hook = sim::readFile (sim::defaultHookImagePath ());
  ASSERT_FALSE (pe.empty ());
  std::vector<sim::fv::File> files = sim::tarveloVolumeFiles (pe, hook);
  files[0].type = EFI_FV_FILETYPE_DRIVER;
  std::string path = (std::filesystem::path (testing::TempDir ()) / "not-an-smm-driver.fv").string ();
  {
    std::vector<uint8_t> volume = sim::fv::buildVolume (files);
    std::FILE *f = std::fopen (path.c_str (), "wb");
    ASSERT_NE (f, nullptr);
    std::fwrite (volume.data (), 1, volume.size (), f);
    std::fclose (f);
  }
  RunOptions options;
  options.volumePath = path;
  Runner runner (parse (overlay, kScenarioDir + "/inline.toml"), options);
  RunReport report = runner.run ();
  EXPECT_FALSE (report.boot.loaded);
  EXPECT_NE (report.boot.loadError.find ("is not an SMM driver"), std::string::npos) << report.boot.loadError;
}

}  // namespace
}  // namespace sim::scenario
