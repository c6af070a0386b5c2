// The PE32+ loader on the real image and on corrupted copies of it.
#include <sys/mman.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/pe_loader.h"
#include "sim/core/protocols.h"
#include "support/image_fixture.h"

namespace {

using simtest::imageBytes;
using simtest::peek;
using simtest::PeOffsets;
using simtest::poke;

// Runs the PE32+ parser and loader on the built image, on copies with one deliberate defect, on
// truncated copies and on randomly damaged ones. Loads go into anonymous page-aligned mappings
// that are released when the test leaves scope, and the results are checked from outside: by
// comparing two loads byte for byte and by reading the kernel's list of mappings. Parsing comes
// first everywhere: what the parser refuses must carry a reason, and what it accepts must load
// into a large enough area.
struct Area {
  explicit Area (size_t size) : size (size)
  {
    base = (uint8_t *)mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~Area () { munmap (base, size); }
  uint8_t *base;
  size_t size;
};

class PeLoaderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test of this fixture goes on
  // with an empty file.
  void SetUp () override { ASSERT_FALSE (imageBytes ().empty ()) << "cannot read " << simtest::imagePath (); }
};

TEST_F (PeLoaderTest, RealImageIsADriverWithCodeEntryAndNoWritableCode)
{
  auto info = sim::parsePe (imageBytes ());
  ASSERT_TRUE (info) << info.error;
  EXPECT_EQ (info->machine, 0x8664);
  EXPECT_EQ (info->subsystem, 11);
  EXPECT_NE (info->relocSize, 0u) << "the image must carry base relocations to be placed in SMRAM";
  bool entryInText = false;
  for (const sim::PeSection &s : info->sections) {
    // These two characteristics bits mark a section as executable and as writable.
    bool x = (s.characteristics & 0x20000000) != 0;
    bool w = (s.characteristics & 0x80000000) != 0;
    EXPECT_FALSE (x && w) << s.name;
    // A section whose virtual size is 0 is taken to span its raw size: with virtualSize 0 and
    // rawSize 0x200, an entry up to 0x1FF bytes into it still counts as inside.
    uint32_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    entryInText |= x && info->entryRva >= s.virtualAddress && info->entryRva < s.virtualAddress + span;
  }
  EXPECT_TRUE (entryInText);
}

// Loading at two addresses: every byte that differs must be part of an 8-byte slot whose values differ
// by exactly the distance of the two loads, and each such slot, taken back to the preferred base,
// points into the image. The number of such slots is the number of relocations applied.
TEST_F (PeLoaderTest, RelocationsMoveEveryAbsolutePointerAndNothingElse)
{
  // Both areas are mapped at the same time, so their bases differ and the distance between the
  // loads cannot be zero.
  Area a (1 << 20), b (1 << 20);
  auto la = sim::loadPe (imageBytes (), a.base, a.size);
  auto lb = sim::loadPe (imageBytes (), b.base, b.size);
  ASSERT_TRUE (la) << la.error;
  ASSERT_TRUE (lb) << lb.error;
  ASSERT_EQ (la->size, lb->size);
  EXPECT_EQ (la->entry - (uint64_t)(uintptr_t)a.base, la->info.entryRva);
  for (uint64_t p = 0; p < la->size; p += 4096) {  // make both readable for the comparison
    mprotect (a.base + p, 4096, PROT_READ);
    mprotect (b.base + p, 4096, PROT_READ);
  }
  // Unsigned subtraction wraps if b lies below a, and vb - va wraps the same way, so the
  // comparison holds in either order.
  uint64_t delta = (uint64_t)(uintptr_t)b.base - (uint64_t)(uintptr_t)a.base;
  uint32_t slots = 0;
  for (uint64_t i = 0; i < la->info.sizeOfImage; i++) {
    if (a.base[i] == b.base[i]) {
      continue;
    }
    // Find the slot: differing bytes come in relocated 8-byte groups; try the alignments around i.
    bool matched = false;
    // Both bases are page aligned, so the lowest byte of a relocated slot is equal in the two
    // loads and the first difference shows up later in the slot. With a delta of 0x7000, a slot at
    // RVA 0x1000 first differs at 0x1001, and the search starts at 0xFFA to reach it.
    for (uint64_t start = (i >= 7 ? i - 7 : 0); start <= i && !matched; start++) {
      if (start + 8 > la->info.sizeOfImage) {
        break;
      }
      uint64_t va, vb;
      std::memcpy (&va, a.base + start, 8);
      std::memcpy (&vb, b.base + start, 8);
      // Undoes the load at a. With a.base 0x10000, preferred base 0x180000000 and a slot holding
      // 0x11230, this gives 0x180001230, an offset of 0x1230. A value below the base wraps to a
      // huge offset and fails the range test.
      uint64_t original = va - (uint64_t)(uintptr_t)a.base + la->info.preferredBase;
      if (vb - va == delta && original - la->info.preferredBase < la->info.sizeOfImage) {
        matched = true;
        slots++;
        // The loop increment then moves on to start + 8, so the other differing bytes of this slot
        // are not counted as further slots.
        i = start + 7;
      }
    }
    ASSERT_TRUE (matched) << "byte at RVA 0x" << std::hex << i << " changed without a relocation";
  }
  EXPECT_EQ (slots, la->relocationsApplied);
  // Without this, an image with no relocations at all would pass the comparison with nothing
  // tested.
  EXPECT_GT (slots, 0u);
}

TEST_F (PeLoaderTest, MappedSectionsCarryTheirProtections)
{
  Area area (1 << 20);
  auto loaded = sim::loadPe (imageBytes (), area.base, area.size);
  ASSERT_TRUE (loaded) << loaded.error;
  // The kernel's view of the mapping, independent of the loader's bookkeeping.
  std::ifstream maps ("/proc/self/maps");
  std::string line;
  uint64_t lo = (uint64_t)(uintptr_t)area.base, hi = lo + loaded->size;
  bool sawExec = false, sawWrite = false;
  while (std::getline (maps, line)) {
    uint64_t start, end;
    char perms[5] = {};
    // Mappings are half-open, so one that ends exactly at lo or starts exactly at hi is a
    // neighbour and is skipped, as is a line that does not parse.
    if (std::sscanf (line.c_str (), "%lx-%lx %4s", &start, &end, perms) != 3 || end <= lo || start >= hi) {
      continue;
    }
    // The permissions read like "r-xp": index 1 is write and index 2 is execute.
    EXPECT_FALSE (perms[1] == 'w' && perms[2] == 'x') << line;
    sawExec |= perms[2] == 'x';
    sawWrite |= perms[1] == 'w';
  }
  EXPECT_TRUE (sawExec);
  EXPECT_TRUE (sawWrite);
}

// The damage is applied in place and may shorten the file. The message ties a case to its own
// check: a file refused for some other reason fails the test.
struct Corruption {
  const char *name;
  std::function<void (std::vector<uint8_t> &)> apply;
  const char *message;  // part of the loader's error
};

// The first DIR64 entry of the first relocation block, as a file offset of the block header.
size_t
firstRelocationBlock (const std::vector<uint8_t> &f)
{
  // Data directory 5 holds the base relocations. Its first word is an RVA, which has to be turned
  // into a file offset before bytes of the file can be changed through it.
  PeOffsets o (f);
  return simtest::fileOffsetOf (f, peek<uint32_t> (f, o.dataDirectory (5)));
}

// Offsets added to opt are relative to the optional header: 16 is the entry point, 56 the image
// size, 60 the header size and 68 the subsystem. A relocation entry packs its type in the top 4
// bits and a page offset in the low 12, so the type 3 case turns 0xA010 into 0x3010 and keeps the
// offset.
const Corruption kCorruptions[] = {
  { "TruncatedDosHeader", [] (auto &f) { f.resize (0x30); }, "too short" },
  { "TruncatedPeHeader", [] (auto &f) { f.resize (PeOffsets (f).pe + 10); }, "outside the file" },
  { "TruncatedSectionData", [] (auto &f) { f.resize (peek<uint32_t> (f, PeOffsets (f).opt + 60) + 16); }, "outside the file" },
  { "NoMz", [] (auto &f) { f[0] = 'X'; }, "MZ" },
  { "PeOffsetPastEnd", [] (auto &f) { poke<uint32_t> (f, 0x3C, 0x7FFFFFF0); }, "outside the file" },
  { "NoPeSignature", [] (auto &f) { f[PeOffsets (f).pe + 1] = 'X'; }, "PE signature" },
  { "MachineI386", [] (auto &f) { poke<uint16_t> (f, PeOffsets (f).coff, 0x14C); }, "not AMD64" },
  { "Pe32Magic", [] (auto &f) { poke<uint16_t> (f, PeOffsets (f).opt, 0x10B); }, "not PE32+" },
  { "SubsystemApplication", [] (auto &f) { poke<uint16_t> (f, PeOffsets (f).opt + 68, 10); }, "subsystem 10" },
  { "SubsystemRuntimeDriver", [] (auto &f) { poke<uint16_t> (f, PeOffsets (f).opt + 68, 12); }, "subsystem 12" },
  { "ImportDirectory", [] (auto &f) { poke<uint32_t> (f, PeOffsets (f).dataDirectory (1), 0x2000); poke<uint32_t> (f, PeOffsets (f).dataDirectory (1) + 4, 40); }, "import directory" },
  { "RelocationOutsideImage", [] (auto &f) { poke<uint32_t> (f, firstRelocationBlock (f), peek<uint32_t> (f, PeOffsets (f).opt + 56)); }, "outside the image" },
  { "RelocationTypeHighLow", [] (auto &f) { size_t e = firstRelocationBlock (f) + 8; poke<uint16_t> (f, e, (uint16_t)((3 << 12) | (peek<uint16_t> (f, e) & 0xFFF))); }, "type 3" },
  { "RelocationBlockSizeTooLarge", [] (auto &f) { poke<uint32_t> (f, firstRelocationBlock (f) + 4, 0x10000); }, "block size" },
  { "RelocationDirectoryOutsideImage", [] (auto &f) { poke<uint32_t> (f, PeOffsets (f).dataDirectory (5), 0x7FFF0000); }, "outside the image" },
  { "SectionDataPastEnd", [] (auto &f) { poke<uint32_t> (f, PeOffsets (f).section (0) + 20, (uint32_t)f.size ()); }, "outside the file" },
  { "SectionPastImageEnd", [] (auto &f) { poke<uint32_t> (f, PeOffsets (f).section (0) + 8, 0x10000000); }, "past the end of the image" },
  { "TextWritable", [] (auto &f) { size_t c = PeOffsets (f).section (0) + 36; poke<uint32_t> (f, c, peek<uint32_t> (f, c) | 0x80000000); }, "writable and executable" },
  { "EntryOutsideCode", [] (auto &f) { poke<uint32_t> (f, PeOffsets (f).opt + 16, peek<uint32_t> (f, PeOffsets (f).opt + 56) - 8); }, "entry point" },
  { "SectionTableTooLong", [] (auto &f) { poke<uint16_t> (f, PeOffsets (f).coff + 2, 0x5000); }, "section table" },
  { "RelocationsStripped", [] (auto &f) { size_t c = PeOffsets (f).coff + 18; poke<uint16_t> (f, c, peek<uint16_t> (f, c) | 1); }, "stripped" },
};

class PeCorruptionTest : public ::testing::TestWithParam<Corruption> {};

TEST_P (PeCorruptionTest, IsRefusedWithAReason)
{
  ASSERT_FALSE (imageBytes ().empty ());
  std::vector<uint8_t> file = imageBytes ();
  GetParam ().apply (file);
  auto parsed = sim::parsePe (file);
  ASSERT_FALSE (parsed) << "accepted";
  EXPECT_NE (parsed.error.find (GetParam ().message), std::string::npos) << parsed.error;

  // The platform refuses it too, before any image code or service runs.
  sim::Platform platform;
  sim::BootResult boot = platform.image ().boot (file);
  EXPECT_FALSE (boot.loaded);
  // The boot must pass the parser's reason on unchanged.
  EXPECT_EQ (boot.loadError, parsed.error);
  EXPECT_EQ (platform.log ().callCount (), 0u);
  EXPECT_EQ (platform.image ().loadedImage (), nullptr);
  EXPECT_TRUE (platform.protocols ().boot ().find (gEfiLoadedImageProtocolGuid) == nullptr);
}

// The case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P (, PeCorruptionTest, ::testing::ValuesIn (kCorruptions),
                          [] (const auto &info) { return std::string (info.param.name); });

