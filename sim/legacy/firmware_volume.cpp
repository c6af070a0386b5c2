#include "sim/legacy/firmware_volume.h"

#include "format/host/strings.h"

namespace sim::fv {

const ParsedFile *
Volume::find (const EFI_GUID &name) const
{
  for (const ParsedFile &file : files) {
    if (format::sameGuid (file.name, name)) {
      return &file;
    }
  }
  return nullptr;
}

std::optional<std::vector<ParsedSection>>
parseSections (std::span<const uint8_t> fileData, std::string *error)
{
  std::vector<ParsedSection> sections;
  format::SectionWalk walk ({ fileData.data (), fileData.size () });
  format::FileSection section;
  while (walk.next (&section)) {
    ParsedSection parsed;
    parsed.type = section.type;
    parsed.offset = section.offset;
    // Offsets count from the start of fileData, header included in the size: a section at 0x20 of
    // size 0x14 with a 4-byte header gives data at 0x24, 0x10 bytes long.
    parsed.whole = fileData.subspan (section.offset, section.size);
    parsed.data = parsed.whole.subspan (section.headerSize);
    sections.push_back (parsed);
  }
  // A refusal also ends the loop, so sections gathered before the broken one are discarded here.
  if (walk.refused ()) {
    if (error != nullptr) {
      *error = format::describe (walk.refusal ());
    }
    return std::nullopt;
  }
  return sections;
}

ParseResult
parseVolume (std::span<const uint8_t> bytes)
{
  ParseResult result;
  format::Bytes whole{ bytes.data (), bytes.size () };
  format::VolumeWalk walk;
  Volume volume;
  if (walk.open (whole, format::kPlatformVolumes)) {
    format::VolumeFile file;
    while (walk.next (&file)) {
      if (!file.findable ()) {
        continue;
      }
      ParsedFile parsed;
      static_cast<format::VolumeFile &> (parsed) = file;
      parsed.data = bytes.subspan (file.offset + file.headerSize, file.size - file.headerSize);
      volume.files.push_back (parsed);
    }
  }
  // Catches a refused open as well as a refused file; result.volume stays unset, so ok() is false.
  if (walk.refused ()) {
    result.error = format::describe (walk.refusal ());
    return result;
  }
  volume.length = walk.header ().length;
  volume.attributes = walk.header ().attributes;
  volume.blockSize = walk.header ().blockSize;
  volume.numBlocks = walk.header ().numBlocks;
  result.volume = std::move (volume);
  return result;
}

}  // namespace sim::fv
