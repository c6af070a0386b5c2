// The shipped firmware volume, read by UEFIExtract as an independent reader and by our reader and
// ReadFile; and corrupted copies, which both readers must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Guids.h"
#include "format/digest.h"
#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/legacy/firmware_volume.h"
#include "sim/legacy/legacy_volume.h"

namespace {

// Checks the shipped volume's contents, then how damage to it is reported and how its files are
// served to a driver. The bytes are loaded once and shared; uefiExtract passes them to the
// external tool through a temporary directory, while sim::fv::parseVolume reads them in memory.
// The corruption cases parse a clean copy first, because the offsets to damage come from that
// result. The ReadFile tests install the volume on a new sim::Platform and call through its
// protocol, comparing the returned data with the call log and the boot pool.
const std::vector<uint8_t> &
shippedVolume ()
{
  // Read on the first call and kept for the whole run. Callers get a const reference, so a test
  // that alters bytes has to work on a copy.
  static const std::vector<uint8_t> bytes = sim::readFile (sim::defaultVolumePath ());
  return bytes;
}

struct ExtractResult {
  std::vector<std::string> warnings;  // every message but the harmless missing-VTF one
  std::string report;
};

// Runs `UEFIExtract FILE report` on a private copy; its messages go to stdout.
ExtractResult
uefiExtract (const std::vector<uint8_t> &volume)
{
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/tarvelo-fv-XXXXXX";
  EXPECT_NE (mkdtemp (dir), nullptr);
  std::string path = std::string (dir) + "/volume.fv";
  {
    // The enclosing block closes the stream, which flushes the file to disk before the external
    // tool opens it.
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char *> (volume.data ()), (std::streamsize)volume.size ());
  }
  // Changing into the directory first keeps the tool's output files there, so removing the
  // directory clears them all.
  std::string command = "cd '" + std::string (dir) + "' && UEFIExtract volume.fv report > messages.txt 2>&1";
  EXPECT_EQ (std::system (command.c_str ()), 0);
  ExtractResult result;
  std::ifstream messages (std::string (dir) + "/messages.txt");
  for (std::string line; std::getline (messages, line);) {
    if (!line.empty () && line.find ("not a single Volume Top File is found") == std::string::npos) {
      result.warnings.push_back (line);
    }
  }
  std::ifstream report (path + ".report.txt");
  std::stringstream text;
  text << report.rdbuf ();
  result.report = text.str ();
  // Warnings and report are already in memory by now, so the directory can go.
  std::system (("rm -rf '" + std::string (dir) + "'").c_str ());
  return result;
}

TEST (FirmwareVolume, ShippedVolumeIsCleanForUefiExtract)
{
  ASSERT_FALSE (shippedVolume ().empty ()) << "cannot read " << sim::defaultVolumePath ();
  ExtractResult r = uefiExtract (shippedVolume ());
  // The streamed part is evaluated on failure alone, so front () is not called on an empty list.
  EXPECT_TRUE (r.warnings.empty ()) << r.warnings.front ();
  // Its view of the contents: the SMM driver named Tarvelo with its three sections, the hook file.
  EXPECT_NE (r.report.find ("SMM module"), std::string::npos) << r.report;
  EXPECT_NE (r.report.find ("D1F9F6EE-5CBF-4F19-948C-EA5EAA859985 | Tarvelo"), std::string::npos) << r.report;
  EXPECT_NE (r.report.find ("MM dependency"), std::string::npos);
  EXPECT_NE (r.report.find ("PE32 image"), std::string::npos);
  EXPECT_NE (r.report.find ("Freeform"), std::string::npos);
  EXPECT_NE (r.report.find ("EB23A319-F996-428B-BEDF-DCDE9575D883"), std::string::npos);
  EXPECT_NE (r.report.find ("16-bit image"), std::string::npos);
}

