// Firmware volumes in the FFS2 format: a writer (used by tools/fvtool and by tests that need odd
// volumes) and a validating reader (used by the FV2 protocol and by booting the driver out of a volume).
//
// Volumes written here: erase polarity 1, one block size, no extended header, files on 8-byte
// boundaries, sections on 4-byte boundaries inside their file, header and data checksums set, every
// file in the state "data valid" (0xF8 as stored). Large files (24-bit size 0xFFFFFF) are not written
// and are refused by the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PiFirmwareVolume.h"

namespace sim::fv {

inline constexpr size_t kVolumeHeaderSize = 0x48;  // header and a one-entry block map with its terminator
inline constexpr size_t kFileHeaderSize = sizeof (EFI_FFS_FILE_HEADER);
inline constexpr size_t kSectionHeaderSize = sizeof (EFI_COMMON_SECTION_HEADER);
inline constexpr size_t kMaxSize24 = 0xFFFFFF;

// Volume attributes written: read enabled and status, memory mapped, erase polarity 1, 8-byte alignment.
inline constexpr uint32_t kVolumeAttributes = 0x00000002 | 0x00000004 | 0x00000400 | EFI_FVB2_ERASE_POLARITY | 0x00030000;

// ---- writer ----
struct Section {
  uint8_t type = EFI_SECTION_RAW;
  std::vector<uint8_t> data;  // without the 4-byte header
};

struct File {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_FREEFORM;
  uint8_t attributes = FFS_ATTRIB_CHECKSUM;  // checksum attribute clear: the data checksum byte is 0xAA
  std::vector<Section> sections;
};

// "Tarvelo" -> UTF-16LE bytes with the terminating zero (a user-interface section's data).
std::vector<uint8_t> userInterfaceName (std::u16string_view name);
// The section with its header. Throws std::length_error beyond 24-bit sizes.
std::vector<uint8_t> buildSection (const Section &section);
// The file with its header, states and checksums (state stored for erase polarity 1).
std::vector<uint8_t> buildFile (const File &file);
// The whole volume, padded with 0xFF to whole blocks.
std::vector<uint8_t> buildVolume (const std::vector<File> &files, uint32_t blockSize = 0x1000);

// Checksums as the format defines them (exposed so tests can corrupt and repair bytes).
uint16_t volumeHeaderChecksum (std::span<const uint8_t> header);   // value making the words sum to 0
uint8_t fileHeaderChecksum (std::span<const uint8_t> fileHeader);  // over 24 bytes, State and File as 0
uint8_t dataChecksum (std::span<const uint8_t> data);              // value making the bytes sum to 0

// ---- reader ----
struct ParsedSection {
  uint8_t type = 0;
  size_t offset = 0;               // of the section header within the file data
  std::span<const uint8_t> data;   // without the header
  std::span<const uint8_t> whole;  // with the header
};

struct ParsedFile {
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  size_t offset = 0;              // of the file header within the volume
  size_t size = 0;                // header included
  std::span<const uint8_t> data;  // the file's contents: every section with its header
};

struct Volume {
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint32_t blockSize = 0;
  uint32_t numBlocks = 0;
  std::vector<ParsedFile> files;  // valid files in volume order (pad and deleted files left out)

  const ParsedFile *find (const EFI_GUID &name) const;
};

struct ParseResult {
  std::optional<Volume> volume;
  std::string error;  // why the volume was refused, with the offset
  bool ok () const { return volume.has_value (); }
};

// Validates the volume header (signature, FFS2 or FFS3 file system, revision, header checksum, length,
// block map, an extended header's bounds), every file (size, alignment, header checksum, data checksum or 0xAA, state, duplicate names)
// and that the free space is erased. The spans point into `bytes`.
ParseResult parseVolume (std::span<const uint8_t> bytes);
// The sections of a file's contents; std::nullopt with *error when a section header is broken.
std::optional<std::vector<ParsedSection>> parseSections (std::span<const uint8_t> fileData, std::string *error = nullptr);

}  // namespace sim::fv
