#include "tools/fvtool/volume_edit.h"

#include <cstddef>
#include <cstring>

#include "format/host/strings.h"
#include "format/volume.h"

namespace fvtool {
namespace {

constexpr uint8_t kAttribDataAlignment = 0x38;
constexpr uint8_t kAttribDataAlignment2 = 0x02;
constexpr size_t kAttributesOffset = offsetof (EFI_FFS_FILE_HEADER, Attributes);
constexpr size_t kStateOffset = offsetof (EFI_FFS_FILE_HEADER, State);
constexpr size_t kHeaderChecksumOffset = offsetof (EFI_FFS_FILE_HEADER, IntegrityCheck);

size_t
align8 (size_t v)
{
  return (v + 7) & ~(size_t)7;
}

// An FFS file given on its own: its size and header length, or a VolumeError naming `where`.
std::pair<size_t, size_t>
fileSize (std::span<const uint8_t> bytes, const std::string &where)
{
  if (bytes.size () < format::kFileHeaderSize) {
    throw VolumeError (where + ": shorter than a file header");
  }
  const uint8_t *h = bytes.data ();
  bool large = (h[kAttributesOffset] & format::kFileAttribLargeFile) != 0;
  size_t headerSize = large ? format::kLargeFileHeaderSize : format::kFileHeaderSize;
  if (bytes.size () < headerSize) {
    throw VolumeError (where + ": shorter than a large file's header");
  }
  uint64_t size = large ? format::get64 (h + format::kFileHeaderSize) : format::get24 (h + offsetof (EFI_FFS_FILE_HEADER, Size));
  if (size < headerSize || size > bytes.size ()) {
    throw VolumeError (where + format::formatText (": file size 0x%llX does not fit (0x%zX bytes left)", (unsigned long long)size, bytes.size ()));
  }
  return { (size_t)size, headerSize };
}

}  // namespace

VolumeLayout
readLayout (std::span<const uint8_t> v)
{
  VolumeLayout layout;
  format::VolumeWalk walk;
  if (walk.open ({ v.data (), v.size () }, format::kPlatformVolumes)) {
    format::VolumeFile file;
    while (walk.next (&file)) {
      layout.files.push_back (file);
    }
  }
  if (walk.refused ()) {
    throw VolumeError (format::describe (walk.refusal ()));
  }
  static_cast<format::VolumeHeader &> (layout) = walk.header ();
  layout.freeOffset = walk.freeOffset ();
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
    std::string what = format::formatText ("FFS file %zu", n + 1);
    auto [size, headerSize] = fileSize (file, what);
    if (size != file.size ()) {
      throw VolumeError (what + format::formatText (": its header says 0x%zX bytes, the file has 0x%zX", size, file.size ()));
    }
    EFI_GUID name = format::getGuid (file.data ());
    what += " (" + format::guidString (name) + ")";
    if (format::fileHeaderChecksum ({ file.data (), headerSize }) != file[kHeaderChecksumOffset]) {
      throw VolumeError (what + ": invalid header checksum");
    }
    if (format::fileCondition ((uint8_t)~file[kStateOffset]) != format::FileCondition::Valid) {
      throw VolumeError (what + ": its state is not \"data valid\" for erase polarity 1");
    }
    if ((file[kAttributesOffset] & (kAttribDataAlignment | kAttribDataAlignment2)) != 0) {
      throw VolumeError (what + ": needs data alignment beyond 8 bytes, which this tool does not place");
    }
    for (const format::VolumeFile &f : layout.files) {
      if (f.valid () && format::sameGuid (f.name, name)) {
        throw VolumeError (what + format::formatText (": already in the volume at 0x%zX", f.offset));
      }
    }
    for (const EFI_GUID &g : added) {
      if (format::sameGuid (g, name)) {
        throw VolumeError (what + ": given twice");
      }
    }
    at = align8 (at);
    if (at + size > out.size ()) {
      size_t free = at < out.size () ? out.size () - at : 0;
      throw VolumeError (what + format::formatText (": volume full: 0x%zX bytes needed at 0x%zX, 0x%zX free", size, at, free));
    }
    std::memcpy (&out[at], file.data (), size);
    // The state is stored for the volume's polarity; the header checksum leaves State out.
    out[at + kStateOffset] = layout.erasePolarity ? file[kStateOffset] : (uint8_t)~file[kStateOffset];
    added.push_back (name);
    at += size;
  }
  return out;
}

}  // namespace fvtool
