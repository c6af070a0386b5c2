#include "tools/fvtool/volume_edit.h"

#include <cstddef>
#include <cstring>

#include "Guids.h"
#include "format/host/strings.h"
#include "format/volume.h"

namespace fvtool {
namespace {

constexpr uint8_t kAttribDataAlignment = 0x38;
constexpr uint8_t kAttribDataAlignment2 = 0x02;
// fvtool writes a file valid for erase polarity 1, and takes none that is not.
constexpr format::VolumePolicy kLoneFile{ .deletedFiles = false };
constexpr size_t kSignatureOffset = offsetof (EFI_FIRMWARE_VOLUME_HEADER, Signature);

bool
isPeImage (std::span<const uint8_t> bytes)
{
  return bytes.size () >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

bool
isVolume (std::span<const uint8_t> bytes)
{
  return bytes.size () >= format::kVolumeHeaderSize && format::get32 (bytes.data () + kSignatureOffset) == EFI_FVH_SIGNATURE;
}

bool
isFfsFile (std::span<const uint8_t> bytes)
{
  format::VolumeFile file;
  format::VolumeRefusal refusal;
  return format::checkFile ({ bytes.data (), bytes.size () }, true, kLoneFile, true, &file, &refusal) && file.size == bytes.size ();
}

}  // namespace

std::string
kindOf (std::span<const uint8_t> bytes)
{
  if (isVolume (bytes)) {
    return "a firmware volume";
  }
  if (isPeImage (bytes)) {
    return "a PE image";
  }
  return isFfsFile (bytes) ? "an FFS file" : "";
}

void
checkFfsFile (std::span<const uint8_t> bytes, const std::string &name)
{
  format::VolumeFile file;
  format::VolumeRefusal refusal;
  // The wrong kind of file is named as what it is, not read as a broken FFS header.
  if (isPeImage (bytes)) {
    throw VolumeError (name + ": a PE image, not an FFS file (fvtool build --driver IMAGE --hook Int15Hook.ffs wraps a driver into one)");
  }
  if (isVolume (bytes)) {
    throw VolumeError (name + ": a firmware volume, not an FFS file (the volume comes first: fvtool add VOLUME FILE.ffs... -o NEW.fv)");
  }
  format::checkFile ({ bytes.data (), bytes.size () }, true, kLoneFile, true, &file, &refusal);
  const format::VolumeFault fault = refusal.fault;
  if (fault == format::VolumeFault::FileSize && bytes.size () < format::kFileHeaderSize) {
    throw VolumeError (name + format::formatText (": 0x%zX bytes, shorter than an FFS file header (0x%zX)", bytes.size (), format::kFileHeaderSize));
  }
  std::string what = name + " (" + format::guidString (file.name) + ")";
  if (fault == format::VolumeFault::FileSize && bytes.size () < file.headerSize) {
    throw VolumeError (what + format::formatText (": 0x%zX bytes, shorter than a large file's header (0x%zX)", bytes.size (), file.headerSize));
  }
  // The size is said before the checksums even when it fits: a file on its own fills its bytes.
  uint64_t size = fault == format::VolumeFault::FileSize ? refusal.found : file.size;
  if (size != bytes.size ()) {
    throw VolumeError (what + format::formatText (": its header says 0x%llX bytes, the file has 0x%zX", (unsigned long long)size, bytes.size ()));
  }
  switch (fault) {
    case format::VolumeFault::None: return;
    case format::VolumeFault::FileHeaderChecksum:
      throw VolumeError (what + format::formatText (": invalid header checksum %02Xh, should be %02Xh", (unsigned)refusal.found, (unsigned)refusal.expected));
    case format::VolumeFault::FileDataChecksum:
      throw VolumeError (what + format::formatText (": invalid data checksum %02Xh, should be %02Xh", (unsigned)refusal.found, (unsigned)refusal.expected));
    case format::VolumeFault::DeletedFile:
    case format::VolumeFault::FileState:
      throw VolumeError (what + format::formatText (": state %02Xh is not \"data valid\" for erase polarity 1", file.state));
    case format::VolumeFault::SectionCutShort:
      throw VolumeError (what + ": " + format::describe (format::SectionRefusal{ format::SectionFault::CutShort, (size_t)refusal.found, 0 }));
    case format::VolumeFault::SectionSize:
      throw VolumeError (what + ": " + format::describe (format::SectionRefusal{ format::SectionFault::Size, (size_t)refusal.found, refusal.expected }));
    default: throw VolumeError (what + ": " + format::describe (refusal));
  }
}

void
checkDriverImage (std::span<const uint8_t> bytes, const std::string &name)
{
  if (!isPeImage (bytes)) {
    std::string kind = kindOf (bytes);
    throw VolumeError (name + ": not a PE image (no \"MZ\" at 0" + (kind.empty () ? "" : ": " + kind) +
                       "); --driver takes the driver's PE32+ image, Tarvelo.efi");
  }
}

std::vector<uint8_t>
hookImageOf (std::span<const uint8_t> bytes, const std::string &name)
{
  std::string kind = kindOf (bytes);
  if (kind == "a PE image" || kind == "a firmware volume") {
    throw VolumeError (name + ": " + kind + ", not the hook image (--hook takes Int15Hook.bin or Int15Hook.ffs)");
  }
  // A file named as the hook's FFS file is one, checked as any FFS file: a broken one is refused,
  // not wrapped as if it were the bare image.
  bool namedAsHook = bytes.size () >= sizeof (EFI_GUID) && format::sameGuid (format::getGuid (bytes.data ()), gInt15HookFileGuid);
  if (kind.empty () && namedAsHook) {
    checkFfsFile (bytes, name);
  }
  if (kind.empty ()) {
    return { bytes.begin (), bytes.end () };
  }
  // Int15Hook.ffs: the image is its Compatibility16 section.
  format::Bytes file{ bytes.data (), bytes.size () };
  EFI_GUID fileName = format::getGuid (bytes.data ());
  std::string what = name + " (" + format::guidString (fileName) + ")";
  if (!format::sameGuid (fileName, gInt15HookFileGuid)) {
    throw VolumeError (what + ": an FFS file, not the hook's " + format::guidString (gInt15HookFileGuid) + " (Int15Hook.ffs)");
  }
  format::VolumeFile f;
  format::VolumeRefusal refusal;
  format::checkFile (file, true, kLoneFile, true, &f, &refusal);
  format::FileSection section;
  if (!format::findSection (format::fileData (file, f), EFI_SECTION_COMPATIBILITY16, &section)) {
    throw VolumeError (what + ": no Compatibility16 section");
  }
  format::Bytes image = format::sectionData (format::fileData (file, f), section);
  return { image.data, image.data + image.size };
}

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
    std::string words = format::describe (walk.refusal ());
    // What a file that is no volume is instead (the arguments in the wrong order, say).
    if (walk.refusal ().fault == format::VolumeFault::Signature || walk.refusal ().fault == format::VolumeFault::ShortVolume) {
      if (std::string kind = kindOf (v); kind == "an FFS file") {
        words += " (an FFS file: the volume comes first, fvtool add VOLUME FILE.ffs... -o NEW.fv)";
      } else if (!kind.empty ()) {
        words += " (" + kind + ")";
      }
    }
    throw VolumeError (words);
  }
  static_cast<format::VolumeHeader &> (layout) = walk.header ();
  layout.freeOffset = walk.freeOffset ();
  return layout;
}

