// The volume walker every reader shares: what each policy accepts, the words of each refusal, and
// the files it gives (pad, deleted and large ones), on small volumes built here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Guids.h"
#include "format/host/strings.h"
#include "format/host/volume_writer.h"
#include "format/text.h"
#include "format/volume.h"

namespace {

// The refusal texts below spell these GUIDs out, so a change here has to be made there too. The
// first two bytes of the last field form the fourth group in print: 0x44, 0x44 gives "-4444-".
constexpr EFI_GUID kFirst = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } };
constexpr EFI_GUID kSecond = { 0x66666666, 0x7777, 0x8888, { 0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA } };

// Hands on v's own pointer and size, so v has to outlive the result and must not be resized while
// it is in use.
format::Bytes
bytesOf (const std::vector<uint8_t> &v)
{
  return { v.data (), v.size () };
}

// Two free-form files with one raw section each, erase polarity 1.
std::vector<uint8_t>
twoFiles ()
{
  // 24 bytes of file header, 4 of section header and 5 of data make 0x21 bytes. From 0x48 the file
  // ends at 0x69, so the next one starts at 0x70.
  format::File a{ kFirst, EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM, { { EFI_SECTION_RAW, { 1, 2, 3, 4, 5 } } } };
  // This one is an MM file with a PE32 section of 40 bytes: 24 + 4 + 40 = 0x44 bytes, from 0x70 up
  // to 0xB4.
  format::File b{ kSecond, EFI_FV_FILETYPE_MM, FFS_ATTRIB_CHECKSUM, { { EFI_SECTION_PE32, std::vector<uint8_t> (40, 0x90) } } };
  return format::buildVolume ({ a, b }, 0x200);
}

// Makes the volume header valid again after a test has edited it, so that the walk gets past the
// checksum to the field under test. The header length at offset 48 must still be right, because it
// sets how many bytes are summed.
void
resealHeader (std::vector<uint8_t> &v)
{
  // The old checksum is cleared first so that it does not count in the new sum.
  v[50] = v[51] = 0;
  uint16_t sum = format::volumeHeaderChecksum ({ v.data (), format::get16 (&v[48]) });
  format::put16 (&v[50], sum);
}

// The data checksum of the file at `at` made to hold again after its contents changed.
void
resealData (std::vector<uint8_t> &v, size_t at)
{
  v[at + 17] = format::dataChecksum ({ &v[at + 24], format::get24 (&v[at + 20]) - 24 });
}

// The same volume under erase polarity 0: states stored as they are, erased bytes 0x00.
std::vector<uint8_t>
polarityZero (std::vector<uint8_t> v)
{
  // Marks the bytes that belong to files. An 0xFF inside a file is content and has to stay, while
  // an 0xFF outside is erased space and has to become 0.
  std::vector<bool> inFile (v.size (), false);
  format::VolumeWalk walk;
  EXPECT_TRUE (walk.open (bytesOf (v), format::kPlatformVolumes));
  format::VolumeFile file;
  std::vector<format::VolumeFile> files;
  // All files are collected before a byte is changed, because the walk reads the same buffer that
  // is edited below.
  while (walk.next (&file)) {
    files.push_back (file);
  }
  for (const format::VolumeFile &f : files) {
    for (size_t i = f.offset; i < f.offset + f.size; i++) {
      inFile[i] = true;
    }
    // Under polarity 1 the state byte is stored inverted, so inverting it again gives the plain
    // state. The file's header checksum does not cover this byte and stays valid.
    v[f.offset + 23] = (uint8_t)~v[f.offset + 23];
  }
  // Covers the gaps between files as well as the free space at the end, for example 0x69 to 0x6F
  // after the first file of twoFiles ().
  for (size_t i = format::kVolumeHeaderSize; i < v.size (); i++) {
    if (!inFile[i]) {
      v[i] = 0;
    }
  }
  // The polarity bit lies in the header's attributes, so changing it makes the header checksum
  // stale.
  format::put32 (&v[44], format::get32 (&v[44]) & ~EFI_FVB2_ERASE_POLARITY);
  resealHeader (v);
  return v;
}

