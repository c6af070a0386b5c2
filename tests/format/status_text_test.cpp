// The %r texts both listeners print: every named code, and none for codes UEFI leaves unnamed.
#include <gtest/gtest.h>

#include <string>

#include "format/status_text.h"

namespace {

TEST (StatusText, NamesErrorsAndWarningsAndLeavesGapsUnnamed)
{
  // The top bit separates the two groups: 4 alone is a warning, while kError | 1 is an error with
  // code 1.
  constexpr uint64_t kError = 0x8000000000000000ULL;
  const struct {
    uint64_t status;
    const char *text;
  } cases[] = {
    { 0, "Success" },
    { 4, "Warning Buffer Too Small" },
    { 7, "Warning Reset Required" },
    { kError | 1, "Load Error" },
    { kError | 14, "Not Found" },
    { kError | 28, "End of Media" },
    { kError | 31, "End of File" },
    { kError | 34, "IP Address Conflict" },
    { kError | 35, "HTTP Error" },
  };
  for (const auto &c : cases) {
    ASSERT_NE (format::statusText (c.status), nullptr) << std::hex << c.status;
    EXPECT_STREQ (format::statusText (c.status), c.text);
  }
  // 29 and 30 are the gap between the named errors 28 and 31. kError alone is an error with code
  // 0, which must not come out as "Success", and the all-ones value checks that a huge code still
  // finds no text.
  for (uint64_t unnamed : { uint64_t{ 8 }, kError, kError | 29, kError | 30, kError | 36, ~uint64_t{ 0 } }) {
    EXPECT_EQ (format::statusText (unnamed), nullptr) << std::hex << unnamed;
  }
}

}  // namespace