TEST (FirmwareVolume, ShippedVolumeHoldsTheBuiltDriverAndHookImage)
{
  sim::fv::ParseResult parsed = sim::fv::parseVolume (shippedVolume ());
  ASSERT_TRUE (parsed.ok ()) << parsed.error;
  // An exact count, so an extra file in the volume fails here. The two files are then found by
  // GUID, whatever their order.
  ASSERT_EQ (parsed.volume->files.size (), 2u);
  const sim::fv::ParsedFile *driver = parsed.volume->find (gTarveloModuleFileGuid);
  const sim::fv::ParsedFile *hook = parsed.volume->find (gInt15HookFileGuid);
  ASSERT_NE (driver, nullptr);
  ASSERT_NE (hook, nullptr);
  EXPECT_EQ (driver->type, EFI_FV_FILETYPE_MM);
  EXPECT_EQ (driver->offset % 8, 0u);
  EXPECT_EQ (hook->offset % 8, 0u);
  auto sections = sim::fv::parseSections (driver->data);
  ASSERT_TRUE (sections.has_value ());
  std::vector<uint8_t> types;
  for (const auto &s : *sections) {
    types.push_back (s.type);
    EXPECT_EQ (s.offset % 4, 0u);
  }
  // The order matters below, where index 1 is taken as the PE32 section and index 2 as the name.
  EXPECT_EQ (types, (std::vector<uint8_t>{ EFI_SECTION_SMM_DEPEX, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE }));
  std::vector<uint8_t> pe = sim::readFile (sim::defaultImagePath ());
  // With both end iterators given, std::equal compares the lengths too, so padding inside the
  // section would fail.
  EXPECT_TRUE (std::equal (pe.begin (), pe.end (), (*sections)[1].data.begin (), (*sections)[1].data.end ()));
  EXPECT_EQ (std::vector<uint8_t> ((*sections)[2].data.begin (), (*sections)[2].data.end ()), sim::fv::userInterfaceName (u"Tarvelo"));

  // The hook file's contents are one section header and the image.
  std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  // The 4 extra bytes are the section header: a 3-byte size, then the type at index 3. This has to
  // stop the test on a mismatch, because the comparison below takes its length from the image
  // alone.
  ASSERT_EQ (hook->data.size (), image.size () + 4);
  EXPECT_EQ (hook->data[3], EFI_SECTION_COMPATIBILITY16);
  EXPECT_TRUE (std::equal (image.begin (), image.end (), hook->data.begin () + 4));
}

// One corruption, the reason our reader gives, and whether UEFIExtract also complains.
struct Corruption {
  const char *name;
  // Changes the bytes in place; the Volume is the parse of the undamaged copy and supplies the
  // file offsets.
  std::function<void (std::vector<uint8_t> &, const sim::fv::Volume &)> apply;
  const char *ourReason;
  // Text that one of the tool's warnings must contain. If it is empty, some warning is still
  // required, but its wording is not checked.
  const char *extractWarning;
};

// Offsets within a file count from its 24-byte header: +18 is inside the header, while +24+10 is
// in the contents, so the two cases hit different checksums. GarbageInFreeSpace relies on the
// volume ending in unused, erased space.
const Corruption kCorruptions[] = {
  { "VolumeHeaderByte", [] (auto &b, auto &) { b[0x2C] ^= 1; }, "volume header checksum is invalid", "checksum" },
  { "FileHeaderByte", [] (auto &b, auto &v) { b[v.files[1].offset + 18] ^= 1; }, "invalid header checksum", "invalid header checksum" },
  { "SectionDataByte", [] (auto &b, auto &v) { b[v.files[1].offset + 24 + 10] ^= 1; }, "invalid data checksum", "invalid data checksum" },
  { "GarbageInFreeSpace", [] (auto &b, auto &) { b[b.size () - 8] = 0x00; }, "non-erased data", "" },
  { "FileSizePastTheVolume", [] (auto &b, auto &v) {
     // Byte 22 is the high byte of the 24-bit little-endian size, so the file now claims at least
     // 0x7F0000 bytes.
     b[v.files[1].offset + 22] = 0x7F;
     // Keep the header checksum right so that only the size is wrong.
     b[v.files[1].offset + 16] = 0;
     // The checksum byte lies within the 24 bytes summed here, so its old value is cleared first.
     b[v.files[1].offset + 16] = sim::fv::fileHeaderChecksum (std::span<const uint8_t> (b).subspan (v.files[1].offset, 24));
   },
    "outside the volume", "" },
};