// Returns the files given before the walk ended, also when it ended in a refusal. The refusal text
// is empty after a clean walk, so callers have to compare it to tell the two apart.
std::vector<format::VolumeFile>
walkAll (const std::vector<uint8_t> &v, const format::VolumePolicy &policy, std::string *refusal)
{
  std::vector<format::VolumeFile> files;
  format::VolumeWalk walk;
  if (walk.open (bytesOf (v), policy)) {
    format::VolumeFile f;
    // next () returns false both at the end of the files and at a refusal, which is why refused ()
    // is asked afterwards.
    while (walk.next (&f)) {
      files.push_back (f);
    }
  }
  *refusal = walk.refused () ? format::describe (walk.refusal ()) : "";
  return files;
}

TEST (VolumeWalk, GivesEachFileWithItsContentsUnderEitherPolarity)
{
  for (bool zero : { false, true }) {
    SCOPED_TRACE (zero ? "polarity 0" : "polarity 1");
    std::vector<uint8_t> v = zero ? polarityZero (twoFiles ()) : twoFiles ();
    std::string refusal;
    std::vector<format::VolumeFile> files = walkAll (v, format::kPlatformVolumes, &refusal);
    ASSERT_EQ (refusal, "");
    ASSERT_EQ (files.size (), 2u);
    EXPECT_TRUE (format::sameGuid (files[0].name, kFirst));
    EXPECT_EQ (files[0].offset, 0x48u);
    EXPECT_EQ (files[1].offset % 8, 0u);
    EXPECT_EQ (files[1].type, EFI_FV_FILETYPE_MM);
    format::VolumeFile found;
    format::VolumeRefusal why;
    // findFile and checkVolume go over the volume on their own, so they are checked under both
    // polarities as well as the walk.
    ASSERT_TRUE (format::findFile (bytesOf (v), format::kPlatformVolumes, &kSecond, 0, &found, &why));
    format::FileSection pe;
    // A section's offset counts from the start of the file's data, so findSection and sectionData
    // must be given the same bytes.
    ASSERT_TRUE (format::findSection (format::fileData (bytesOf (v), found), EFI_SECTION_PE32, &pe));
    format::Bytes data = format::sectionData (format::fileData (bytesOf (v), found), pe);
    EXPECT_EQ (data.size, 40u);
    EXPECT_EQ (data.data[39], 0x90);
    size_t freeOffset = 0;
    ASSERT_TRUE (format::checkVolume (bytesOf (v), format::kPlatformVolumes, &why, nullptr, &freeOffset));
    // With the second file ending at 0xB4, (0xB4 + 7) & ~7 gives 0xB8.
    EXPECT_EQ (freeOffset, (files[1].offset + files[1].size + 7) & ~size_t{ 7 });  // the next 8-byte boundary
  }
}

// A refusal for each part of the format; the words are those fvtool and the simulator print.
struct Corruption {
  const char *name;
  // Edits one fresh volume in place and may resize it.
  std::function<void (std::vector<uint8_t> &)> apply;
  // Only the start of the refusal, so a text may stop before values that depend on the rest of the
  // volume.
  std::string words;
};

