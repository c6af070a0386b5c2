// Debug messages and assertion reports as the platform's listener receives them.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "Guids.h"
#include "support/case_names.h"
#include "services/HobLib.h"
#include "support/firmware_fixture.h"
#include "support/platform_faults.h"
#include "sim/core/guard.h"
#include "sim/core/names.h"

// The assertion test below expects this text as the file name in its report, so the two must be
// changed together.
#define DEBUG_SOURCE_PATH "Tarvelo/Tests/DiagDebug"

namespace {

using simtest::DiagnosticsTest;

// The text repeats after 36 characters and neighbouring characters differ, so a copy that is
// shifted or cut at the wrong place does not compare equal. A length of 38 ends in "9ab".
std::string
Pattern (size_t length)
{
  std::string text;
  for (size_t i = 0; i < length; i++) {
    text.push_back ("abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
  }
  return text;
}

// The record a platform expects: zeros up to offset 40 except the line at offset 20, then the texts.
std::vector<uint8_t>
AssertRecord (uint32_t line, bool module, const std::string &file, const std::string &text)
{
  // The module name has no terminator of its own and runs straight into the file name, so the tail
  // holds two strings, not three. Lengths 60 and 20 give 40 + 10 + 61 + 21 = 132 bytes.
  std::vector<uint8_t> record (40, 0);
  std::memcpy (&record[20], &line, 4);
  std::string tail = (module ? std::string ("[Tarvelo] ") : std::string ()) + file + '\0' + text + '\0';
  record.insert (record.end (), tail.begin (), tail.end ());
  return record;
}

// The extended data is limited to 200 bytes: 40 fixed, 10 for the module name if kept, and both
// texts with their terminators. Space is saved in a fixed order: the module name goes first, then
// the expression is cut, and the file name is cut last.
struct PackingCase {
  size_t fileLength;
  size_t textLength;
  size_t size;      // the extended data size reported
  bool module;      // "[Tarvelo] " kept
  size_t fileKept;  // characters of the file name delivered
  size_t textKept;  // characters of the expression delivered
};

class AssertPacking : public DiagnosticsTest, public testing::WithParamInterface<PackingCase> {};

TEST_P (AssertPacking, RecordHoldsEveryByteAsPacked)
{
  const PackingCase &c = GetParam ();
  std::string file = Pattern (c.fileLength);
  std::string text = Pattern (c.textLength);
  // The line number is wider than 32 bits on purpose. Its low half 0x5678ABCD is 1450748877 in
  // decimal, the number expected in the console line below.
  DebugAssert (file.c_str (), 0x12345678ABCDULL, text.c_str ());

  // A fatal check, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ (listener->records ().size (), 1u);
  const sim::StatusCodeRecord &r = listener->records ()[0];
  EXPECT_EQ (r.type, 0x90000002u);
  EXPECT_EQ (r.value, 0x03050007u);
  EXPECT_EQ (r.instance, 0u);
  EXPECT_TRUE (r.hasCallerId && sim::sameGuid (r.callerId, gTarveloModuleFileGuid));
  EXPECT_TRUE (sim::sameGuid (r.dataType, gEfiStatusCodeSpecificDataGuid));
  EXPECT_EQ (r.headerSize, 20u);
  EXPECT_EQ (r.size, c.size);
  // The raw record is the 20-byte header followed directly by the extended data, with no padding
  // between them.
  EXPECT_EQ (r.raw.size (), 20 + c.size);
  // Only the low 32 bits of the line number are kept.
  EXPECT_EQ (r.data, AssertRecord (0x5678ABCDu, c.module, file.substr (0, c.fileKept), text.substr (0, c.textKept)));
  // The console line drops the module name with the record.
  ASSERT_TRUE (r.assertion.has_value ());
  EXPECT_EQ (r.assertion->text, "ASSERT " + std::string (c.module ? "[Tarvelo] " : "") + file.substr (0, c.fileKept) +
                                    "(1450748877): " + text.substr (0, c.textKept) + "\n");
}

// Lengths 100 and 49 need 40 + 10 + 101 + 50 = 201, so the name is dropped and 191 remain. Lengths
// 100 and 80 still need 222 without it, so the expression keeps 200 - 40 - 101 = 59 bytes, 58
// characters and a terminator. A file of 158 characters leaves 200 - 40 - 159 = 1 byte, just the
// terminator of an empty expression.
INSTANTIATE_TEST_SUITE_P (, AssertPacking,
                          testing::Values (PackingCase{ 60, 20, 132, true, 60, 20 },     // everything fits
                                           PackingCase{ 100, 48, 200, true, 100, 48 },   // exactly 200 keeps the module name
                                           PackingCase{ 100, 49, 191, false, 100, 49 },  // 201: the name goes, the texts stay whole
                                           PackingCase{ 100, 58, 200, false, 100, 58 },  // without the name exactly 200
                                           PackingCase{ 100, 80, 200, false, 100, 58 },  // the expression is cut to 59 bytes
                                           PackingCase{ 158, 10, 200, false, 158, 0 },   // F = 159: the expression becomes one zero
                                           PackingCase{ 159, 10, 200, false, 158, 0 },   // F = 160: the file is cut to 159 bytes
                                           PackingCase{ 400, 30, 200, false, 158, 0 }),
                          [] (const auto &info) {
                            return "File" + std::to_string (info.param.fileLength) + "Text" + std::to_string (info.param.textLength);
                          });

TEST_F (DiagnosticsTest, MissingTextsGoOutEmpty)
{
  // A null file or expression is packed as an empty string, which leaves just its terminator: 40 +
  // 10 + 1 + 1 = 52 bytes.
  DebugAssert (nullptr, 5, nullptr);
  ASSERT_EQ (listener->records ().size (), 1u);
  EXPECT_EQ (listener->records ()[0].data, AssertRecord (5, true, "", ""));
}

TEST_F (DiagnosticsTest, AssertionLineAsTheConsolePrintsIt)
{
  // The module name is added by the report itself, so the caller passes the bare file path and the
  // listener splits the two apart again.
  DebugAssert ("Tarvelo/Tarvelo/Int15Hook", 87, "gSmst != ((void *) 0)");
  std::vector<sim::AssertionReport> reports = listener->assertions ();
  ASSERT_EQ (reports.size (), 1u);
  const sim::AssertionReport &a = reports[0];
  EXPECT_EQ (a.module, "Tarvelo");
  EXPECT_EQ (a.file, "Tarvelo/Tarvelo/Int15Hook");
  EXPECT_EQ (a.line, 87u);
  EXPECT_EQ (a.expression, "gSmst != ((void *) 0)");
  EXPECT_EQ (listener->lines (), std::vector<std::string>{ "ASSERT [Tarvelo] Tarvelo/Tarvelo/Int15Hook(87): gSmst != ((void *) 0)" });
}

// Each case uses a single-bit level, so it shows whether that one bit passes both the fixed mask
// and the current level.
struct LevelCase {
  UINT32 current;
  UINT32 level;
  bool sent;
};

class MessageLevel : public DiagnosticsTest, public testing::WithParamInterface<LevelCase> {};

TEST_P (MessageLevel, SentOnlyThroughFixedMaskAndLevel)
{
  // Making the level ready also stops the determination from running and replacing the value
  // chosen for the case.
  ReadyLevel (GetParam ().current);
  DEBUG ((GetParam ().level, "level %x\n", (UINTN)GetParam ().level));
  EXPECT_EQ (listener->records ().size (), GetParam ().sent ? 1u : 0u);
}

// The mask clears bits 4, 5, 21 and 22. Even a current level with all bits set cannot let 0x10,
// 0x20, 0x200000 or 0x400000 through.
INSTANTIATE_TEST_SUITE_P (, MessageLevel,
                          testing::Values (LevelCase{ 0x80000000, 0x00000040, false }, LevelCase{ 0x80000000, 0x80000000, true },
                                           LevelCase{ 0x00000040, 0x00000040, true }, LevelCase{ 0, 0x80000000, false },
                                           LevelCase{ 0x80000040, 0x00000002, false },
                                           // The fixed mask 0xFF9FFFCF never lets these through.
                                           LevelCase{ 0xFFFFFFFF, 0x00000010, false }, LevelCase{ 0xFFFFFFFF, 0x00000020, false },
                                           LevelCase{ 0xFFFFFFFF, 0x00200000, false }, LevelCase{ 0xFFFFFFFF, 0x00400000, false }),
                          [] (const auto &info) {
                            return "Current" + casenames::Hex (info.param.current) + "Level" + casenames::Hex (info.param.level);
                          });

// A named array, because the record carries the address of the format and the test compares that
// address.
const char kMessageFormat[] = "%a %d %x %r|%lx|%-6a|%08x\n";

TEST_F (DiagnosticsTest, DebugMessageRecordCarriesLevelFormatAndArgumentSlots)
{
  ReadyLevel (DEBUG_ERROR);
  // Integers are widened to UINTN so that each argument fills a whole slot. The value 0x123456789
  // needs more than 32 bits and shows that %lx reads the full slot; %-6a pads "ab" on the right to
  // six characters.
  DEBUG ((DEBUG_ERROR, kMessageFormat, "Tarvelo", (UINTN)-5, (UINTN)0xBEEF, EFI_NOT_FOUND, (UINTN)0x123456789ULL, "ab",
          (UINTN)0x1F));

  ASSERT_EQ (listener->records ().size (), 1u);
  const sim::StatusCodeRecord &r = listener->records ()[0];
  EXPECT_EQ (r.type, 3u);
  EXPECT_EQ (r.value, 0x03050000u);
  EXPECT_EQ (r.instance, 0u);
  EXPECT_TRUE (sim::sameGuid (r.callerId, gTarveloModuleFileGuid));
  EXPECT_TRUE (sim::sameGuid (r.dataType, gEfiStatusCodeDataTypeDebugGuid));
  EXPECT_EQ (r.size, 32u);
  // The copies below read the first 8 bytes, so the length is checked first. The 32 bytes are two
  // 32-bit fields, level and reserved, followed by three 8-byte addresses.
  ASSERT_EQ (r.data.size (), 32u);
  UINT32 level, reserved;
  std::memcpy (&level, &r.data[0], 4);
  std::memcpy (&reserved, &r.data[4], 4);
  EXPECT_EQ (level, DEBUG_ERROR);
  EXPECT_EQ (reserved, 0u);
  ASSERT_TRUE (r.message.has_value ());
  EXPECT_EQ (r.message->formatAddress, reinterpret_cast<uintptr_t> (kMessageFormat));
  EXPECT_NE (r.message->argsAddress, 0u);
  // The arguments travel through the argument address, so the base list address stays null.
  EXPECT_EQ (r.message->baseListAddress, 0u);
  EXPECT_EQ (r.message->text, "Tarvelo -5 beef Not Found|123456789|ab    |0000001f\n");
}

TEST_F (DiagnosticsTest, AssertEfiErrorSendsTheMessageThenTheReport)
{
  ReadyLevel (DEBUG_ERROR);
  EFI_STATUS Status = EFI_NOT_FOUND;
  // The report must carry the line of the macro call, so that call has to stay directly below this
  // one; anything inserted between them makes the expected number wrong.
  UINT32 line = __LINE__ + 1;
  ASSERT_EFI_ERROR (Status);

  ASSERT_EQ (listener->records ().size (), 2u);
  const sim::StatusCodeRecord &message = listener->records ()[0];
  const sim::StatusCodeRecord &report = listener->records ()[1];
  ASSERT_TRUE (message.message.has_value ());
  // The leading newline is part of the format but does not show up as an empty entry in the
  // listener's lines below.
  EXPECT_EQ (message.message->format, "\nASSERT_EFI_ERROR (Status = %r)\n");
  ASSERT_TRUE (report.assertion.has_value ());
  EXPECT_EQ (report.assertion->line, line);
  EXPECT_EQ (report.assertion->file, "Tarvelo/Tests/DiagDebug");
  EXPECT_EQ (report.assertion->expression, "!EFI_ERROR (Status)");
  EXPECT_EQ (listener->lines (), (std::vector<std::string>{
                                     "ASSERT_EFI_ERROR (Status = Not Found)",
                                     "ASSERT [Tarvelo] Tarvelo/Tests/DiagDebug(" + std::to_string (line) + "): !EFI_ERROR (Status)" }));
}

TEST_F (DiagnosticsTest, AssertEfiErrorWithoutErrorLevelSendsOnlyTheReport)
{
  // The level filters the message but not the assertion report, so with DEBUG_INFO the error text
  // is dropped and the report still goes out.
  ReadyLevel (DEBUG_INFO);
  ASSERT_EFI_ERROR (EFI_OUT_OF_RESOURCES);
  ASSERT_EQ (listener->records ().size (), 1u);
  EXPECT_TRUE (listener->records ()[0].assertion.has_value ());
}

TEST_F (DiagnosticsTest, FailedCallSiteTestsEvaluateNothingOfTheCall)
{
  ReadyLevel (0xFFFFFFFF);
  int evaluated = 0;
  // Counts how often an argument or condition is really evaluated, which reveals whether the
  // macros test before they build the call.
  auto touch = [&] { evaluated++; return (UINTN)1; };
  // The current level has all bits set, so it is the fixed mask that stops bit 4 here, before the
  // argument is evaluated.
  DEBUG ((0x00000010, "%d", touch ()));
  ASSERT_TEXT (touch () == 1, "never reported");
  ASSERT_EFI_ERROR (EFI_SUCCESS);
  // A warning is not an error, because its high bit is clear, so the macro stays silent as it does
  // for success.
  ASSERT_EFI_ERROR (EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ (evaluated, 1);  // the condition only
  EXPECT_TRUE (listener->records ().empty ());
}

TEST_F (DiagnosticsTest, NullFormatIsReportedAndNotSent)
{
  ReadyLevel (0xFFFFFFFF);
  // Called directly with a null format. One record in total means the function returns after its
  // own assertion instead of sending a message without text.
  ReportDebugMessage (DEBUG_ERROR, nullptr, nullptr, nullptr);
  ASSERT_EQ (listener->records ().size (), 1u);
  ASSERT_TRUE (listener->records ()[0].assertion.has_value ());
  EXPECT_EQ (listener->records ()[0].assertion->file, "Library/PeiDxeDebugLibReportStatusCode/DebugLib");
  EXPECT_EQ (listener->records ()[0].assertion->expression, "Format != ((void *) 0)");
}

// What a debugger would meet after an assertion report when the build asks for it.
TEST (DebugStops, BreakpointTrapsAndDeadLoopHolds)
{
  sim::PlatformOptions options;
  // Bounds the endless loop below, so that the test ends after 100 ms of processor time.
  options.cpuTimeLimitMs = 100;
  sim::Platform platform (options);
  // Both faults are the wanted result and are announced before the code that causes them.
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash, sim::FaultKind::Timeout });
  sim::RunResult run = platform.guard ().run ([] {
    RaiseBreakpoint ();
    // Reached only if the breakpoint does not stop execution, in which case the outcome below is
    // not a crash.
    return (uint64_t)0;
  });
  EXPECT_EQ (run.outcome, sim::RunResult::Outcome::Crashed);
  // The signal tells a breakpoint trap from any other crash.
  EXPECT_EQ (run.signal, SIGTRAP);
  // The same platform is used again, so the guard must still work after the crash it has just
  // caught.
  run = platform.guard ().run ([] {
    DeadLoop ();
    return (uint64_t)0;
  });
  EXPECT_EQ (run.outcome, sim::RunResult::Outcome::Timeout);
}

}  // namespace
