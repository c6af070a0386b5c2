// GUID compare and copy over the unaligned 64-bit routines, list heads, and unaligned access itself.
#include <cstring>
#include <string>
#include <vector>

#include "base/BaseLib.h"
#include "hook/Int15Hook.h"
#include "support/firmware_fixture.h"

namespace {

using simtest::PlatformTest;

// Checks that GUID compare and copy, the unaligned 64-bit accessors and list head initialization
// touch exactly the bytes they should. The routines run at each offset within eight bytes, inside
// buffers filled with a known byte, and the whole buffer is compared afterwards. The last test
// passes null pointers and reads the assertion reports that the platform fixture collects.
const EFI_GUID kGuid = { 0x01234567, 0x89AB, 0xCDEF, { 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE } };

TEST (Guid, EveryByteTakesPartInTheComparison)
{
  EXPECT_TRUE (CompareGuid (&kGuid, &kGuid));
  EFI_GUID same = kGuid;
  EXPECT_TRUE (CompareGuid (&kGuid, &same));
  for (size_t byte = 0; byte < 16; byte++) {
    // One flipped bit in a single byte must be enough, and both argument orders are tried because
    // the comparison has to be symmetric.
    EFI_GUID other = kGuid;
    ((uint8_t *)&other)[byte] ^= 0x01;
    EXPECT_FALSE (CompareGuid (&kGuid, &other)) << "byte " << byte;
    EXPECT_FALSE (CompareGuid (&other, &kGuid)) << "byte " << byte;
  }
}

TEST (Guid, CompareAndCopyAtEveryAlignment)
{
  // Offsets 0 to 7 give each possible misalignment of a 64-bit access. At offset 7 the GUID ends
  // at byte 23, well inside the 32.
  for (size_t offset = 0; offset < 8; offset++) {
    std::vector<uint8_t> source (32, 0x11), destination (32, 0x22);
    std::memcpy (source.data () + offset, &kGuid, 16);
    const EFI_GUID *unalignedSource = (const EFI_GUID *)(source.data () + offset);
    EFI_GUID *unalignedDestination = (EFI_GUID *)(destination.data () + offset);
    EXPECT_TRUE (CompareGuid (unalignedSource, &kGuid));
    EXPECT_EQ (CopyGuid (unalignedDestination, unalignedSource), unalignedDestination);
    // Building the expected image of the entire buffer also catches a write before or after the
    // sixteen bytes.
    std::vector<uint8_t> expected (32, 0x22);
    std::memcpy (expected.data () + offset, &kGuid, 16);
    EXPECT_EQ (destination, expected) << "offset " << offset;
  }
}

TEST (Unaligned, ReadAndWriteAtEveryOffsetTouchOnlyTheirEightBytes)
{
  const uint64_t value = 0x8877665544332211ULL;
  for (size_t offset = 0; offset < 8; offset++) {
    std::vector<uint8_t> buffer (24, 0xCC);
    EXPECT_EQ (WriteUnalignedUint64 (buffer.data () + offset, value), value);
    std::vector<uint8_t> expected (24, 0xCC);
    for (size_t k = 0; k < 8; k++) {
      // The lowest byte of the value is 0x11 and the highest 0x88, so k = 0 gives 0x11 and k = 7
      // gives 0x11 * 8 = 0x88.
      expected[offset + k] = (uint8_t)(0x11 * (k + 1));  // little-endian
    }
    EXPECT_EQ (buffer, expected) << "offset " << offset;
    EXPECT_EQ (ReadUnalignedUint64 (buffer.data () + offset), value);
  }
}

TEST (ListHead, BothLinksPointAtTheHead)
{
  // Both links start as junk, so a link left unset shows up.
  LIST_ENTRY head = { (LIST_ENTRY *)0x1111, (LIST_ENTRY *)0x2222 };
  EXPECT_EQ (InitListHead (&head), &head);
  EXPECT_EQ (head.ForwardLink, &head);
  EXPECT_EQ (head.BackLink, &head);
}

TEST_F (PlatformTest, NullPointersAreReportedAndNeverDereferenced)
{
  EXPECT_EQ (InitListHead (nullptr), nullptr);
  EXPECT_EQ (ReadUnalignedUint64 (nullptr), 0u);
  // The write gives back its value even though nothing was stored.
  EXPECT_EQ (WriteUnalignedUint64 (nullptr, 7), 7u);
  const std::string unaligned = "MdePkg/Library/BaseLib/Unaligned: Buffer != ((void *) 0)";
  // One report for the list head, then one each for the read and the write, in call order.
  EXPECT_EQ (Reports (), (std::vector<std::string>{ "MdePkg/Library/BaseLib/LinkedList: ListHead != ((void *) 0)", unaligned, unaligned }));

  // The GUID routines reach only the unaligned ones: each null half is reported there and not read.
  listener->clear ();
  EFI_GUID destination = kGuid;
  EXPECT_EQ (CopyGuid (&destination, nullptr), &destination);
  EXPECT_EQ (Reports (), (std::vector<std::string> (2, unaligned)));
}

}  // namespace
