// Copy, zero and compare against the C library on random ranges and overlaps, their fixed cases, and
// the reports (and the untouched memory) when a range is null or runs past the top of memory.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/BaseLib.h"
#include "hook/Int15Hook.h"
#include "support/firmware_fixture.h"

namespace {

using simtest::PlatformTest;

// Holds the memory routines to the C library's behaviour and to their own reporting rules. The
// random tests run a routine and its C counterpart on equal data and compare whole buffers or
// result signs, with fixed seeds so that a failure can be repeated. Fixed cases then pin exact
// results at overlaps, odd lengths and the top of the address space. The misuse table pairs each
// call with its expected result and reports, which are spelled from the path and expression
// strings defined first.
constexpr const char *kCopyPath = "MdePkg/Library/BaseMemoryLibRepStr/CopyMemWrapper";
constexpr const char *kZeroPath = "MdePkg/Library/BaseMemoryLibRepStr/ZeroMemWrapper";
constexpr const char *kComparePath = "MdePkg/Library/BaseMemoryLibRepStr/CompareMemWrapper";
constexpr const char *kDestinationRange = "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)DestinationBuffer)";
constexpr const char *kSourceRange = "(Length - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)SourceBuffer)";

// Builds the "path: expression" form in which the fixture's Reports () lists an assertion, so the
// expected text can be compared directly.
std::string
At (const char *path, const char *expression)
{
  return std::string (path) + ": " + expression;
}

// The generator is passed by reference and moves on, so successive calls give different bytes
// while the whole sequence still follows from the test's seed.
std::vector<uint8_t>
RandomBytes (std::mt19937_64 &rng, size_t size)
{
  std::vector<uint8_t> bytes (size);
  for (uint8_t &b : bytes) {
    b = (uint8_t)rng ();
  }
  return bytes;
}

// Short lengths half the time: they exercise the word/byte split; long ones the bulk path.
size_t
RandomLength (std::mt19937_64 &rng, size_t limit)
{
  // The short branch gives 0 to 23. The long one gives 0 to limit inclusive, hence the + 1 under
  // the modulo. Length 0 can come from either.
  return (rng () & 1) ? rng () % 24 : rng () % (limit + 1);
}

// Pushes the flags register and pops it into a variable; bit 10 is the direction flag. The x86-64
// calling conventions want it clear on return from a function, since a set flag would make later
// string instructions in unrelated code run backwards.
bool
DirectionFlagSet ()
{
  uint64_t flags;
  __asm__ volatile("pushfq\n\tpopq %0"
                   : "=r"(flags));
  return (flags & (1u << 10)) != 0;
}

// Offsets stay below kSpan and lengths do not exceed it, so a range ends at 511 + 512 = 1023 at
// most and fits the arena without further checks.
constexpr size_t kArena = 1024;
constexpr size_t kSpan = 512;

TEST (MemoryAgainstCLibrary, CopyMatchesMemmoveOnRandomRangesAndOverlaps)
{
  std::mt19937_64 rng (0x5EED0001);
  for (int i = 0; i < 4000; i++) {
    std::vector<uint8_t> arena = RandomBytes (rng, kArena);
    std::vector<uint8_t> expected = arena;
    // The near destination lies within 16 bytes of the source on either side. With source 100, a
    // draw of 0 gives (100 + 512 - 16) % 512 = 84 and a draw of 32 gives 116. Adding kSpan first
    // keeps the unsigned sum from going below zero for small sources, and the modulo wraps the
    // result back into the span.
    size_t source = rng () % kSpan;
    // Most cases land near the source, so that both overlap directions come up often.
    size_t destination = (rng () % 4 != 0) ? (source + kSpan - 16 + rng () % 33) % kSpan : rng () % kSpan;
    size_t length = RandomLength (rng, kSpan);
    // The reference works on its own copy of the arena, because an overlapping copy changes its
    // source as well.
    std::memmove (expected.data () + destination, expected.data () + source, length);
    void *result = CopyMem (arena.data () + destination, arena.data () + source, length);
    ASSERT_EQ (result, arena.data () + destination);
    // Comparing the full arena also catches bytes written outside the destination range.
    ASSERT_EQ (arena, expected) << "source " << source << " destination " << destination << " length " << length;
    // Checked after each copy, since only some of the overlaps may need a descending copy.
    ASSERT_FALSE (DirectionFlagSet ());
  }
}

TEST (MemoryAgainstCLibrary, ZeroMatchesMemset)
{
  std::mt19937_64 rng (0x5EED0002);
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> arena = RandomBytes (rng, kArena);
    std::vector<uint8_t> expected = arena;
    size_t offset = rng () % kSpan;
    size_t length = RandomLength (rng, kSpan);
    std::memset (expected.data () + offset, 0, length);
    // The returned pointer must be the start of the range, not the place where zeroing stopped.
    ASSERT_EQ (ZeroMem (arena.data () + offset, length), arena.data () + offset);
    ASSERT_EQ (arena, expected) << "offset " << offset << " length " << length;
  }
}

