// The platform listener's console formatting of firmware debug messages: arguments from 8-byte slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Base.h"
#include "Guids.h"
#include "sim/diagnostics/debug_format.h"
#include "support/case_names.h"

namespace {

// Compares the text from sim::formatDebugMessage and sim::statusText with tables of expected
// strings. Each format case keeps its arguments in a vector and passes the address of the first
// slot as a plain number, with a MemoryView for reading what lies there. The table cases read
// through sim::hostMemory; the last test wraps it in a view that refuses one address range, to see
// how failed reads are shown.
struct FormatCase {
  const char *name;
  const char *format;
  // One element per argument, in order. A string or GUID argument is stored as its address, so the
  // object it points to must still exist when the test runs.
  std::vector<uint64_t> slots;
  const char *expected;
};

// These constants have static storage because the case table holds their addresses from
// registration until the tests run.
const char kName[] = "Tarvelo";
const char16_t kWide[] = u"Setup";
const EFI_GUID kGuid = gDebugMessageConfigGuid;

uint64_t
Ptr (const void *p)
{
  return reinterpret_cast<uintptr_t> (p);
}

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P (Format, MatchesTheConsoleText)
{
  const FormatCase &c = GetParam ();
  EXPECT_EQ (sim::formatDebugMessage (sim::hostMemory (), c.format, Ptr (c.slots.data ())), c.expected) << c.format;
}

// Widths count the whole field: -42 under %05d gives "-0042", sign included. A star takes its
// width from a slot of its own, so the three conversions of PadSignAndStar use four slots, with 4
// as the width and 9 as the value. For %r, a status without a name becomes 16 hex digits, and
// %-20r pads "Success" with 13 spaces.
INSTANTIATE_TEST_SUITE_P (, Format,
                          testing::Values (
                              FormatCase{ "PlainText", "plain text\n", {}, "plain text\n" },
                              FormatCase{ "StringAndDecimal", "%a=%d", { Ptr (kName), 42 }, "Tarvelo=42" },
                              // Without l a number is the slot's low 32 bits; %d is signed.
                              FormatCase{ "LowHalfOfTheSlot", "%d %u %x", { 0xFFFFFFFF00000005ULL, 0x1FFFFFFFFULL, 0xABCDEF0012345678ULL }, "5 4294967295 12345678" },
                              FormatCase{ "SignedMinusOne", "%d", { 0xFFFFFFFFULL }, "-1" },
                              FormatCase{ "LongForms", "%ld %lx %lX", { 0xFFFFFFFFFFFFFFFEULL, 0xABCDEF0012345678ULL, 0xabcdef12ULL }, "-2 abcdef0012345678 ABCDEF12" },
                              FormatCase{ "HexWidths", "[%08x] [%8x] [%-8x] [%X]", { 0xBEEF, 0xBEEF, 0xBEEF, 0xbeef }, "[0000beef] [    beef] [beef    ] [BEEF]" },
                              FormatCase{ "StringWidths", "[%-10a] [%10a] [%.3a]", { Ptr (kName), Ptr (kName), Ptr (kName) }, "[Tarvelo   ] [   Tarvelo] [Tar]" },
                              FormatCase{ "PadSignAndStar", "[%05d] [%+d] [%*d]", { static_cast<uint64_t> (-42), 7, 4, 9 }, "[-0042] [+7] [   9]" },
                              FormatCase{ "WideStringsAndChar", "%s|%S|%c", { Ptr (kWide), Ptr (kWide), 'Z' }, "Setup|Setup|Z" },
                              FormatCase{ "NullString", "%a", { 0 }, "<null string>" },
                              FormatCase{ "Pointer", "%p", { 0x1234ABCDULL }, "000000001234ABCD" },
                              FormatCase{ "Guid", "%g", { Ptr (&kGuid) }, "091AAE73-6D75-479E-8D16-8E38D8C858C6" },
                              FormatCase{ "PercentAndUnknown", "100%% %q", {}, "100% %q" },
                              FormatCase{ "StatusName", "\nASSERT_EFI_ERROR (Status = %r)\n", { 0x800000000000000EULL }, "\nASSERT_EFI_ERROR (Status = Not Found)\n" },
                              FormatCase{ "UnknownStatusAndWidth", "%r|%-20r|", { 0x8000000000000063ULL, 0 }, "0x8000000000000063|Success             |" }),
                          casenames::ByName ());

struct StatusCase {
  uint64_t status;
  const char *text;
};

class StatusNames : public testing::TestWithParam<StatusCase> {};

TEST_P (StatusNames, InUefiWording)
{
  EXPECT_EQ (sim::statusText (GetParam ().status), GetParam ().text);
}

// The last two rows have no name: ENCODE_ERROR (29) sets the top bit over 0x1D, while 0x42 leaves
// it clear. Both must fall back to 16 hex digits.
INSTANTIATE_TEST_SUITE_P (, StatusNames,
                          testing::Values (StatusCase{ EFI_SUCCESS, "Success" }, StatusCase{ EFI_LOAD_ERROR, "Load Error" },
                                           StatusCase{ EFI_INVALID_PARAMETER, "Invalid Parameter" },
                                           StatusCase{ EFI_UNSUPPORTED, "Unsupported" },
                                           StatusCase{ EFI_BUFFER_TOO_SMALL, "Buffer Too Small" },
                                           StatusCase{ EFI_OUT_OF_RESOURCES, "Out of Resources" },
                                           StatusCase{ EFI_NOT_FOUND, "Not Found" },
                                           StatusCase{ EFI_INCOMPATIBLE_VERSION, "Incompatible Version" },
                                           StatusCase{ EFI_SECURITY_VIOLATION, "Security Violation" },
                                           StatusCase{ EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small" },
                                           StatusCase{ ENCODE_ERROR (29), "0x800000000000001D" },
                                           StatusCase{ 0x42, "0x0000000000000042" }),
                          [] (const auto &info) {
                            // Statuses without a name are shown as their number: "Unnamed_" and the digits.
                            std::string text = info.param.text;
                            // Searching backwards from position 0 can match at the very start
                            // alone, so this is a prefix test. 0x42 becomes
                            // "Unnamed_0000000000000042".
                            return casenames::Identifier (text.rfind ("0x", 0) == 0 ? "Unnamed_" + text.substr (2) : text);
                          });

// A slot the listener cannot read shows as <?> and does not stop the rest of the line.
class PartlyReadable final : public sim::MemoryView {
 public:
  bool read (uint64_t address, void *out, size_t size) const override
  {
    // Just the start address is checked, and 0x2000 itself is already outside the refused range.
    if (address >= 0x1000 && address < 0x2000) {
      return false;
    }
    return sim::hostMemory ().read (address, out, size);
  }
};

TEST (FormatMemory, UnreadableArgumentsAndStringsAreMarked)
{
  PartlyReadable memory;
  // The slots themselves lie in the refused range, at 0x1000 and 0x1008, so neither argument can
  // be fetched.
  EXPECT_EQ (sim::formatDebugMessage (memory, "%d %a end", 0x1000), "<?> <?> end");
  // Here the slot is readable but the string address in it, 0x1800, is not. That gives empty text,
  // not the <?> of an unreadable slot.
  std::vector<uint64_t> slots = { 0x1800 };
  EXPECT_EQ (sim::formatDebugMessage (memory, "[%a]", Ptr (slots.data ())), "[]");
}

}  // namespace
