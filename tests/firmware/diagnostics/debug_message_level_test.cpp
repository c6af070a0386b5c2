// The debug message level: presets and switches, EFIDebug's extra bits, the ready rules, the HOB path,
// and no recursion when the determination itself reports.
#include <cstring>
#include <optional>
#include <vector>

#include "Guids.h"
#include "services/HobLib.h"
#include "support/firmware_fixture.h"
#include "sim/config/variable_store.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/diagnostics/debug_variables.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"

namespace {

using simtest::DiagnosticsTest;

// ConvertDebugMessageConfig on its own.
TEST (DebugMessageConfig, PresetsAndSwitches)
{
  // The selector is byte 0 of the configuration. Selectors 5 and 0xFF have no preset of their own
  // and give the same zero level as selector 0.
  const struct {
    uint8_t selector;
    UINT32 level;
  } presets[] = { { 0, 0 }, { 1, 0x00000040 }, { 2, 0x80000000 }, { 3, 0x00000002 }, { 4, 0xFFFFFFCF }, { 5, 0 }, { 0xFF, 0 } };
  for (const auto &p : presets) {
    EXPECT_EQ (ConvertDebugMessageConfig (sim::debugMessageConfigPreset (p.selector).data ()), p.level) << int (p.selector);
  }

  // Entry i belongs to the switch byte at offset 5 + i, so the order matters: the 17 entries cover
  // offsets 5 to 21. Offset 9 reads entry 4, which is 0x40, and offset 21 reads entry 16, which is
  // 0x80000000.
  const UINT32 bits[] = { 0x00000001, 0x00000002, 0x00000004, 0x00000008, 0x00000040, 0x00000080,
                          0x00000100, 0x00000400, 0x00001000, 0x00004000, 0x00010000, 0x00020000,
                          0x00080000, 0x00100000, 0x00200000, 0x00400000, 0x80000000 };
  for (unsigned offset = 5; offset <= 21; offset++) {
    std::vector<uint8_t> config = sim::debugMessageConfigSwitches ({ offset });
    config[0] = 2;          // the preset is ignored once the switch byte is set
    config[offset] = 0x80;  // any non-zero byte is on
    EXPECT_EQ (ConvertDebugMessageConfig (config.data ()), bits[offset - 5]) << offset;
  }
  // Two switches are combined with OR: offset 9 adds 0x40 and offset 21 adds 0x80000000.
  EXPECT_EQ (ConvertDebugMessageConfig (sim::debugMessageConfigSwitches ({ 9, 21 }).data ()), 0x80000040u);
  // With switches selected but none turned on, the level is zero; there is no default to fall back
  // on.
  EXPECT_EQ (ConvertDebugMessageConfig (sim::debugMessageConfigSwitches ({}).data ()), 0u);
  // Bytes past offset 21 switch nothing.
  std::vector<uint8_t> tail = sim::debugMessageConfigSwitches ({});
  // The length is unsigned, so this relies on the helper returning at least 22 bytes; a shorter
  // vector would wrap the subtraction.
  std::memset (tail.data () + 22, 0xFF, tail.size () - 22);
  // Bytes 1 to 3 lie between the preset selector and the switches and must not affect the level
  // either.
  tail[1] = tail[2] = tail[3] = 0xFF;
  EXPECT_EQ (ConvertDebugMessageConfig (tail.data ()), 0u);
}

enum class Route { Smm,
                   Runtime };

// The variables behind either service: the platform's SMM variable protocol or its runtime GetVariable.
class LevelTest : public DiagnosticsTest {
 protected:
  // Installs one of the two services, so that the calls counted by VariableReads can be pinned to
  // the route under test.
  void UseRoute (Route route)
  {
    if (route == Route::Smm) {
      sim::installSmmVariable (platform ());
    } else {
      sim::installRuntimeVariables (platform ());
    }
  }
  sim::VariableStore &Store () { return sim::variableStore (platform ()); }
  // Counts from the call log by the name of the logged call. The count is cumulative, so a test
  // compares totals before and after a second request instead of expecting a fresh count.
  size_t VariableReads (Route route) const
  {
    return platform ().log ().countCalls (route == Route::Smm ? "SmmVariable->SmmGetVariable" : "gRT->GetVariable");
  }
};

// Lays the value out in memory order and pads it with zeros or truncates it to the requested size.
// A size of 9 therefore keeps the whole value and adds one zero byte, which makes the variable too
// large without changing its content.
std::vector<uint8_t>
Word64 (uint64_t value, size_t size = 8)
{
  std::vector<uint8_t> bytes (size, 0);
  // The copy is capped at 8 bytes because that is all the value holds; a larger size must not read
  // past it.
  std::memcpy (bytes.data (), &value, size < 8 ? size : 8);
  return bytes;
}

// An empty optional means the variable does not exist, which is different from a variable full of
// zeros: an existing DebugMessageConfig can give level 0 and still make the level ready, as the
// unknown preset case shows.
struct VariableCase {
  const char *name;
  std::optional<std::vector<uint8_t>> config;
  std::optional<std::vector<uint8_t>> efiDebug;
  UINT32 level;
  bool ready;
};

// Both routes run through the same table, so 12 cases give 24 tests and the expected level cannot
// depend on which service answers.
class LevelFromVariables : public LevelTest, public testing::WithParamInterface<std::tuple<Route, VariableCase>> {};

TEST_P (LevelFromVariables, LevelAndReadiness)
{
  auto [route, c] = GetParam ();
  UseRoute (route);
  if (c.config) {
    Store ().set (u"DebugMessageConfig", gDebugMessageConfigGuid, *c.config);
  }
  if (c.efiDebug) {
    Store ().set (u"EFIDebug", gEfiDebugVariableGuid, *c.efiDebug);
  }
  // The variables must be stored before this call, because it already performs the first
  // determination. It reports success even when the level is not ready.
  EXPECT_EQ (DebugLevelConstructor (nullptr, gST), EFI_SUCCESS);
  EXPECT_EQ (mDebugLevel, c.level);
  EXPECT_EQ (mDebugLevelReady != FALSE, c.ready);
  // One read for each variable. EFIDebug is read even if DebugMessageConfig is absent or too
  // large, and DebugMessageConfig alone decides readiness.
  EXPECT_EQ (VariableReads (route), 2u);
  EXPECT_EQ (GetDebugMessageLevel (), c.level);
  // Ready means fixed: no further reads. Not ready means every call determines again.
  EXPECT_EQ (VariableReads (route), c.ready ? 2u : 4u);
}

std::vector<uint8_t>
Preset (uint8_t selector, size_t size = 74)
{
  // The default of 74 bytes is the largest size accepted here: 75 is refused, while a 5-byte
  // variable is accepted and its absent bytes count as zero.
  std::vector<uint8_t> config = sim::debugMessageConfigPreset (selector);
  config.resize (size, 0);
  return config;
}

// EFIDebug contributes only bits 23 to 30, the mask 0x7F800000, and they are added with OR. With
// preset 2, 0xFFFFFFFF becomes 0x7F800000 and the result is 0x80000000 | 0x7F800000 = 0xFF800000.
// Bit 6 lies outside the mask and adds nothing.
INSTANTIATE_TEST_SUITE_P (, LevelFromVariables,
                          testing::Combine (
                              testing::Values (Route::Smm, Route::Runtime),
                              testing::Values (VariableCase{ "Neither", std::nullopt, std::nullopt, 0, false },
                                               VariableCase{ "PresetError", Preset (2), std::nullopt, 0x80000000, true },
                                               VariableCase{ "SwitchesInfoAndError", sim::debugMessageConfigSwitches ({ 9, 21 }), std::nullopt, 0x80000040, true },
                                               VariableCase{ "UnknownPresetIsZeroButReady", Preset (5), std::nullopt, 0, true },
                                               VariableCase{ "EfiDebugAddsBits23To30", Preset (2), Word64 (0xFFFFFFFF), 0xFF800000, true },
                                               VariableCase{ "EfiDebugBit6AddsNothing", Preset (2), Word64 (0x40), 0x80000000, true },
                                               VariableCase{ "EfiDebugClearsNothing", Preset (4), Word64 (0), 0xFFFFFFCF, true },
                                               VariableCase{ "EfiDebugHighWordIgnored", Preset (1), Word64 (0x7F80000000000000ULL), 0x40, true },
                                               VariableCase{ "EfiDebugAloneIsNotReady", std::nullopt, Word64 (0x00800000), 0x00800000, false },
                                               VariableCase{ "ConfigTooLargeIsNotReady", Preset (2, 75), Word64 (0x01000000), 0x01000000, false },
                                               VariableCase{ "EfiDebugTooLargeIsIgnored", Preset (2), Word64 (0x7F800000, 9), 0x80000000, true },
                                               VariableCase{ "ShortConfigReadsZeros", Preset (3, 5), std::nullopt, 0x00000002, true })),
                          [] (const auto &info) {
                            // The route prefix keeps the names unique, since each case occurs once
                            // per route, for example SmmNeither and RuntimeNeither.
                            return std::string (std::get<0> (info.param) == Route::Smm ? "Smm" : "Runtime") + std::get<1> (info.param).name;
                          });

TEST_F (LevelTest, NoVariableServiceLeavesTheLevelAsItWas)
{
  platform ().tables ().runtimeServices ()->GetVariable = nullptr;
  mDebugLevel = 0x00800000;
  EXPECT_EQ (GetDebugMessageLevel (), 0x00800000u);
  EXPECT_FALSE (mDebugLevelReady);
  UINTN level = 0x1234;
  // The output is cleared even on failure; the odd starting value makes that visible.
  EXPECT_EQ (ReadDebugMessageConfig (&level), EFI_NOT_FOUND);
  EXPECT_EQ (level, 0u);
}

TEST_F (LevelTest, SmmLookupWithoutAnInterfaceFallsBackToTheRuntimeService)
{
  sim::installSmmVariable (platform ());
  sim::installRuntimeVariables (platform ());
  Store ().set (u"DebugMessageConfig", gDebugMessageConfigGuid, Preset (2));
  // The fault is planned by position: the next logged call returns success without filling in the
  // interface. A logged call added between here and the determination would take the fault
  // instead.
  platform ().log ().failCall (platform ().log ().callCount () + 1, EFI_SUCCESS);  // the first SMM variable lookup: no interface
  EXPECT_EQ (GetDebugMessageLevel (), 0x80000000u);
  EXPECT_TRUE (mDebugLevelReady);
  EXPECT_EQ (platform ().log ().countCalls ("gRT->GetVariable"), 1u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmVariable->SmmGetVariable"), 1u);  // EFIDebug, looked up again
}

TEST_F (LevelTest, ConfigReadRefusedWhenReadyOrOutsideSmm)
{
  UseRoute (Route::Smm);
  Store ().set (u"DebugMessageConfig", gDebugMessageConfigGuid, Preset (2));
  UINTN level = 0x1234;
  // A ready level is the first reason for refusal; the missing SMM table below is the second, so
  // readiness has to be cleared before testing it.
  ReadyLevel (0x40);
  EXPECT_EQ (ReadDebugMessageConfig (&level), EFI_UNSUPPORTED);
  EXPECT_EQ (level, 0u);
  mDebugLevelReady = FALSE;
  gSmst = nullptr;
  // Set again so that the zero seen below must come from the second call.
  level = 0x1234;
  EXPECT_EQ (ReadDebugMessageConfig (&level), EFI_UNSUPPORTED);
  EXPECT_EQ (level, 0u);
  // Both refusals happen before the variable service is touched.
  EXPECT_EQ (VariableReads (Route::Smm), 0u);
}

TEST_F (LevelTest, ReadyLevelDecidesMessagesFromThenOn)
{
  UseRoute (Route::Smm);
  // No variable exists yet, so this message is dropped but the level stays open. The next message
  // determines it again, finds preset 2 and goes out; the info bit 0x40 is not in 0x80000000.
  DEBUG ((DEBUG_ERROR, "before\n"));
  Store ().set (u"DebugMessageConfig", gDebugMessageConfigGuid, Preset (2));
  DEBUG ((DEBUG_ERROR, "after\n"));
  DEBUG ((DEBUG_INFO, "info\n"));
  EXPECT_EQ (listener->lines (), std::vector<std::string>{ "after" });
}

// Outside SMM (no gSmst) the level comes from the GUID HOB.
TEST_F (LevelTest, HobOfThirtyTwoBytesSetsTheLevelForGood)
{
  // The EFIDebug GUID comes first to show that the search matches the GUID and does not take the
  // first entry. Its bit 0 must not appear in the level either.
  sim::publishHobList (platform (), sim::HobListBuilder ()
                                        .guidWord (gEfiDebugVariableGuid, 0x1)
                                        .guidWord (gDebugMessageConfigGuid, 0x80000040)
                                        .end ());
  gSmst = nullptr;
  EXPECT_EQ (GetDebugMessageLevel (), 0x80000040u);
  EXPECT_TRUE (mDebugLevelReady);
}

TEST_F (LevelTest, HobOfAnotherLengthIsIgnoredAndRetried)
{
  sim::publishHobList (platform (), sim::HobListBuilder ().guidWord (gDebugMessageConfigGuid, 0x80000040, 16).end ());
  gSmst = nullptr;
  // A recognisable earlier level shows that a HOB of the wrong length leaves the value untouched
  // instead of clearing it.
  mDebugLevel = 0x2;
  EXPECT_EQ (GetDebugMessageLevel (), 0x2u);
  EXPECT_FALSE (mDebugLevelReady);
}

// Without SMM services and without a HOB list the determination reports its own failures; those
// reports must not start the determination again (they take the current level and, with no SMM
// pool to build a record in, are lost).
TEST_F (LevelTest, DeterminationThatReportsDoesNotRecurse)
{
  gSmst = nullptr;
  mDebugLevel = DEBUG_ERROR;  // a level left by an earlier attempt lets the inner message through
  // The second attempt shows that the determining flag was released: left set, it would block
  // later determinations.
  for (int attempt = 0; attempt < 2; attempt++) {
    // The guard turns endless recursion into a failed run result, so the test can report it
    // instead of going down with it.
    sim::RunResult run = platform ().guard ().run ([] { return (uint64_t)GetDebugMessageLevel (); });
    ASSERT_TRUE (run.returned ()) << run.message;
    EXPECT_EQ (run.value, DEBUG_ERROR);
    EXPECT_FALSE (mDebugLevelReady);
    EXPECT_FALSE (mDebugLevelDetermining);
  }
  sim::RunResult run = platform ().guard ().run ([] { return (uint64_t)DebugLevelConstructor (nullptr, gST); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, EFI_SUCCESS);
  // Unlike the plain request above, which kept DEBUG_ERROR, the constructor leaves zero behind
  // when nothing could be determined.
  EXPECT_EQ (mDebugLevel, 0u);
  EXPECT_FALSE (mDebugLevelReady);
}

// With SMM services a status assertion inside a report path takes the level once determined.
TEST_F (LevelTest, HobLookupReportsGoOutOnceTheLevelAllowsThem)
{
  UseRoute (Route::Smm);
  Store ().set (u"DebugMessageConfig", gDebugMessageConfigGuid, Preset (2));
  // No HOB list was published, so the lookup reports its failure, yet the constructor still
  // returns success. The variable is already stored, so the first message inside it can determine
  // the level and pass.
  EXPECT_EQ (HobListConstructor (nullptr, gST), EFI_SUCCESS);
  std::vector<std::string> lines = listener->lines ();
  // One line for the status message and one for each of the two assertions.
  ASSERT_EQ (lines.size (), 3u) << listener->console ();
  EXPECT_EQ (lines[0], "ASSERT_EFI_ERROR (Status = Not Found)");
  std::vector<sim::AssertionReport> reports = listener->assertions ();
  ASSERT_EQ (reports.size (), 2u);
  EXPECT_EQ (reports[0].file, "MdePkg/Library/DxeHobLib/HobLib");
  EXPECT_EQ (reports[0].expression, "!EFI_ERROR (Status)");
  EXPECT_EQ (reports[1].expression, "mHobList != ((void *) 0)");
  // The two assertions sit on neighbouring source lines; comparing them with each other avoids
  // tying the test to a fixed line number.
  EXPECT_EQ (reports[1].line, reports[0].line + 1);
  EXPECT_TRUE (mDebugLevelReady);
}

}  // namespace