TEST (MemoryAgainstCLibrary, CompareGivesTheFirstDifferenceWithMemcmpsSign)
{
  std::mt19937_64 rng (0x5EED0003);
  for (int i = 0; i < 4000; i++) {
    // The length is 1 to 512, never 0, because the difference below is placed with a modulo by it.
    size_t length = 1 + RandomLength (rng, kSpan - 1);
    std::vector<uint8_t> a = RandomBytes (rng, length);
    std::vector<uint8_t> b = a;
    // A difference at a random place, or none at all.
    if (rng () % 5 != 0) {
      size_t at = rng () % length;
      // Adds 1 to 255 modulo 256, so the byte is sure to change: 0xFF plus 1 becomes 0x00, and no
      // draw adds a full 256.
      b[at] = (uint8_t)(b[at] + 1 + rng () % 255);
      // The bytes after the difference are random, so a routine that compares in the wrong
      // direction, or keeps going past the first difference, gives another result.
      for (size_t k = at + 1; k < length; k++) {
        b[k] = (uint8_t)rng ();
      }
    }
    int reference = std::memcmp (a.data (), b.data (), length);
    size_t first = std::mismatch (a.begin (), a.end (), b.begin ()).first - a.begin ();
    // Both bytes are widened before the subtraction, so the result runs from -255 to 255. When
    // mismatch reaches the end, the ranges are equal and 0 is expected.
    INTN expected = first == length ? 0 : (INTN)a[first] - (INTN)b[first];
    INTN result = CompareMem (a.data (), b.data (), length);
    ASSERT_EQ (result, expected) << "length " << length << " first difference " << first;
    // The C library promises only the sign of memcmp, so the signs are compared. The two checks
    // together also cover zero: if neither side is positive or negative, both are 0.
    ASSERT_EQ (result > 0, reference > 0);
    ASSERT_EQ (result < 0, reference < 0);
  }
}

TEST (MemoryAgainstCLibrary, CompareOfOverlappingRangesOfOneBuffer)
{
  std::mt19937_64 rng (0x5EED0004);
  std::vector<uint8_t> arena (kArena);
  for (size_t k = 0; k < kArena; k++) {
    arena[k] = (uint8_t)(rng () % 3);  // few symbols: long equal runs between shifted ranges
  }
  for (int i = 0; i < 2000; i++) {
    // The starts may coincide and the length may be 0; both must then compare as equal.
    size_t x = rng () % kSpan, y = rng () % kSpan, length = RandomLength (rng, kSpan);
    int reference = std::memcmp (arena.data () + x, arena.data () + y, length);
    INTN result = CompareMem (arena.data () + x, arena.data () + y, length);
    ASSERT_EQ (result > 0, reference > 0) << x << " " << y << " " << length;
    ASSERT_EQ (result < 0, reference < 0) << x << " " << y << " " << length;
  }
}

TEST (MemoryCases, OverlappingSixteenByteCopiesInBothDirections)
{
  const std::vector<uint8_t> pattern = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };
  std::vector<uint8_t> up = pattern;
  CopyMem (up.data () + 4, up.data (), 16);  // destination higher: the backward path
  EXPECT_EQ (std::vector<uint8_t> (up.begin () + 4, up.end ()), std::vector<uint8_t> (pattern.begin (), pattern.begin () + 16));
  // The four bytes below the destination are source only and must keep their values.
  EXPECT_EQ (std::vector<uint8_t> (up.begin (), up.begin () + 4), std::vector<uint8_t> (pattern.begin (), pattern.begin () + 4));
  EXPECT_FALSE (DirectionFlagSet ());

  std::vector<uint8_t> down = pattern;
  // Here the destination is lower, so an ascending copy reads each byte before overwriting it.
  // Bytes 5 to 20 move to the front, and the last four places keep 17 to 20.
  CopyMem (down.data (), down.data () + 4, 16);
  EXPECT_EQ (std::vector<uint8_t> (down.begin (), down.begin () + 16), std::vector<uint8_t> (pattern.begin () + 4, pattern.end ()));
  EXPECT_EQ (std::vector<uint8_t> (down.begin () + 16, down.end ()), std::vector<uint8_t> (pattern.begin () + 16, pattern.end ()));
}