TEST (VolumeWalk, RefusesEachBrokenPartWithItsOffsetAndValues)
{
  const std::vector<Corruption> cases = {
    { "Short", [] (auto &v) { v.resize (0x40); }, "not a firmware volume: 0x40 bytes are shorter than a volume header" },
    { "ZeroVector", [] (auto &v) { v[3] = 1; }, "volume header: zero vector is not zero" },
    { "Signature", [] (auto &v) { v[40] = 'x'; }, "not a firmware volume: no \"_FVH\" signature at offset 0x28" },
    { "FileSystem", [] (auto &v) { v[16] ^= 1; resealHeader (v); }, "volume file system 8C8CE579-8A3D-4F1C-9935-896185C32DD3 is not FFS2 or FFS3" },
    { "Revision", [] (auto &v) { v[55] = 1; resealHeader (v); }, "volume revision 1: only revision 2 is understood" },
    { "Length", [] (auto &v) { v.resize (v.size () + 8, 0xFF); }, "volume length 0x200 in the header, 0x208 bytes given: one whole volume is expected" },
    { "HeaderLength", [] (auto &v) { v[48] = 0x47; }, "volume header length 0x47 is impossible" },
    { "HeaderChecksum", [] (auto &v) { v[44] ^= 1; }, "volume header checksum is invalid: E5C8h at 0x32, should be E5C7h" },
    { "BlockMap", [] (auto &v) { v[56] = 2; resealHeader (v); }, "volume block map covers 0x400 bytes, the volume is 0x200" },
    { "BlockMapHalfEmpty", [] (auto &v) { v[56] = 0; resealHeader (v); }, "volume block map entry at 0x38 is half empty" },
    { "ExtHeader", [] (auto &v) { v[52] = 0xF8; v[53] = 0x01; resealHeader (v); }, "volume extended header at 0x1F8 lies outside the volume" },
    { "FileSize", [] (auto &v) { v[0x48 + 22] = 0x10; }, "file at 0x48 (11111111-2222-3333-4444-555555555555): size 0x100021 outside the volume (0x1B8 bytes left)" },
    { "FileHeaderChecksum", [] (auto &v) { v[0x48 + 18] ^= 1; }, "file at 0x48 (11111111-2222-3333-4444-555555555555): invalid header checksum " },
    { "FileDataChecksum", [] (auto &v) { v[0x48 + 28] ^= 1; }, "file at 0x48 (11111111-2222-3333-4444-555555555555): invalid data checksum " },
    { "UnderConstruction", [] (auto &v) { v[0x48 + 23] = 0xFE; }, "file at 0x48 (11111111-2222-3333-4444-555555555555): state FEh is not a complete file" },
    { "FreeSpace", [] (auto &v) { v[0x1F0] = 0x12; }, "non-erased data 0x12 at 0x1F0 in the free space that starts at 0x" },
    // The MM driver file at 0x70: its one section (0x2C bytes) made longer than the file, or shorter
    // so that its PE data (0x90 bytes) reads as a second section header.
    { "SectionSize", [] (auto &v) { v[0x88] = 0x40; resealData (v, 0x70); }, "file at 0x70 (66666666-7777-8888-9999-AAAAAAAAAAAA): section at 0x0: size 0x40 outside the file" },
    { "SecondSectionSize", [] (auto &v) { v[0x88] = 0x24; resealData (v, 0x70); }, "file at 0x70 (66666666-7777-8888-9999-AAAAAAAAAAAA): section at 0x24: size 0x909090 outside the file" },
  };
  for (const Corruption &c : cases) {
    SCOPED_TRACE (c.name);
    std::vector<uint8_t> v = twoFiles ();
    c.apply (v);
    std::string refusal;
    walkAll (v, format::kPlatformVolumes, &refusal);
    EXPECT_EQ (refusal.substr (0, c.words.size ()), c.words) << refusal;
  }
}

// The sections of a file a dispatcher loads are checked; a free-form file's are left to its reader.
TEST (VolumeWalk, ChecksTheSectionsOfLoadedFilesOnly)
{
  std::vector<uint8_t> v = twoFiles ();
  v[0x48 + 24] = 0x40;  // the free-form file's raw section: 0x40 bytes in a file of 9
  resealData (v, 0x48);
  std::string refusal;
  std::vector<format::VolumeFile> files = walkAll (v, format::kPlatformVolumes, &refusal);
  EXPECT_EQ (refusal, "");
  ASSERT_EQ (files.size (), 2u);
  format::SectionRefusal broken;
  format::FileSection section;
  EXPECT_FALSE (format::findSection (format::fileData (bytesOf (v), files[0]), EFI_SECTION_RAW, &section, &broken));
  EXPECT_EQ (format::describe (broken), "section at 0x0: size 0x40 outside the file");
  // The same bytes as an MM driver are refused.
  v[0x48 + 18] = EFI_FV_FILETYPE_MM;
  v[0x48 + 16] = 0;
  v[0x48 + 16] = format::fileHeaderChecksum ({ &v[0x48], 24 });
  walkAll (v, format::kPlatformVolumes, &refusal);
  EXPECT_EQ (refusal, "file at 0x48 (11111111-2222-3333-4444-555555555555): section at 0x0: size 0x40 outside the file");
}

