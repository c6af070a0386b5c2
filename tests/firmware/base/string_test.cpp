// ASCII string length and size: the true length always, and one report per character past the maximum.
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "base/BaseLib.h"
#include "hook/Int15Hook.h"
#include "support/firmware_fixture.h"

namespace {

using simtest::PlatformTest;

// Checks string length and size on ordinary, null and overlong strings, reading the reports
// through the platform fixture. Passing the maximum is reported but does not cut the count short,
// so the overlong cases check the returned length and the number of reports separately.
constexpr const char *kStringPath = "MdePkg/Override/Library/BaseLib/String";

TEST_F (PlatformTest, StringLengthAndSize)
{
  struct Case {
    const char *text;
    UINTN length;
  } cases[] = { { "", 0 }, { "a", 1 }, { "Tarvelo", 7 }, { "line\nbreak\t", 11 }, { "\xFF\x80", 2 } };
  for (const Case &c : cases) {
    EXPECT_EQ (AsciiStringLength (c.text), c.length) << c.text;
    // The size counts the terminator, so even the empty string has size 1. The last row shows that
    // bytes above 0x7F count as ordinary characters.
    EXPECT_EQ (AsciiStringSize (c.text), c.length + 1) << c.text;
  }
  EXPECT_TRUE (Reports ().empty ());
}

TEST_F (PlatformTest, NullStringIsReportedAndNotRead)
{
  EXPECT_EQ (AsciiStringLength (nullptr), 0u);
  // A null string has length 0, and the size adds its usual 1. Each call makes one report.
  EXPECT_EQ (AsciiStringSize (nullptr), 1u);
  EXPECT_EQ (Reports (), (std::vector<std::string> (2, std::string (kStringPath) + ": String != ((void *) 0)")));
}

class OverlongString : public PlatformTest, public testing::WithParamInterface<std::pair<UINTN, size_t>> {};

// Lengths around the maximum: characters at positions up to the maximum pass, each later one reports.
TEST_P (OverlongString, ReportsEveryCharacterPastTheMaximum)
{
  const auto [extra, reports] = GetParam ();
  const UINTN length = PCD_MAXIMUM_ASCII_STRING_LENGTH + extra;
  std::string text (length, 'x');
  EXPECT_EQ (AsciiStringLength (text.c_str ()), length);
  const std::vector<sim::AssertionReport> found = listener->assertions ();
  // The character at position maximum, counting from 0, still passes. An excess of 1 therefore
  // reports nothing, 2 reports once and 5 reports four times.
  ASSERT_EQ (found.size (), reports);
  for (const sim::AssertionReport &a : found) {
    EXPECT_EQ (a.file, kStringPath);
    EXPECT_EQ (a.expression, "((BOOLEAN)(0==1))");
  }
}

INSTANTIATE_TEST_SUITE_P (, OverlongString,
                          testing::Values (std::pair<UINTN, size_t>{ 0, 0 }, std::pair<UINTN, size_t>{ 1, 0 },
                                           std::pair<UINTN, size_t>{ 2, 1 }, std::pair<UINTN, size_t>{ 5, 4 }),
                          [] (const auto &info) { return "MaximumPlus" + std::to_string (info.param.first); });

}  // namespace
