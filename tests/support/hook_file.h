// The hook's FFS file in a firmware volume, as the tests read it and bend its first section header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Guids.h"
#include "sim/legacy/firmware_volume.h"

namespace simtest {

// The parsed volume's hook file (null when the volume is refused or holds none).
inline const sim::fv::ParsedFile *
hookFile (const sim::fv::ParseResult &parsed)
{
  return parsed.ok () ? parsed.volume->find (gInt15HookFileGuid) : nullptr;
}

// The contents of the volume's hook file as ReadFile hands them (none without a hook file).
inline std::vector<uint8_t>
hookFileContents (std::span<const uint8_t> volume)
{
  sim::fv::ParseResult parsed = sim::fv::parseVolume (volume);
  const sim::fv::ParsedFile *file = hookFile (parsed);
  return file ? std::vector<uint8_t> (file->data.begin (), file->data.end ()) : std::vector<uint8_t>{};
}

// `file`'s first section header, at the start of its contents, made to name `size` bytes (its 24-bit
// size), and the file's checksum resealed over the contents; the contents as ReadFile will hand them.
inline std::vector<uint8_t>
setSectionSize (std::span<uint8_t> volume, const sim::fv::ParsedFile &file, uint32_t size)
{
  const size_t data = file.offset + sim::fv::kFileHeaderSize, length = file.data.size ();
  for (int i = 0; i < 3; ++i) {
    volume[data + i] = (uint8_t)(size >> (8 * i));
  }
  auto *header = reinterpret_cast<EFI_FFS_FILE_HEADER *> (&volume[file.offset]);
  header->IntegrityCheck.File = sim::fv::dataChecksum (volume.subspan (data, length));
  return std::vector<uint8_t> (volume.begin () + data, volume.begin () + data + length);
}

}  // namespace simtest
