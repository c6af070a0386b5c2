// The real image's diagnostics during start-up: reports reach the platform's listener as the
// firmware packs them, and a platform without SMM services or a HOB list does not bring it down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Guids.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/diagnostics/debug_variables.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/diagnostics/status_code.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"

namespace {

struct BarePlatform {
  const char *name;
  bool smmServices;
  bool smmStatusCode;
  bool runtimeStatusCode;
};

class DiagnosticsBareBoot : public testing::TestWithParam<BarePlatform> {};

// No HOB list anywhere, and parts of the reporting road missing: the failing constructors report,
// the debug level's search for its HOB reports again, and none of it may recurse or crash.
TEST_P (DiagnosticsBareBoot, EveryConstructorAndTheEntryReturn)
{
  sim::PlatformOptions options;
  options.smmBase2 = GetParam ().smmServices;  // without it gSmst stays unbound
  sim::Platform platform (options);
  sim::StatusCodeListener &listener = sim::installStatusCodeListener (
      platform, { .smm = GetParam ().smmStatusCode, .runtime = GetParam ().runtimeStatusCode });

  sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.loaded) << boot.loadError;
  ASSERT_TRUE (boot.run.returned ()) << boot.run.message << "\n"
                                     << platform.log ().text ();
  EXPECT_TRUE (platform.log ().faults ().empty ()) << platform.log ().faultText ();
  if (!GetParam ().smmServices) {
    // No SMM pool to build a record in: every report is lost, and nothing reaches through gSmst.
    EXPECT_TRUE (listener.records ().empty ());
    for (const sim::CallRecord &call : platform.log ().calls ()) {
      EXPECT_NE (sim::serviceInfo (call.service).table (), "gSmst") << call.text ();
    }
  }
}

INSTANTIATE_TEST_SUITE_P (, DiagnosticsBareBoot,
                          testing::Values (BarePlatform{ "NoSmmRuntimeListener", false, false, true },
                                           BarePlatform{ "NoSmmNoListener", false, false, false },
                                           BarePlatform{ "SmmNoListener", true, false, false }),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST (DiagnosticsBoot, StartUpReportsAsTheListenerReceivesThem)
{
  sim::Platform platform;
  sim::installSmmVariable (platform);
  sim::setDebugMessageConfig (sim::variableStore (platform), sim::debugMessageConfigPreset (2));  // errors only
  sim::StatusCodeListener &listener = sim::installStatusCodeListener (platform);

  sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;

  // No HOB list on this platform: the constructor's status assertion, message first.
  std::vector<std::string> lines = listener.lines ();
  auto message = std::find (lines.begin (), lines.end (), "ASSERT_EFI_ERROR (Status = Not Found)");
  ASSERT_NE (message, lines.end ()) << listener.console ();
  ASSERT_NE (message + 1, lines.end ());
  EXPECT_EQ ((message + 1)->rfind ("ASSERT [Tarvelo] MdePkg/Library/DxeHobLib/HobLib(", 0), 0u) << *(message + 1);

  const sim::StatusCodeRecord *report = nullptr;
  for (const sim::StatusCodeRecord &record : listener.records ()) {
    EXPECT_EQ (record.route, sim::StatusCodeRoute::Smm);
    if (record.assertion && record.assertion->expression == "mHobList != ((void *) 0)") {
      report = &record;
    }
  }
  ASSERT_NE (report, nullptr);
  // Every byte of the image's assertion record: zeros, the line, "[Tarvelo] ", file, expression.
  std::string tail = std::string ("[Tarvelo] MdePkg/Library/DxeHobLib/HobLib") + '\0' + "mHobList != ((void *) 0)" + '\0';
  std::vector<uint8_t> expected (40, 0);
  std::memcpy (&expected[20], &report->assertion->line, 4);
  expected.insert (expected.end (), tail.begin (), tail.end ());
  EXPECT_EQ (report->data, expected);
  EXPECT_EQ (report->type, 0x90000002u);
  EXPECT_EQ (report->value, 0x03050007u);
  EXPECT_TRUE (sim::sameGuid (report->callerId, gTarveloModuleFileGuid));
}

TEST (DiagnosticsBoot, HobListPresentMeansNoHobReports)
{
  sim::Platform platform;
  sim::publishHobList (platform, sim::HobListBuilder ().guidWord (gDebugMessageConfigGuid, 0x80000040).end ());
  sim::StatusCodeListener &listener = sim::installStatusCodeListener (platform);
  sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;
  for (const sim::AssertionReport &report : listener.assertions ()) {
    EXPECT_NE (report.file, "MdePkg/Library/DxeHobLib/HobLib") << report.text;
  }
}

TEST (DiagnosticsBoot, SmmProtocolInstalledAfterARuntimeReportTakesOverForGood)
{
  sim::Platform platform;
  sim::installSmmVariable (platform);
  sim::setDebugMessageConfig (sim::variableStore (platform), sim::debugMessageConfigPreset (2));
  sim::StatusCodeListener &listener = sim::installStatusCodeListener (platform, { .smm = false, .runtime = true });
  platform.log ().afterNth ("StatusCode->ReportStatusCode", 1, [&platform] { sim::installSmmStatusCode (platform); });

  sim::BootResult boot = platform.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message;
  ASSERT_GE (listener.records ().size (), 3u) << listener.console ();
  EXPECT_EQ (listener.records ()[0].route, sim::StatusCodeRoute::Runtime);
  for (size_t i = 1; i < listener.records ().size (); i++) {
    EXPECT_EQ (listener.records ()[i].route, sim::StatusCodeRoute::Smm) << i;
  }
  EXPECT_EQ (platform.log ().countCalls ("StatusCode->ReportStatusCode"), 1u);
}

}  // namespace
