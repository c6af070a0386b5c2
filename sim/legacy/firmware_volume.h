// Firmware volumes as the simulator reads them: the format layer's walker with the platform policy
// (FFS2 or FFS3, either erase polarity, large and deleted files), its files and sections kept as
// spans into the bytes, and the refusal in the words fvtool uses too. The writer is the format
// layer's (format/host/volume_writer.h), named here as the simulator's tests know it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PiFirmwareVolume.h"
#include "format/host/volume_writer.h"
#include "format/volume.h"

namespace sim::fv {

using format::buildFile;
using format::buildSection;
using format::buildVolume;
using format::File;
using format::kFileHeaderSize;
using format::kMaxSize24;
using format::kSectionHeaderSize;
using format::kVolumeAttributes;
using format::kVolumeHeaderSize;
using format::Section;
using format::userInterfaceName;

// The checksum of a file header as stored (24 bytes).
inline uint8_t
fileHeaderChecksum (std::span<const uint8_t> fileHeader)
{
  return format::fileHeaderChecksum ({ fileHeader.data (), fileHeader.size () < kFileHeaderSize ? fileHeader.size () : kFileHeaderSize });
}
inline uint8_t
dataChecksum (std::span<const uint8_t> data)
{
  return format::dataChecksum ({ data.data (), data.size () });
}
inline uint16_t
volumeHeaderChecksum (std::span<const uint8_t> header)
{
  return format::volumeHeaderChecksum ({ header.data (), header.size () });
}

struct ParsedSection {
  uint8_t type = 0;
  size_t offset = 0;               // of the section header within the file data
  std::span<const uint8_t> data;   // without the header
  std::span<const uint8_t> whole;  // with the header
};

// A findable file (valid, not padding) as the walker gives it, with its contents.
struct ParsedFile : format::VolumeFile {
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

// The whole volume checked by format::VolumeWalk under format::kPlatformVolumes. The spans point
// into `bytes`.
ParseResult parseVolume (std::span<const uint8_t> bytes);
// The sections of a file's contents; std::nullopt with *error when a section header is broken.
std::optional<std::vector<ParsedSection>> parseSections (std::span<const uint8_t> fileData, std::string *error = nullptr);

}  // namespace sim::fv