class CorruptionTest : public ::testing::TestWithParam<Corruption> {};

TEST_P (CorruptionTest, BothReadersRefuseIt)
{
  std::vector<uint8_t> bytes = shippedVolume ();
  sim::fv::ParseResult clean = sim::fv::parseVolume (bytes);
  ASSERT_TRUE (clean.ok ());
  // The clean parse must come before this, since a damaged volume might yield no offsets.
  GetParam ().apply (bytes, *clean.volume);
  sim::fv::ParseResult parsed = sim::fv::parseVolume (bytes);
  EXPECT_FALSE (parsed.ok ());
  EXPECT_NE (parsed.error.find (GetParam ().ourReason), std::string::npos) << parsed.error;
  ExtractResult r = uefiExtract (bytes);
  EXPECT_FALSE (r.warnings.empty ()) << "UEFIExtract saw nothing wrong";
  // The check for an empty list also protects front () in the failure message below.
  if (*GetParam ().extractWarning != 0 && !r.warnings.empty ()) {
    bool found = false;
    for (const std::string &w : r.warnings) {
      found = found || w.find (GetParam ().extractWarning) != std::string::npos;
    }
    EXPECT_TRUE (found) << r.warnings.front ();
  }
}

INSTANTIATE_TEST_SUITE_P (, CorruptionTest, ::testing::ValuesIn (kCorruptions), [] (const auto &i) { return std::string (i.param.name); });

// ---- ReadFile ----

class ReadFileTest : public ::testing::Test {
 protected:
  // Every test gets its own platform and installed volume, so log entries and pool allocations
  // start afresh.
  void SetUp () override
  {
    platform = std::make_unique<sim::Platform> ();
    volume = &sim::installFirmwareVolume (*platform, shippedVolume ());
    fv = &volume->protocol;
  }
  std::unique_ptr<sim::Platform> platform;
  sim::FirmwareVolume *volume = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = nullptr;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  // Starts with all bits set, so a zero after the call shows that ReadFile wrote it.
  UINT32 authentication = 0xFFFFFFFF;
};