TEST (VolumeWalk, RefusesASecondValidFileOfTheSameName)
{
  format::File a{ kFirst, EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_CHECKSUM, { { EFI_SECTION_RAW, { 1 } } } };
  // Each copy takes 24 + 4 + 1 = 0x1D bytes, so the first ends at 0x65 and the second starts at
  // 0x68.
  std::vector<uint8_t> v = format::buildVolume ({ a, a }, 0x200);
  std::string refusal;
  walkAll (v, format::kPlatformVolumes, &refusal);
  EXPECT_EQ (refusal, "file at 0x68 (11111111-2222-3333-4444-555555555555): a second file of this name");
  // Once the first is deleted, the second is the one found.
  v[0x48 + 23] = (uint8_t) ~(format::kStateDataValid | EFI_FILE_DELETED);
  format::VolumeFile found;
  format::VolumeRefusal why;
  ASSERT_TRUE (format::findFile (bytesOf (v), format::kPlatformVolumes, &kFirst, 0, &found, &why)) << format::describe (why);
  // The deleted copy at 0x48 is passed over and no longer counts as a file of the same name.
  EXPECT_EQ (found.offset, 0x68u);
}

// Each policy flag: the volume with that feature passes with it and is refused without it.
TEST (VolumePolicy, EachFeatureIsRefusedOnlyWhenTheCallerExcludesIt)
{
  // The file system GUID fills bytes 16 to 31 of the volume header, under the header checksum,
  // hence the reseal.
  std::vector<uint8_t> ffs3 = twoFiles ();
  std::memcpy (&ffs3[16], &gEfiFirmwareFileSystem3Guid, 16);
  resealHeader (ffs3);
  std::vector<uint8_t> deleted = twoFiles ();
  // Inverted because the volume has erase polarity 1. Neither checksum needs renewing for a new
  // state.
  deleted[0x48 + 23] = (uint8_t) ~(format::kStateDataValid | EFI_FILE_DELETED);
  // A large file: attribute bit 0, 24-bit size zero, the size in the 8 bytes after the header.
  std::vector<uint8_t> large = twoFiles ();
  {
    // One raw section of 9 bytes: the 4-byte header and five data bytes of 7.
    std::vector<uint8_t> body = { 9, 0, 0, EFI_SECTION_RAW, 7, 7, 7, 7, 7 };
    std::vector<uint8_t> f (format::kLargeFileHeaderSize);
    std::memcpy (f.data (), &kSecond, 16);
    f[18] = EFI_FV_FILETYPE_FREEFORM;
    f[19] = format::kFileAttribLargeFile;
    // The size counts the header too: 32 + 9 = 41.
    format::put64 (&f[24], format::kLargeFileHeaderSize + body.size ());
    f.insert (f.end (), body.begin (), body.end ());
    // The checksum is taken while the data checksum and state bytes are still zero, so those two
    // are filled in only afterwards.
    f[16] = format::fileHeaderChecksum ({ f.data (), format::kLargeFileHeaderSize });
    // The checksum attribute is not set, so the data checksum byte holds the fixed value instead
    // of a sum.
    f[17] = FFS_FIXED_CHECKSUM;
    f[23] = (uint8_t)~format::kStateDataValid;
    // The large file is laid by hand into the erased space behind a small raw file made by the
    // builder.
    large = format::buildVolume ({ format::File{ kFirst, EFI_FV_FILETYPE_RAW, 0, {} } }, 0x200);
    std::memcpy (&large[0x48 + 24], f.data (), f.size ());  // the raw file is 24 bytes: next at 0x60
  }
  struct Case {
    const char *name;
    std::vector<uint8_t> volume;
    // A policy with one flag turned off. The flags that are not named keep their defaults.
    format::VolumePolicy without;
    std::string words;
  };
  const std::vector<Case> cases = {
    { "FFS3", ffs3, { .ffs3 = false }, "volume file system 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A is not FFS2" },
    { "ErasePolarity0", polarityZero (twoFiles ()), { .erasePolarity0 = false }, "volume erase polarity 0 is not accepted here" },
    { "DeletedFile", deleted, { .deletedFiles = false }, "file at 0x48 (11111111-2222-3333-4444-555555555555): deleted files are not accepted here" },
    { "LargeFile", large, { .largeFiles = false }, "file at 0x60 (66666666-7777-8888-9999-AAAAAAAAAAAA): large files are not accepted here" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    std::string refusal;
    // The same bytes are walked under both policies, so the flag alone decides between acceptance
    // and refusal.
    walkAll (c.volume, format::kPlatformVolumes, &refusal);
    EXPECT_EQ (refusal, "");
    walkAll (c.volume, c.without, &refusal);
    EXPECT_EQ (refusal, c.words);
  }
  // The large file's contents start after its 32-byte header.
  format::VolumeFile found;
  format::VolumeRefusal why;
  ASSERT_TRUE (format::findFile (bytesOf (large), format::kPlatformVolumes, &kSecond, 0, &found, &why)) << format::describe (why);
  EXPECT_EQ (found.headerSize, format::kLargeFileHeaderSize);
  format::Bytes data = format::fileData (bytesOf (large), found);
  ASSERT_EQ (data.size, 9u);
  // Byte 4 is the first one after the section header. A header taken as 24 bytes would shift it.
  EXPECT_EQ (data.data[4], 7);
}

TEST (SectionWalk, ReadsExtendedSizesAndRefusesSectionsOutsideTheFile)
{
  // A 4-byte section, then one with the extended size (0xFFFFFF and a 32-bit size).
  std::vector<uint8_t> data = { 6, 0, 0, EFI_SECTION_RAW, 1, 2, 0, 0, 0xFF, 0xFF, 0xFF, EFI_SECTION_PE32, 10, 0, 0, 0, 3, 4 };
  // The first section ends at 6 and the next starts at the following multiple of 4, which is 8.
  // Its size of 10 includes the 8-byte extended header, leaving the data bytes 3 and 4. It ends
  // exactly at the end of the data, so the walk stops without a refusal.
  format::SectionWalk walk (bytesOf (data));
  format::FileSection s;
  ASSERT_TRUE (walk.next (&s));
  EXPECT_EQ (s.size, 6u);
  ASSERT_TRUE (walk.next (&s));
  EXPECT_EQ (s.offset, 8u);
  EXPECT_EQ (s.headerSize, format::kLargeSectionHeaderSize);
  EXPECT_EQ (format::sectionData (bytesOf (data), s).data[1], 4);
  EXPECT_FALSE (walk.next (&s));
  EXPECT_FALSE (walk.refused ());

  struct Case {
    std::vector<uint8_t> data;
    std::string words;
  };
  // In turn: two bytes left at 8 where a header needs four, a size beyond the six bytes given, a
  // size below the 4-byte header, and an extended size below its own 8-byte header.
  const std::vector<Case> cases = {
    { { 6, 0, 0, EFI_SECTION_RAW, 1, 2, 0, 0, 5, 0 }, "section at 0x8: header cut short" },
    { { 9, 0, 0, EFI_SECTION_RAW, 1, 2 }, "section at 0x0: size 0x9 outside the file" },
    { { 3, 0, 0, EFI_SECTION_RAW }, "section at 0x0: size 0x3 outside the file" },
    { { 0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 4, 0, 0, 0 }, "section at 0x0: size 0x4 outside the file" },
  };
  for (const Case &c : cases) {
    format::SectionRefusal refusal;
    // No case holds an intact PE32 section, so the search has to run on into the broken one.
    EXPECT_FALSE (format::findSection (bytesOf (c.data), EFI_SECTION_PE32, &s, &refusal));
    EXPECT_EQ (format::describe (refusal), c.words);
  }
}

TEST (TextSink, TruncatesToTheBufferAndKeepsItTerminated)
{
  char text[8];
  format::TextSink out (text, sizeof text);
  // The whole text would be "ab001F12345". Seven characters fit in front of the terminator, and
  // length () counts those seven, not the eleven asked for.
  out.put ("ab").hex (0x1F, 4).decimal (12345);
  EXPECT_STREQ (text, "ab001F1");
  EXPECT_EQ (out.length (), 7u);
  EXPECT_EQ (format::guidString (gEfiFirmwareFileSystem2Guid), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  // Room for the terminator only. The 'x' shows that it really gets written.
  char one[1] = { 'x' };
  format::TextSink (one, 1).put ("anything");
  EXPECT_EQ (one[0], 0);
}

}  // namespace