AddResult
addFiles (std::span<const uint8_t> volume, const std::string &volumeName, const std::vector<FfsInput> &ffsFiles)
{
  VolumeLayout layout;
  try {
    layout = readLayout (volume);
  } catch (const VolumeError &e) {
    throw VolumeError (volumeName + ": " + e.what ());
  }
  AddResult result;
  std::vector<uint8_t> &out = result.volume;
  out.assign (volume.begin (), volume.end ());
  size_t at = layout.freeOffset;
  for (const FfsInput &input : ffsFiles) {
    std::span<const uint8_t> file = input.bytes;
    checkFfsFile (file, input.name);
    EFI_GUID name = format::getGuid (file.data ());
    std::string what = input.name + " (" + format::guidString (name) + ")";
    if ((file[format::kFileAttributesOffset] & (kAttribDataAlignment | kAttribDataAlignment2)) != 0) {
      throw VolumeError (what + ": needs data alignment beyond 8 bytes, which this tool does not place");
    }
    for (const format::VolumeFile &f : layout.files) {
      if (f.valid () && format::sameGuid (f.name, name)) {
        throw VolumeError (what + format::formatText (": already in %s at 0x%zX", volumeName.c_str (), f.offset));
      }
    }
    for (const AddedFile &a : result.added) {
      if (format::sameGuid (a.guid, name)) {
        throw VolumeError (what + ": given twice (also as " + a.name + ")");
      }
    }
    at = format::align (at, 8);
    if (at + file.size () > out.size ()) {
      size_t free = at < out.size () ? out.size () - at : 0;
      throw VolumeError (what + format::formatText (": volume full: 0x%zX bytes needed at 0x%zX of %s, 0x%zX free", file.size (), at, volumeName.c_str (), free));
    }
    std::memcpy (&out[at], file.data (), file.size ());
    // The state is stored for the volume's polarity; the header checksum leaves State out.
    out[at + format::kFileStateOffset] = layout.erasePolarity ? file[format::kFileStateOffset] : (uint8_t)~file[format::kFileStateOffset];
    result.added.push_back ({ input.name, name, at, file.size () });
    at += file.size ();
  }
  // What is written must read back as the walker reads any volume.
  try {
    result.freeSpace = out.size () - readLayout (out).freeOffset;
  } catch (const VolumeError &e) {
    throw VolumeError (volumeName + " with the new files does not read back: " + e.what ());
  }
  return result;
}

}  // namespace fvtool