TEST (MemoryCases, ZeroOfThirteenBytesStopsAtByteThirteen)
{
  std::vector<uint8_t> buffer (24, 0xEE);
  // Thirteen is not a multiple of 4 or 8, so zeroing in wider units leaves a remainder that has to
  // be finished without running over.
  ZeroMem (buffer.data (), 13);
  EXPECT_EQ (std::vector<uint8_t> (buffer.begin (), buffer.begin () + 13), std::vector<uint8_t> (13, 0));
  EXPECT_EQ (std::vector<uint8_t> (buffer.begin () + 13, buffer.end ()), std::vector<uint8_t> (11, 0xEE));
}

TEST (MemoryCases, CompareTakesBytesAsUnsigned)
{
  EXPECT_EQ (CompareMem ("abc", "abd", 3), -1);
  EXPECT_EQ (CompareMem ("abd", "abc", 3), 1);
  const uint8_t high[] = { 0x00, 0xFF }, low[] = { 0x00, 0x01 };
  // 0xFF - 0x01 is 254 for unsigned bytes. Read as signed they would give -1 - 1 = -2, which has
  // the wrong sign as well as the wrong size.
  EXPECT_EQ (CompareMem (high, low, 2), 254);
  EXPECT_EQ (CompareMem (low, high, 2), -254);
  EXPECT_EQ (CompareMem ("abcX", "abcY", 3), 0);  // the differing fourth byte lies past the length
}

// A range whose last byte is the top byte of the address space fits: the compare runs, unreported,
// and stops at the first differing pair (byte 0 here, so nothing past the buffer is read).
class MemoryAtTheTop : public PlatformTest {};

TEST_F (MemoryAtTheTop, CompareOfARangeEndingExactlyThereRunsUnreported)
{
  const uint8_t bytes[2] = { 1, 2 };
  struct Case {
    const char *side;
    const uint8_t *destination;
    const uint8_t *source;
    INTN result;
  } cases[] = { { "destination", bytes + 1, bytes, 1 }, { "source", bytes, bytes + 1, -1 } };
  for (const Case &c : cases) {
    // The higher pointer sets the length. The lower range then ends one byte short of the top, so
    // it fits too.
    const uint8_t *last = std::max (c.destination, c.source);
    // The unsigned subtraction wraps to 2^64 - last. Length - 1 then equals the largest address
    // minus last, the very limit of the range test, which must still pass.
    const UINTN length = 0 - (UINTN)last;  // last + length is 2^64
    EXPECT_EQ (CompareMem (c.destination, c.source, length), c.result) << c.side;
    EXPECT_TRUE (Reports ().empty ()) << c.side;
  }
}

// Misuse: what each call returns, what it reports, and that it leaves memory alone.
constexpr uintptr_t kTop = 0xFFFFFFFFFFFFFFF0ULL;  // 16 bytes below the top: 32 bytes from here wrap

// One misuse of a routine and what should come of it. The call and its expected result are
// functions of the buffer because its address exists only once the test runs. An empty report list
// means that the call must pass unreported.
struct MisuseCase {
  const char *name;
  std::function<uintptr_t (uint8_t *buffer)> call;  // returns the routine's result as a number
  std::function<uintptr_t (uint8_t *buffer)> expectedResult;
  std::vector<std::string> reports;
};

class MemoryMisuse : public PlatformTest, public testing::WithParamInterface<MisuseCase> {};

TEST_P (MemoryMisuse, ReportsAndTouchesNothing)
{
  const MisuseCase &c = GetParam ();
  std::vector<uint8_t> buffer (64, 0x5A);
  // A pointer or a signed difference comes back as a uintptr_t, so one comparison serves all three
  // routines; -1 is therefore expected as (uintptr_t)-1.
  uintptr_t result = c.call (buffer.data ());
  EXPECT_EQ (result, c.expectedResult (buffer.data ()));
  EXPECT_EQ (Reports (), c.reports);
  // The buffer must be unchanged even in the rows where it is the valid side of a failing call.
  EXPECT_EQ (buffer, std::vector<uint8_t> (64, 0x5A));
}