TEST_F (ReadFileTest, NewBufferHoldsTheSectionsWithHeaders)
{
  // A null pointer passed by address asks ReadFile to allocate the buffer itself.
  void *buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ (fv->ReadFile (fv, &gInt15HookFileGuid, &buffer, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  ASSERT_EQ (size, image.size () + 4);
  const auto *bytes = static_cast<const uint8_t *> (buffer);
  // The section's size field counts its own header: bytes 04 02 00 would mean 0x204, a 512-byte
  // image plus 4.
  EXPECT_EQ (bytes[0] | (bytes[1] << 8) | (bytes[2] << 16), (int)size);
  EXPECT_EQ (bytes[3], EFI_SECTION_COMPATIBILITY16);
  EXPECT_EQ (std::memcmp (bytes + 4, image.data (), image.size ()), 0);
  EXPECT_EQ (type, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ (authentication, 0u);
  // The record names the bytes handed back: the section with its header, all of them.
  char words[2][32];
  std::snprintf (words[0], sizeof words[0], "size=0x%llx", (unsigned long long)size);
  std::snprintf (words[1], sizeof words[1], "data=fnv1a:%08x", format::fnv1a32 (bytes, size));
  EXPECT_EQ (platform->log ().calls ().back ().outputs, (std::vector<std::string>{ words[0], "type=0x2", words[1] }));
  ASSERT_TRUE (platform->memory ().inBootPool (buffer, size));
  auto live = platform->memory ().liveAllocations (sim::PoolId::Boot);
  ASSERT_EQ (live.size (), 1u);
  EXPECT_EQ (live[0].type, EfiBootServicesData);
  // The buffer now belongs to the caller, who frees it. This comes last because the checks above
  // still read from it.
  EXPECT_EQ (platform->memory ().bootFree (buffer), EFI_SUCCESS);
}

TEST_F (ReadFileTest, CallerBuffersSizeQueriesAndMissingFiles)
{
  UINTN size = 0;
  // Here the buffer argument itself is null, which asks for the size; the address of a null
  // pointer would request an allocation.
  EXPECT_EQ (fv->ReadFile (fv, &gTarveloModuleFileGuid, nullptr, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  EXPECT_GT (size, 0x1000u);
  EXPECT_EQ (type, EFI_FV_FILETYPE_MM);
  EXPECT_TRUE (platform->memory ().liveAllocations (sim::PoolId::Boot).empty ()) << "a size query allocates nothing";
  // The record keeps the size and the type; data only from a read that succeeded into a buffer.
  auto outputs = [&] { return platform->log ().calls ().back ().outputs; };
  char sizeText[32];
  std::snprintf (sizeText, sizeof sizeText, "size=0x%llx", (unsigned long long)size);
  EXPECT_EQ (outputs (), (std::vector<std::string>{ sizeText, "type=0xa" }));

  uint8_t small[8] = {};
  void *buffer = small;
  // On input this is the buffer's capacity, 8; on return it is the size the whole file needs.
  size = sizeof small;
  EXPECT_EQ (fv->ReadFile (fv, &gTarveloModuleFileGuid, &buffer, &size, &type, &attributes, &authentication), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_GT (size, sizeof small);
  // The result is a warning and not an error: the part that fits is still copied, so the first
  // section's type byte is there.
  EXPECT_EQ (small[3], EFI_SECTION_SMM_DEPEX);
  EXPECT_EQ (outputs (), (std::vector<std::string>{ sizeText, "type=0xa" })) << "the size the file needs, no data";

  buffer = nullptr;
  size = 0;
  EXPECT_EQ (fv->ReadFile (fv, &gSetupVariableGuid, &buffer, &size, &type, &attributes, &authentication), EFI_NOT_FOUND);
  EXPECT_EQ (buffer, nullptr);
  EXPECT_TRUE (outputs ().empty ());
  // The failed lookup is logged as well, though without outputs.
  EXPECT_EQ (platform->log ().countCalls ("Fv2->ReadFile"), 3u);
}

TEST_F (ReadFileTest, CorruptedVolumeIsRefused)
{
  sim::fv::ParseResult parsed = sim::fv::parseVolume (volume->bytes);
  ASSERT_TRUE (parsed.ok ());
  // Offset 30 is the 24-byte file header, the 4-byte section header and 2 bytes of the image. The
  // change comes after installation, so ReadFile has to check the bytes as they are when it is
  // called.
  volume->bytes[parsed.volume->find (gInt15HookFileGuid)->offset + 30] ^= 0x40;
  void *buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ (fv->ReadFile (fv, &gInt15HookFileGuid, &buffer, &size, &type, &attributes, &authentication), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ (buffer, nullptr);
  // A refused read must not leave a buffer allocated.
  EXPECT_TRUE (platform->memory ().liveAllocations (sim::PoolId::Boot).empty ());
}

TEST_F (ReadFileTest, DriverBootsOutOfTheVolumeWithItsHandle)
{
  sim::BootResult boot = sim::bootFromVolume (*platform, *volume);
  ASSERT_TRUE (boot.loaded) << boot.loadError;
  ASSERT_NE (platform->image ().loadedImage (), nullptr);
  // The driver can find the volume it came from through this handle.
  EXPECT_EQ (platform->image ().loadedImage ()->DeviceHandle, volume->handle);

  platform.reset ();  // one platform at a time
  sim::Platform other;
  // Index 1 keeps just the hook file, so the volume is well formed but holds no driver, and the
  // boot must fail with the missing file's GUID.
  std::vector<uint8_t> noDriver = sim::fv::buildVolume ({ sim::tarveloVolumeFiles ({}, std::vector<uint8_t> (16, 0x90))[1] });
  sim::BootResult refused = sim::bootFromVolume (other, sim::installFirmwareVolume (other, noDriver));
  EXPECT_FALSE (refused.loaded);
  EXPECT_NE (refused.loadError.find ("no file D1F9F6EE"), std::string::npos) << refused.loadError;
}

}  // namespace