// Every truncation of the file short of its last section's data is refused; none crashes.
TEST_F (PeLoaderTest, EveryTruncationIsRefused)
{
  const std::vector<uint8_t> &full = imageBytes ();
  PeOffsets o (full);
  size_t end = 0;
  for (int i = 0; i < o.sectionCount; i++) {
    size_t raw = peek<uint32_t> (full, o.section (i) + 16);
    // A section without raw data occupies no bytes of the file, so its file pointer must not move
    // the end.
    if (raw != 0) {
      end = std::max (end, (size_t)peek<uint32_t> (full, o.section (i) + 20) + raw);
    }
  }
  ASSERT_LE (end, full.size ());
  // Lengths grow by one up to 1024, starting with the empty file, then by 61, an odd stride that
  // reaches varied alignments without a parse for every length.
  for (size_t length = 0; length < end; length += (length < 1024 ? 1 : 61)) {
    std::vector<uint8_t> cut (full.begin (), full.begin () + length);
    ASSERT_FALSE (sim::parsePe (cut)) << "accepted a file cut at " << length;
  }
}

// Random damage to the headers and the relocation data, with a fixed seed: the parser never reads
// outside the file (ASan builds check that), and whatever it accepts loads, with the entry in the image.
TEST_F (PeLoaderTest, RandomDamageIsRefusedOrLoadsSafely)
{
  const std::vector<uint8_t> &full = imageBytes ();
  PeOffsets o (full);
  // The index one past the last section header gives the end of the section table, which bounds
  // the header damage.
  size_t headers = o.section (o.sectionCount);
  uint32_t relocRva = peek<uint32_t> (full, o.dataDirectory (5));
  size_t reloc = simtest::fileOffsetOf (full, relocRva);
  ASSERT_NE (reloc, 0u);
  Area area (64u << 20);  // the largest image the loader accepts
  std::mt19937 random (20261222);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 1500; round++) {
    std::vector<uint8_t> f = full;
    int flips = 1 + (int)(random () % 4);
    for (int i = 0; i < flips; i++) {
      bool inHeaders = random () % 2 == 0;
      // Relocation damage stays within the first 64 bytes of the data, or fewer if the file ends
      // sooner, so the write below is in range.
      size_t at = inHeaders ? random () % headers : reloc + random () % std::min<size_t> (64, f.size () - reloc);
      f[at] = (uint8_t)random ();
    }
    auto parsed = sim::parsePe (f);
    if (!parsed) {
      refused++;
      EXPECT_FALSE (parsed.error.empty ());
      continue;
    }
    accepted++;
    auto loaded = sim::loadPe (f, area.base, area.size);
    ASSERT_TRUE (loaded) << "parsed but not loaded: " << loaded.error;
    // The subtraction is unsigned, so an entry below the area would wrap and fail too.
    EXPECT_LT (loaded->entry - (uint64_t)(uintptr_t)area.base, loaded->info.sizeOfImage);
  }
  EXPECT_GT (refused, 0);
  EXPECT_GT (accepted, 0) << "some damage (to unused fields) is harmless";
}

TEST_F (PeLoaderTest, RefusesAnAreaTooSmallOrUnaligned)
{
  Area area (1 << 20);
  auto small = sim::loadPe (imageBytes (), area.base, 4096);
  EXPECT_FALSE (small);
  EXPECT_NE (small.error.find ("does not fit"), std::string::npos) << small.error;
  // The start is 16 bytes off a page boundary, and the size is cut by a page so that the range
  // still ends inside the mapping.
  auto unaligned = sim::loadPe (imageBytes (), area.base + 16, area.size - 4096);
  EXPECT_FALSE (unaligned);
  EXPECT_NE (unaligned.error.find ("page aligned"), std::string::npos) << unaligned.error;
}

}  // namespace
