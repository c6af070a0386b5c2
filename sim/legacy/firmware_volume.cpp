#include "sim/legacy/firmware_volume.h"

#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "Guids.h"
#include "sim/core/text.h"

namespace sim::fv {
namespace {

constexpr uint8_t kErased = 0xFF;  // erase polarity 1
constexpr uint8_t kStateDataValid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr uint8_t kFfsAttribLargeFile = 0x01;

size_t
align (size_t value, size_t to)
{
  return (value + to - 1) & ~(to - 1);
}

void
put24 (uint8_t *p, size_t value)
{
  if (value > kMaxSize24) {
    throw std::length_error (format ("size 0x%zX does not fit 24 bits", value));
  }
  p[0] = (uint8_t)value;
  p[1] = (uint8_t)(value >> 8);
  p[2] = (uint8_t)(value >> 16);
}

size_t
get24 (const uint8_t *p)
{
  return (size_t)p[0] | ((size_t)p[1] << 8) | ((size_t)p[2] << 16);
}

uint16_t
get16 (const uint8_t *p)
{
  return (uint16_t)(p[0] | (p[1] << 8));
}
uint32_t
get32 (const uint8_t *p)
{
  return (uint32_t)get16 (p) | ((uint32_t)get16 (p + 2) << 16);
}
uint64_t
get64 (const uint8_t *p)
{
  return (uint64_t)get32 (p) | ((uint64_t)get32 (p + 4) << 32);
}

std::string
guidText (const EFI_GUID &g)
{
  return format ("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace

std::vector<uint8_t>
userInterfaceName (std::u16string_view name)
{
  std::vector<uint8_t> out;
  for (char16_t c : name) {
    out.push_back ((uint8_t)c);
    out.push_back ((uint8_t)(c >> 8));
  }
  out.push_back (0);
  out.push_back (0);
  return out;
}

uint16_t
volumeHeaderChecksum (std::span<const uint8_t> header)
{
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header.size (); i += 2) {
    if (i != offsetof (EFI_FIRMWARE_VOLUME_HEADER, Checksum)) {
      sum = (uint16_t)(sum + get16 (&header[i]));
    }
  }
  return (uint16_t)(0x10000 - sum);
}

uint8_t
fileHeaderChecksum (std::span<const uint8_t> fileHeader)
{
  uint8_t sum = 0;
  for (size_t i = 0; i < kFileHeaderSize && i < fileHeader.size (); ++i) {
    if (i == offsetof (EFI_FFS_FILE_HEADER, State) || i == offsetof (EFI_FFS_FILE_HEADER, IntegrityCheck) + 1 ||
        i == offsetof (EFI_FFS_FILE_HEADER, IntegrityCheck)) {
      continue;
    }
    sum = (uint8_t)(sum + fileHeader[i]);
  }
  return (uint8_t)(0x100 - sum);
}

uint8_t
dataChecksum (std::span<const uint8_t> data)
{
  uint8_t sum = 0;
  for (uint8_t b : data) {
    sum = (uint8_t)(sum + b);
  }
  return (uint8_t)(0x100 - sum);
}

std::vector<uint8_t>
buildSection (const Section &section)
{
  std::vector<uint8_t> out (kSectionHeaderSize + section.data.size ());
  put24 (out.data (), out.size ());
  out[3] = section.type;
  std::memcpy (out.data () + kSectionHeaderSize, section.data.data (), section.data.size ());
  return out;
}

std::vector<uint8_t>
buildFile (const File &file)
{
  std::vector<uint8_t> out (kFileHeaderSize);
  for (const Section &section : file.sections) {
    out.resize (align (out.size (), 4), 0);  // pad bytes between sections are zero
    std::vector<uint8_t> bytes = buildSection (section);
    out.insert (out.end (), bytes.begin (), bytes.end ());
  }
  auto *header = reinterpret_cast<EFI_FFS_FILE_HEADER *> (out.data ());
  std::memcpy (&header->Name, &file.name, sizeof (EFI_GUID));
  header->Type = file.type;
  header->Attributes = file.attributes;
  put24 (header->Size, out.size ());
  header->State = 0;
  header->IntegrityCheck.Header = 0;
  header->IntegrityCheck.File = 0;
  header->IntegrityCheck.Header = fileHeaderChecksum (out);
  header->IntegrityCheck.File = (file.attributes & FFS_ATTRIB_CHECKSUM) != 0
                                    ? dataChecksum (std::span (out).subspan (kFileHeaderSize))
                                    : FFS_FIXED_CHECKSUM;
  header->State = (uint8_t)~kStateDataValid;
  return out;
}

std::vector<uint8_t>
buildVolume (const std::vector<File> &files, uint32_t blockSize)
{
  if (blockSize == 0 || (blockSize & 7) != 0) {
    throw std::invalid_argument ("block size must be a non-zero multiple of 8");
  }
  std::vector<uint8_t> out (kVolumeHeaderSize, 0);
  for (const File &file : files) {
    out.resize (align (out.size (), 8), kErased);
    std::vector<uint8_t> bytes = buildFile (file);
    out.insert (out.end (), bytes.begin (), bytes.end ());
  }
  out.resize (align (out.size (), blockSize), kErased);

  auto *header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *> (out.data ());
  std::memcpy (&header->FileSystemGuid, &gEfiFirmwareFileSystem2Guid, sizeof (EFI_GUID));
  header->FvLength = out.size ();
  header->Signature = EFI_FVH_SIGNATURE;
  header->Attributes = kVolumeAttributes;
  header->HeaderLength = (uint16_t)kVolumeHeaderSize;
  header->ExtHeaderOffset = 0;
  header->Revision = EFI_FV2_REVISION;
  header->BlockMap[0].NumBlocks = (uint32_t)(out.size () / blockSize);
  header->BlockMap[0].Length = blockSize;
  // The terminating {0, 0} entry is already zero.
  header->Checksum = 0;
  header->Checksum = volumeHeaderChecksum (std::span (out).first (kVolumeHeaderSize));
  return out;
}

const ParsedFile *
Volume::find (const EFI_GUID &name) const
{
  for (const ParsedFile &file : files) {
    if (std::memcmp (&file.name, &name, sizeof (EFI_GUID)) == 0) {
      return &file;
    }
  }
  return nullptr;
}

std::optional<std::vector<ParsedSection>>
parseSections (std::span<const uint8_t> fileData, std::string *error)
{
  std::vector<ParsedSection> sections;
  size_t at = 0;
  auto fail = [&] (std::string why) -> std::optional<std::vector<ParsedSection>> {
    if (error != nullptr) {
      *error = std::move (why);
    }
    return std::nullopt;
  };
  while (at < fileData.size ()) {
    if (fileData.size () - at < kSectionHeaderSize) {
      return fail (format ("section at 0x%zX: header cut short", at));
    }
    size_t size = get24 (&fileData[at]);
    if (size == kMaxSize24) {
      return fail (format ("section at 0x%zX: extended size is not supported", at));
    }
    if (size < kSectionHeaderSize || size > fileData.size () - at) {
      return fail (format ("section at 0x%zX: size 0x%zX outside the file", at, size));
    }
    ParsedSection section;
    section.type = fileData[at + 3];
    section.offset = at;
    section.whole = fileData.subspan (at, size);
    section.data = section.whole.subspan (kSectionHeaderSize);
    sections.push_back (section);
    at = align (at + size, 4);
    // The last section may end unaligned; the alignment bytes after it are not in the file.
  }
  return sections;
}

ParseResult
parseVolume (std::span<const uint8_t> bytes)
{
  ParseResult result;
  auto fail = [&] (std::string why) {
    result.volume.reset ();
    result.error = std::move (why);
    return result;
  };
  if (bytes.size () < kVolumeHeaderSize) {
    return fail (format ("volume of 0x%zX bytes is shorter than its header", bytes.size ()));
  }
  const uint8_t *p = bytes.data ();
  for (size_t i = 0; i < 16; ++i) {
    if (p[i] != 0) {
      return fail ("volume header: zero vector is not zero");
    }
  }
  if (get32 (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) {
    return fail ("volume header: no _FVH signature");
  }
  // FFS3 volumes (a platform's own) lay small files out as FFS2 does; large files stay refused below.
  if (std::memcmp (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &gEfiFirmwareFileSystem2Guid, 16) != 0 &&
      std::memcmp (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &gEfiFirmwareFileSystem3Guid, 16) != 0) {
    return fail ("volume header: file system is not FFS2 or FFS3");
  }
  if (p[offsetof (EFI_FIRMWARE_VOLUME_HEADER, Revision)] != EFI_FV2_REVISION) {
    return fail ("volume header: revision is not 2");
  }
  Volume volume;
  volume.length = get64 (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  volume.attributes = get32 (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  size_t headerLength = get16 (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (volume.length != bytes.size ()) {
    return fail (format ("volume header: length 0x%zX but 0x%zX bytes given", (size_t)volume.length, bytes.size ()));
  }
  if (headerLength < kVolumeHeaderSize || headerLength > bytes.size () || (headerLength & 1) != 0) {
    return fail (format ("volume header: header length 0x%zX is invalid", headerLength));
  }
  if (volumeHeaderChecksum (bytes.first (headerLength)) != get16 (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, Checksum))) {
    return fail ("volume header checksum is invalid");
  }
  if ((volume.attributes & EFI_FVB2_ERASE_POLARITY) == 0) {
    return fail ("volume header: erase polarity 0 is not supported");
  }
  // An extended header (the volume's name) sits between the header and the first file.
  size_t filesStart = headerLength;
  if (size_t extOffset = get16 (p + offsetof (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset)); extOffset != 0) {
    if (extOffset < headerLength || extOffset + 20 > bytes.size ()) {
      return fail (format ("volume header: extended header at 0x%zX is outside the volume", extOffset));
    }
    size_t extSize = get32 (p + extOffset + 16);
    if (extSize < 20 || extOffset + extSize > bytes.size ()) {
      return fail (format ("volume header: extended header of 0x%zX bytes does not fit", extSize));
    }
    filesStart = extOffset + extSize;
  }
  // Block map: {NumBlocks, Length} pairs up to {0, 0}, covering the volume exactly.
  uint64_t mapped = 0;
  size_t entry = offsetof (EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  for (;; entry += 8) {
    if (entry + 8 > headerLength) {
      return fail ("volume header: block map has no terminator");
    }
    uint32_t numBlocks = get32 (p + entry);
    uint32_t length = get32 (p + entry + 4);
    if (numBlocks == 0 && length == 0) {
      break;
    }
    if (numBlocks == 0 || length == 0) {
      return fail (format ("volume header: block map entry at 0x%zX is half empty", entry));
    }
    if (volume.blockSize == 0) {
      volume.blockSize = length;
      volume.numBlocks = numBlocks;
    }
    mapped += (uint64_t)numBlocks * length;
  }
  if (mapped != volume.length) {
    return fail (format ("volume header: block map covers 0x%zX of 0x%zX bytes", (size_t)mapped, (size_t)volume.length));
  }

  std::set<std::vector<uint8_t>> names;
  size_t at = align (filesStart, 8);
  while (at + kFileHeaderSize <= bytes.size ()) {
    bool erased = true;
    for (size_t i = 0; i < kFileHeaderSize; ++i) {
      erased = erased && p[at + i] == kErased;
    }
    if (erased) {
      break;  // free space begins
    }
    const auto *header = reinterpret_cast<const EFI_FFS_FILE_HEADER *> (p + at);
    size_t size = get24 (header->Size);
    if ((header->Attributes & kFfsAttribLargeFile) != 0) {
      return fail (format ("file at 0x%zX: large files are not supported", at));
    }
    if (size < kFileHeaderSize || size > bytes.size () - at) {
      return fail (format ("file at 0x%zX: size 0x%zX outside the volume", at, size));
    }
    uint8_t state = (uint8_t)~header->State;  // stored inverted under erase polarity 1
    std::span<const uint8_t> whole = bytes.subspan (at, size);
    if (fileHeaderChecksum (whole) != header->IntegrityCheck.Header) {
      return fail (format ("file at 0x%zX: invalid header checksum %02Xh, should be %02Xh", at,
                           header->IntegrityCheck.Header, fileHeaderChecksum (whole)));
    }
    std::span<const uint8_t> data = whole.subspan (kFileHeaderSize);
    uint8_t expected = (header->Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? dataChecksum (data) : FFS_FIXED_CHECKSUM;
    if (header->IntegrityCheck.File != expected) {
      return fail (format ("file at 0x%zX: invalid data checksum %02Xh, should be %02Xh", at,
                           header->IntegrityCheck.File, expected));
    }
    bool deleted = (state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) != 0;
    bool valid = (state & kStateDataValid) == kStateDataValid && (state & EFI_FILE_MARKED_FOR_UPDATE) == 0;
    if (!deleted && !valid) {
      return fail (format ("file at 0x%zX: state %02Xh is not a complete file", at, header->State));
    }
    if (valid && !deleted && header->Type != EFI_FV_FILETYPE_FFS_PAD) {
      std::vector<uint8_t> key (reinterpret_cast<const uint8_t *> (&header->Name), reinterpret_cast<const uint8_t *> (&header->Name) + 16);
      if (!names.insert (key).second) {
        return fail (format ("file at 0x%zX: second file named %s", at, guidText (header->Name).c_str ()));
      }
      ParsedFile file;
      std::memcpy (&file.name, &header->Name, sizeof (EFI_GUID));
      file.type = header->Type;
      file.attributes = header->Attributes;
      file.offset = at;
      file.size = size;
      file.data = data;
      volume.files.push_back (file);
    }
    at = align (at + size, 8);
  }
  for (size_t i = at; i < bytes.size (); ++i) {
    if (p[i] != kErased) {
      return fail (format ("non-erased data at 0x%zX in the free space", i));
    }
  }
  result.volume = std::move (volume);
  return result;
}

}  // namespace sim::fv