// An expected result that does not depend on the buffer, such as null, kTop or a comparison
// result.
auto
Value (uintptr_t v)
{
  return [v] (uint8_t *) { return v; };
}
// An expected result equal to the buffer's own address, for copies that return their destination.
auto
TheBuffer ()
{
  return [] (uint8_t *b) { return (uintptr_t)b; };
}

// From kTop, the largest address is 15 bytes further. A length of 32 fails because 31 > 15, while
// 16 passes because 15 <= 15. Zeroing tests the length itself against 15 + 1, so 17 is the first
// to fail. The copy that fits uses the same pointer on both sides, so that nothing is moved at an
// address that may not be mapped. Equal pointers differ by routine: copy still reports both
// ranges, whereas compare answers 0 without a report.
INSTANTIATE_TEST_SUITE_P (, MemoryMisuse,
                          testing::Values (
                              MisuseCase{ "CopyLengthZeroNull", [] (uint8_t *) { return (uintptr_t)CopyMem (nullptr, nullptr, 0); }, Value (0), {} },
                              MisuseCase{ "ZeroLengthZeroNull", [] (uint8_t *) { return (uintptr_t)ZeroMem (nullptr, 0); }, Value (0), {} },
                              MisuseCase{ "CompareLengthZeroNull", [] (uint8_t *) { return (uintptr_t)CompareMem (nullptr, nullptr, 0); }, Value (0), {} },
                              MisuseCase{ "CopySamePointerInRange", [] (uint8_t *b) { return (uintptr_t)CopyMem (b, b, 64); }, TheBuffer (), {} },
                              MisuseCase{ "CopyDestinationWraps", [] (uint8_t *b) { return (uintptr_t)CopyMem ((void *)kTop, b, 32); }, Value (kTop), { At (kCopyPath, kDestinationRange) } },
                              MisuseCase{ "CopySourceWraps", [] (uint8_t *b) { return (uintptr_t)CopyMem (b, (void *)kTop, 32); }, TheBuffer (), { At (kCopyPath, kSourceRange) } },
                              // Equal pointers still make both range assertions, and copy nothing.
                              MisuseCase{ "CopySameWrappingPointer", [] (uint8_t *) { return (uintptr_t)CopyMem ((void *)kTop, (void *)kTop, 32); }, Value (kTop), { At (kCopyPath, kDestinationRange), At (kCopyPath, kSourceRange) } },
                              MisuseCase{ "CopyEndingAtTheTopFits", [] (uint8_t *b) { return (uintptr_t)CopyMem ((void *)kTop, (void *)kTop, 16); }, Value (kTop), {} },
                              // A null buffer also fails the range test: 2^64 - 0 is 0 modulo 2^64.
                              MisuseCase{ "ZeroNull", [] (uint8_t *) { return (uintptr_t)ZeroMem (nullptr, 8); }, Value (0), { At (kZeroPath, "Buffer != ((void *) 0)"), At (kZeroPath, "Length <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1)") } },
                              MisuseCase{ "ZeroWraps", [] (uint8_t *) { return (uintptr_t)ZeroMem ((void *)kTop, 17); }, Value (kTop), { At (kZeroPath, "Length <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1)") } },
                              MisuseCase{ "CompareSameWrappingPointer", [] (uint8_t *) { return (uintptr_t)CompareMem ((void *)kTop, (void *)kTop, 32); }, Value (0), {} },
                              // An unreadable side compares as different, never equal; the side that failed orders first.
                              MisuseCase{ "CompareNullDestination", [] (uint8_t *b) { return (uintptr_t)CompareMem (nullptr, b, 4); }, Value ((uintptr_t)-1), { At (kComparePath, "DestinationBuffer != ((void *) 0)") } },
                              MisuseCase{ "CompareNullSource", [] (uint8_t *b) { return (uintptr_t)CompareMem (b, nullptr, 4); }, Value (1), { At (kComparePath, "SourceBuffer != ((void *) 0)") } },
                              MisuseCase{ "CompareDestinationWraps", [] (uint8_t *b) { return (uintptr_t)CompareMem ((void *)kTop, b, 32); }, Value ((uintptr_t)-1), { At (kComparePath, kDestinationRange) } },
                              MisuseCase{ "CompareSourceWraps", [] (uint8_t *b) { return (uintptr_t)CompareMem (b, (void *)kTop, 32); }, Value (1), { At (kComparePath, kSourceRange) } }),
                          [] (const testing::TestParamInfo<MisuseCase> &info) { return std::string (info.param.name); });

}  // namespace
