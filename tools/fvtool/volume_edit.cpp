#include "tools/fvtool/volume_edit.h"

#include <cstddef>
#include <cstring>

#include "Guids.h"
#include "sim/core/platform.h"
#include "sim/core/text.h"
#include "sim/legacy/firmware_volume.h"

namespace fvtool {
namespace {

constexpr uint8_t kAttribLargeFile = 0x01;
constexpr uint8_t kAttribDataAlignment = 0x38;
constexpr uint8_t kAttribDataAlignment2 = 0x02;
constexpr size_t kLargeHeaderSize = 32;

uint16_t
get16 (const uint8_t *p)
{
  return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t
get32 (const uint8_t *p)
{
  return (uint32_t)get16 (p) | (uint32_t)get16 (p + 2) << 16;
}
uint64_t
get64 (const uint8_t *p)
{
  return (uint64_t)get32 (p) | (uint64_t)get32 (p + 4) << 32;
}
size_t
align8 (size_t v)
{
  return (v + 7) & ~(size_t)7;
}

bool
sameGuid (const EFI_GUID &a, const EFI_GUID &b)
{
  return std::memcmp (&a, &b, sizeof a) == 0;
}

// The state bits as they read with erase polarity 0, and what the highest one says.
std::string
condition (uint8_t logicalState)
{
  if (logicalState & EFI_FILE_HEADER_INVALID) return "header invalid";
  if (logicalState & EFI_FILE_DELETED) return "deleted";
  if (logicalState & EFI_FILE_MARKED_FOR_UPDATE) return "marked for update";
  if (logicalState & EFI_FILE_DATA_VALID) return "valid";
  return "under construction";
}

// An FFS file header's size and header length, or a VolumeError naming `where`.
std::pair<size_t, size_t>
fileSize (std::span<const uint8_t> bytes, const std::string &where)
{
  if (bytes.size () < sim::fv::kFileHeaderSize) {
    throw VolumeError (where + ": shorter than a file header");
  }
  const uint8_t *h = bytes.data ();
  bool large = (h[19] & kAttribLargeFile) != 0;
  size_t headerSize = large ? kLargeHeaderSize : sim::fv::kFileHeaderSize;
  if (bytes.size () < headerSize) {
    throw VolumeError (where + ": shorter than a large file's header");
  }
  uint64_t size = large ? get64 (h + 24) : (uint64_t)(h[20] | h[21] << 8 | h[22] << 16);
  if (size < headerSize || size > bytes.size ()) {
    throw VolumeError (where + sim::format (": file size 0x%llX does not fit (0x%zX bytes left)", (unsigned long long)size, bytes.size ()));
  }
  return { (size_t)size, headerSize };
}

// The header checksum over the whole header with State and the file checksum taken as 0.
bool
headerChecksumHolds (std::span<const uint8_t> header)
{
  uint8_t sum = 0;
  for (size_t i = 0; i < header.size (); i++) {
    if (i != 17 && i != 23) {
      sum = (uint8_t)(sum + header[i]);
    }
  }
  return sum == 0;
}

}  // namespace

VolumeLayout
readLayout (std::span<const uint8_t> v)
{
  VolumeLayout layout;
  if (v.size () < sim::fv::kVolumeHeaderSize) {
    throw VolumeError (sim::format ("not a firmware volume: 0x%zX bytes are shorter than a volume header", v.size ()));
  }
  if (get32 (&v[offsetof (EFI_FIRMWARE_VOLUME_HEADER, Signature)]) != EFI_FVH_SIGNATURE) {
    throw VolumeError ("not a firmware volume: no \"_FVH\" signature at offset 0x28");
  }
  std::memcpy (&layout.fileSystem, &v[16], sizeof (EFI_GUID));
  // FFS2 and FFS3 share the layout; FFS3 allows large files.
  if (!sameGuid (layout.fileSystem, gEfiFirmwareFileSystem2Guid) && !sameGuid (layout.fileSystem, gEfiFirmwareFileSystem3Guid)) {
    throw VolumeError ("volume file system " + sim::guidString (layout.fileSystem) + " is not FFS2 or FFS3: not a volume this tool can write");
  }
  layout.length = get64 (&v[32]);
  layout.attributes = get32 (&v[44]);
  layout.erasePolarity = (layout.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  size_t headerLength = get16 (&v[48]);
  uint16_t extOffset = get16 (&v[52]);
  if (v[55] != EFI_FV2_REVISION) {
    throw VolumeError (sim::format ("volume revision %u: only revision 2 is understood", v[55]));
  }
  if (layout.length != v.size ()) {
    throw VolumeError (sim::format ("volume length 0x%llX in the header, 0x%zX bytes in the file: one whole volume is expected",
                                    (unsigned long long)layout.length, v.size ()));
  }
  if (headerLength < sim::fv::kVolumeHeaderSize || headerLength > v.size () || headerLength % 2 != 0) {
    throw VolumeError (sim::format ("volume header length 0x%zX is impossible", headerLength));
  }
  if (sim::fv::volumeHeaderChecksum (v.first (headerLength)) != get16 (&v[offsetof (EFI_FIRMWARE_VOLUME_HEADER, Checksum)])) {
    throw VolumeError ("volume header checksum is invalid");
  }
  uint64_t mapped = 0;
  for (size_t at = 56;; at += 8) {
    if (at + 8 > headerLength) {
      throw VolumeError ("volume block map has no terminating entry inside the header");
    }
    uint32_t blocks = get32 (&v[at]), blockLength = get32 (&v[at + 4]);
    if (blocks == 0 && blockLength == 0) {
      break;
    }
    mapped += (uint64_t)blocks * blockLength;
  }
  if (mapped != layout.length) {
    throw VolumeError (sim::format ("volume block map covers 0x%llX bytes, the volume is 0x%llX", (unsigned long long)mapped,
                                    (unsigned long long)layout.length));
  }
  layout.filesOffset = headerLength;
  if (extOffset != 0) {
    if (extOffset < headerLength || (size_t)extOffset + 20 > v.size ()) {
      throw VolumeError (sim::format ("volume extended header at 0x%X lies outside the volume", extOffset));
    }
    uint32_t extSize = get32 (&v[extOffset + 16]);
    if (extSize < 20 || extOffset + (size_t)extSize > v.size ()) {
      throw VolumeError (sim::format ("volume extended header size 0x%X does not fit", extSize));
    }
    layout.filesOffset = extOffset + (size_t)extSize;
  }
  layout.filesOffset = align8 (layout.filesOffset);

  const uint8_t erased = layout.erasedByte ();
  size_t at = layout.filesOffset;
  while (at < v.size ()) {
    size_t headerEnd = std::min (v.size (), at + sim::fv::kFileHeaderSize);
    bool blank = true;
    for (size_t i = at; i < headerEnd; i++) {
      blank = blank && v[i] == erased;
    }
    if (blank) {
      break;
    }
    std::string where = sim::format ("file at 0x%zX", at);
    auto [size, headerSize] = fileSize (v.subspan (at), where);
    FoundFile f;
    std::memcpy (&f.name, &v[at], sizeof (EFI_GUID));
    f.type = v[at + 18];
    f.attributes = v[at + 19];
    f.state = v[at + 23];
    f.offset = at;
    f.size = size;
    f.condition = condition (layout.erasePolarity ? (uint8_t)~f.state : f.state);
    if (f.valid () && !headerChecksumHolds (v.subspan (at, headerSize))) {
      throw VolumeError (where + " (" + sim::guidString (f.name) + "): invalid header checksum");
    }
    layout.files.push_back (f);
    at = align8 (at + size);
  }
  layout.freeOffset = std::min (at, v.size ());
  for (size_t i = layout.freeOffset; i < v.size (); i++) {
    if (v[i] != erased) {
      throw VolumeError (sim::format ("byte 0x%02X at 0x%zX in the free space that starts at 0x%zX: not a volume this tool can write", v[i], i,
                                      layout.freeOffset));
    }
  }
  return layout;
}

std::vector<uint8_t>
addFiles (std::span<const uint8_t> volume, const std::vector<std::vector<uint8_t>> &ffsFiles)
{
  VolumeLayout layout = readLayout (volume);
  std::vector<uint8_t> out (volume.begin (), volume.end ());
  size_t at = layout.freeOffset;
  std::vector<EFI_GUID> added;
  for (size_t n = 0; n < ffsFiles.size (); n++) {
    std::span<const uint8_t> file = ffsFiles[n];
    std::string what = sim::format ("FFS file %zu", n + 1);
    auto [size, headerSize] = fileSize (file, what);
    if (size != file.size ()) {
      throw VolumeError (what + sim::format (": its header says 0x%zX bytes, the file has 0x%zX", size, file.size ()));
    }
    EFI_GUID name;
    std::memcpy (&name, file.data (), sizeof name);
    what += " (" + sim::guidString (name) + ")";
    if (!headerChecksumHolds (file.subspan (0, headerSize))) {
      throw VolumeError (what + ": invalid header checksum");
    }
    if (condition ((uint8_t)~file[23]) != "valid") {
      throw VolumeError (what + ": its state is not \"data valid\" for erase polarity 1");
    }
    if ((file[19] & (kAttribDataAlignment | kAttribDataAlignment2)) != 0) {
      throw VolumeError (what + ": needs data alignment beyond 8 bytes, which this tool does not place");
    }
    for (const FoundFile &f : layout.files) {
      if (f.valid () && sameGuid (f.name, name)) {
        throw VolumeError (what + sim::format (": already in the volume at 0x%zX", f.offset));
      }
    }
    for (const EFI_GUID &g : added) {
      if (sameGuid (g, name)) {
        throw VolumeError (what + ": given twice");
      }
    }
    at = align8 (at);
    if (at + size > out.size ()) {
      size_t free = at < out.size () ? out.size () - at : 0;
      throw VolumeError (what + sim::format (": volume full: 0x%zX bytes needed at 0x%zX, 0x%zX free", size, at, free));
    }
    std::memcpy (&out[at], file.data (), size);
    // The state is stored for the volume's polarity; the header checksum leaves State out.
    out[at + 23] = layout.erasePolarity ? file[23] : (uint8_t)~file[23];
    added.push_back (name);
    at += size;
  }
  return out;
}

}  // namespace fvtool
