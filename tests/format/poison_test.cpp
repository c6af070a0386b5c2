// The poison pattern and its run finder: a run laid at any address or moved by a copy is found, with
// its length and offset; a run shorter than kPoisonRun, a run broken in the middle and the data the
// driver legitimately hands out (text, UTF-16 names, zeros, fill bytes, every named GUID) are not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/guid_names.h"
#include "format/poison.h"

namespace {

std::vector<uint8_t>
poisoned (size_t size)
{
  alignas (8) uint8_t block[64];
  format::fillPoison (block, sizeof block);
  return { block, block + size };
}

TEST (Poison, RunsAreFoundWhereverTheyLieAndHoweverTheyWereMoved)
{
  // A block laid by address, then every run of 1 to 12 bytes from it at every phase, copied into
  // ordinary bytes at every offset: found exactly when at least kPoisonRun long.
  const std::vector<uint8_t> block = poisoned (64);
  for (size_t phase = 0; phase < 8; phase++) {
    for (size_t length = 1; length <= 12; length++) {
      for (size_t at = 0; at < 5; at++) {
        std::vector<uint8_t> bytes (24, 0x00);
        std::memcpy (bytes.data () + at, block.data () + phase, length);
        const format::PoisonScan scan = format::scanPoison (bytes.data (), bytes.size ());
        SCOPED_TRACE (testing::Message () << "phase " << phase << " length " << length << " at " << at);
        if (length >= format::kPoisonRun) {
          EXPECT_EQ (scan.bytes, length);
          EXPECT_EQ (scan.runs, 1u);
          EXPECT_EQ (scan.first, at);
        } else {
          EXPECT_EQ (scan.bytes, 0u);
          EXPECT_EQ (scan.first, SIZE_MAX);
        }
      }
    }
  }
}

TEST (Poison, ABrokenRunCountsOnlyItsLongPieces)
{
  std::vector<uint8_t> bytes = poisoned (16);
  bytes[5] = 0x00;  // 5 + 10 poisoned bytes around it
  format::PoisonScan scan = format::scanPoison (bytes.data (), bytes.size ());
  EXPECT_EQ (scan.bytes, 15u);
  EXPECT_EQ (scan.runs, 2u);
  EXPECT_EQ (scan.first, 0u);
  bytes[2] = 0x00;  // 2 + 2 + 10: only the last piece is a run
  scan = format::scanPoison (bytes.data (), bytes.size ());
  EXPECT_EQ (scan.bytes, 10u);
  EXPECT_EQ (scan.first, 6u);
  // Two pattern bytes out of order are no run either.
  const std::vector<uint8_t> block = poisoned (8);
  const uint8_t swapped[] = { block[0], block[2], block[1], block[3], block[4] };
  EXPECT_EQ (format::scanPoison (swapped, sizeof swapped).bytes, 0u);
}

TEST (Poison, LegitimateBytesHoldNoRun)
{
  const char *text = "CSM16 Hook TablePtr = 0x%x\n";
  EXPECT_EQ (format::scanPoison ((const uint8_t *)text, std::strlen (text)).bytes, 0u);
  const char16_t name[] = u"Setup";
  EXPECT_EQ (format::scanPoison ((const uint8_t *)name, sizeof name).bytes, 0u);
  for (uint8_t fill : { 0x00, 0xFF, 0xAF, 0xDF, 0xCD, 0xA5, 0xCC }) {
    std::vector<uint8_t> bytes (64, fill);
    EXPECT_EQ (format::scanPoison (bytes.data (), bytes.size ()).bytes, 0u) << (int)fill;
  }
  for (const format::GuidName &entry : format::kGuidNames) {
    EXPECT_EQ (format::scanPoison ((const uint8_t *)&entry.guid, sizeof entry.guid).bytes, 0u) << entry.name;
  }
  // Every 8-byte rotation of the pattern is a non-canonical address.
  const std::vector<uint8_t> block = poisoned (16);
  for (size_t phase = 0; phase < 8; phase++) {
    uint64_t word;
    std::memcpy (&word, block.data () + phase, 8);
    const uint64_t top = word >> 47;
    EXPECT_TRUE (top != 0 && top != 0x1FFFF) << std::hex << word;
  }
}

}  // namespace
