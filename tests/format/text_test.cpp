// The output words both call logs write (format::TextSink::output): the q35 differential compares
// them word by word, so a form written differently is a difference between the two platforms.
#include <gtest/gtest.h>

#include "format/text.h"

namespace {

TEST (OutputWords, EachFormWritesItsWord)
{
  using F = format::OutputForm;
  struct Case {
    const char *name;
    F form;
    uint64_t value;
    int digits;
    const char *word;
  } cases[] = {
    { "size", F::Hex, 0xE6, 1, "size=0xe6" },
    { "size", F::Hex, 0, 1, "size=0x0" },
    { "value", F::Hex, 0xC1, 8, "value=0x000000c1" },          // a save-state read of four bytes
    { "value", F::Hex, 0x123456789, 2, "value=0x123456789" },  // digits are a minimum
    { "value", F::Hex, 0xFFFFFFFFFFFFFFFFull, 16, "value=0xffffffffffffffff" },
    { "data", F::Digest, 0x0A809B49, 1, "data=fnv1a:0a809b49" },
    { "data", F::Digest, 0, 1, "data=fnv1a:00000000" },
    { "InSmram", F::Boolean, 1, 1, "InSmram=TRUE" },
    { "InSmram", F::Boolean, 0, 1, "InSmram=FALSE" },
    { "DS", F::Word, 0xE000, 1, "DS=E000" },
    { "AX", F::Word, 0xA, 1, "AX=000A" },
    { "CF", F::Bit, 1, 1, "CF=1" },
    { "CF", F::Bit, 0, 1, "CF=0" },
  };
  for (const Case &c : cases) {
    char text[64];
    EXPECT_STREQ (format::TextSink (text, sizeof text).output (c.name, c.form, c.value, c.digits).text (), c.word);
  }
}

}  // namespace
