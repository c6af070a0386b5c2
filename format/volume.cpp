#include "format/volume.h"

#include "Guids.h"
#include "format/text.h"

namespace format {
namespace {

constexpr size_t kSignatureOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr size_t kChecksumOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum);
constexpr size_t kBlockMapOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr size_t kExtHeaderMinimum = 20;  // FvName and ExtHeaderSize

}  // namespace

uint16_t
volumeHeaderChecksum (Bytes header)
{
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header.size; i += 2) {
    if (i != kChecksumOffset) {
      sum = (uint16_t)(sum + get16 (header.data + i));
    }
  }
  return (uint16_t)(0x10000 - sum);
}

uint8_t
fileHeaderChecksum (Bytes header)
{
  uint8_t sum = 0;
  for (size_t i = 0; i < header.size; i++) {
    if (i != kFileStateOffset && i != kFileDataChecksumOffset && i != kFileHeaderChecksumOffset) {
      sum = (uint8_t)(sum + header.data[i]);
    }
  }
  return (uint8_t)(0x100 - sum);
}

uint8_t
dataChecksum (Bytes data)
{
  uint8_t sum = 0;
  for (size_t i = 0; i < data.size; i++) {
    sum = (uint8_t)(sum + data.data[i]);
  }
  return (uint8_t)(0x100 - sum);
}

FileCondition
fileCondition (uint8_t logicalState)
{
  if (logicalState & EFI_FILE_HEADER_INVALID) return FileCondition::HeaderInvalid;
  if (logicalState & EFI_FILE_DELETED) return FileCondition::Deleted;
  if (logicalState & EFI_FILE_MARKED_FOR_UPDATE) return FileCondition::MarkedForUpdate;
  if ((logicalState & kStateDataValid) == kStateDataValid) return FileCondition::Valid;
  return FileCondition::UnderConstruction;
}

const char *
conditionName (FileCondition condition)
{
  switch (condition) {
    case FileCondition::Valid: return "valid";
    case FileCondition::Deleted: return "deleted";
    case FileCondition::HeaderInvalid: return "header invalid";
    case FileCondition::MarkedForUpdate: return "marked for update";
    case FileCondition::UnderConstruction: return "under construction";
  }
  return "?";
}

bool
VolumeWalk::fail (VolumeFault fault, size_t offset, uint64_t found, uint64_t expected, const EFI_GUID *name)
{
  refusal_.fault = fault;
  refusal_.offset = offset;
  refusal_.found = found;
  refusal_.expected = expected;
  if (name != nullptr) {
    refusal_.name = *name;
  }
  done_ = true;
  return false;
}

bool
VolumeWalk::open (Bytes volume, const VolumePolicy &policy)
{
  volume_ = volume;
  policy_ = policy;
  header_ = {};
  refusal_ = {};
  done_ = false;
  const uint8_t *p = volume.data;
  if (volume.size < kVolumeHeaderSize) {
    return fail (VolumeFault::ShortVolume, 0, volume.size, kVolumeHeaderSize);
  }
  // The signature first: a file that is no volume at all is said to be none.
  if (get32 (p + kSignatureOffset) != EFI_FVH_SIGNATURE) {
    return fail (VolumeFault::Signature, kSignatureOffset);
  }
  for (size_t i = 0; i < 16; i++) {
    if (p[i] != 0) {
      return fail (VolumeFault::ZeroVector, i);
    }
  }
  header_.fileSystem = getGuid (p + 16);
  if (!sameGuid (header_.fileSystem, gEfiFirmwareFileSystem2Guid) &&
      !(policy.ffs3 && sameGuid (header_.fileSystem, gEfiFirmwareFileSystem3Guid))) {
    return fail (VolumeFault::FileSystem, 16, 0, policy.ffs3 ? 3 : 2, &header_.fileSystem);
  }
  uint8_t revision = p[__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)];
  if (revision != EFI_FV2_REVISION) {
    return fail (VolumeFault::Revision, __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision), revision, EFI_FV2_REVISION);
  }
  header_.length = get64 (p + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  header_.attributes = get32 (p + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  header_.erasePolarity = (header_.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  size_t headerLength = get16 (p + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (header_.length != volume.size) {
    return fail (VolumeFault::Length, 32, header_.length, volume.size);
  }
  if (headerLength < kVolumeHeaderSize || headerLength > volume.size || (headerLength & 1) != 0) {
    return fail (VolumeFault::HeaderLength, 48, headerLength);
  }
  uint16_t checksum = get16 (p + kChecksumOffset);
  if (volumeHeaderChecksum (volume.sub (0, headerLength)) != checksum) {
    return fail (VolumeFault::HeaderChecksum, kChecksumOffset, checksum, volumeHeaderChecksum (volume.sub (0, headerLength)));
  }
  if (!header_.erasePolarity && !policy.erasePolarity0) {
    return fail (VolumeFault::ErasePolarity, 44, header_.attributes);
  }
  // An extended header (the volume's name) sits between the header and the first file.
  size_t filesStart = headerLength;
  if (size_t extOffset = get16 (p + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset)); extOffset != 0) {
    if (extOffset < headerLength || !volume.has (extOffset, kExtHeaderMinimum)) {
      return fail (VolumeFault::ExtHeaderOutside, extOffset);
    }
    size_t extSize = get32 (p + extOffset + 16);
    if (extSize < kExtHeaderMinimum || !volume.has (extOffset, extSize)) {
      return fail (VolumeFault::ExtHeaderSize, extOffset, extSize);
    }
    filesStart = extOffset + extSize;
  }
  // Block map: {NumBlocks, Length} pairs up to {0, 0}, covering the volume exactly.
  uint64_t mapped = 0;
  for (size_t entry = kBlockMapOffset;; entry += 8) {
    if (entry + 8 > headerLength) {
      return fail (VolumeFault::BlockMapUnterminated, entry);
    }
    uint32_t numBlocks = get32 (p + entry);
    uint32_t length = get32 (p + entry + 4);
    if (numBlocks == 0 && length == 0) {
      break;
    }
    if (numBlocks == 0 || length == 0) {
      return fail (VolumeFault::BlockMapHalfEmpty, entry);
    }
    if (header_.blockSize == 0) {
      header_.blockSize = length;
      header_.numBlocks = numBlocks;
    }
    mapped += (uint64_t)numBlocks * length;
  }
  if (mapped != header_.length) {
    return fail (VolumeFault::BlockMapCoverage, kBlockMapOffset, mapped, header_.length);
  }
  header_.filesOffset = align (filesStart, 8);
  at_ = header_.filesOffset;
  return true;
}

// The files before this one were checked already: step over them by their sizes, names only.
bool
VolumeWalk::nameUsedBefore (const VolumeFile &file) const
{
  const uint8_t *p = volume_.data;
  for (size_t at = header_.filesOffset; at < file.offset;) {
    const uint8_t *h = p + at;
    uint8_t attributes = h[kFileAttributesOffset];
    uint64_t size = (attributes & kFileAttribLargeFile) != 0 ? get64 (h + kFileHeaderSize) : get24 (h + kFileSizeOffset);
    uint8_t state = header_.erasePolarity ? (uint8_t)~h[kFileStateOffset] : h[kFileStateOffset];
    if (fileCondition (state) == FileCondition::Valid && h[kFileTypeOffset] != EFI_FV_FILETYPE_FFS_PAD &&
        sameGuid (getGuid (h), file.name)) {
      return true;
    }
    at = align (at + (size_t)size, 8);
  }
  return false;
}

bool
checkFile (Bytes bytes, bool erasePolarity, const VolumePolicy &policy, bool alone, VolumeFile *file, VolumeRefusal *refusal)
{
  const uint8_t *p = bytes.data;
  VolumeFile &f = *file;
  f = VolumeFile{};
  f.headerSize = kFileHeaderSize;
  auto fail = [&] (VolumeFault fault, uint64_t found, uint64_t expected) {
    *refusal = { fault, 0, found, expected, f.name };
    return false;
  };
  if (bytes.size < kFileHeaderSize) {
    return fail (VolumeFault::FileSize, 0, bytes.size);
  }
  f.name = getGuid (p);
  f.type = p[kFileTypeOffset];
  f.attributes = p[kFileAttributesOffset];
  f.state = p[kFileStateOffset];
  f.condition = fileCondition (erasePolarity ? (uint8_t)~f.state : f.state);
  uint64_t size = get24 (p + kFileSizeOffset);
  if ((f.attributes & kFileAttribLargeFile) != 0) {
    if (!policy.largeFiles) {
      return fail (VolumeFault::LargeFile, 0, 0);
    }
    f.headerSize = kLargeFileHeaderSize;
    if (bytes.size < kLargeFileHeaderSize) {
      return fail (VolumeFault::FileSize, 0, bytes.size);
    }
    size = get64 (p + kFileHeaderSize);
  }
  if (size < f.headerSize || size > bytes.size) {
    return fail (VolumeFault::FileSize, size, bytes.size);
  }
  f.size = (size_t)size;
  // In a volume a header marked invalid is walked over by its size alone; every other one must be whole.
  if (alone || f.condition != FileCondition::HeaderInvalid) {
    uint8_t stored = p[kFileHeaderChecksumOffset];
    uint8_t expected = fileHeaderChecksum (bytes.sub (0, f.headerSize));
    if (stored != expected) {
      return fail (VolumeFault::FileHeaderChecksum, stored, expected);
    }
    stored = p[kFileDataChecksumOffset];
    expected = (f.attributes & FFS_ATTRIB_CHECKSUM) != 0 ? dataChecksum (fileData (bytes, f)) : FFS_FIXED_CHECKSUM;
    if (stored != expected) {
      return fail (VolumeFault::FileDataChecksum, stored, expected);
    }
  }
  switch (f.condition) {
    case FileCondition::Valid: break;
    case FileCondition::Deleted:
    case FileCondition::HeaderInvalid:
      if (!policy.deletedFiles) {
        return fail (VolumeFault::DeletedFile, f.state, 0);
      }
      break;
    case FileCondition::MarkedForUpdate:
    case FileCondition::UnderConstruction: return fail (VolumeFault::FileState, f.state, 0);
  }
  if (f.valid () && loadedBySections (f.type)) {
    SectionWalk sections (fileData (bytes, f));
    FileSection section;
    while (sections.next (&section)) {
    }
    const SectionRefusal &broken = sections.refusal ();
    switch (broken.fault) {
      case SectionFault::None: break;
      case SectionFault::CutShort: return fail (VolumeFault::SectionCutShort, broken.offset, 0);
      case SectionFault::Size: return fail (VolumeFault::SectionSize, broken.offset, broken.size);
    }
  }
  *refusal = {};
  return true;
}

bool
VolumeWalk::next (VolumeFile *file)
{
  if (done_) {
    return false;
  }
  const uint8_t erased = header_.erasedByte ();
  const uint8_t *p = volume_.data;
  size_t left = at_ < volume_.size ? volume_.size - at_ : 0;
  bool blank = true;
  for (size_t i = 0; i < kFileHeaderSize && i < left; i++) {
    blank = blank && p[at_ + i] == erased;
  }
  if (blank) {
    // The free space: erased to the end of the volume.
    freeOffset_ = at_ < volume_.size ? at_ : volume_.size;
    for (size_t i = freeOffset_; i < volume_.size; i++) {
      if (p[i] != erased) {
        return fail (VolumeFault::FreeSpace, i, p[i], freeOffset_);
      }
    }
    done_ = true;
    return false;
  }
  VolumeFile f;
  VolumeRefusal r;
  if (!checkFile (volume_.sub (at_, left), header_.erasePolarity, policy_, false, &f, &r)) {
    return fail (r.fault, at_ + r.offset, r.found, r.expected, &r.name);
  }
  f.offset = at_;
  if (f.findable () && nameUsedBefore (f)) {
    return fail (VolumeFault::DuplicateName, at_, 0, 0, &f.name);
  }
  at_ = align (at_ + f.size, 8);
  *file = f;
  return true;
}

bool
checkVolume (Bytes volume, const VolumePolicy &policy, VolumeRefusal *refusal, VolumeHeader *header, size_t *freeOffset)
{
  VolumeWalk walk;
  if (walk.open (volume, policy)) {
    VolumeFile file;
    while (walk.next (&file)) {
    }
  }
  *refusal = walk.refusal ();
  if (walk.refused ()) {
    return false;
  }
  if (header != nullptr) {
    *header = walk.header ();
  }
  if (freeOffset != nullptr) {
    *freeOffset = walk.freeOffset ();
  }
  return true;
}

bool
findFile (Bytes volume, const VolumePolicy &policy, const EFI_GUID *name, uint8_t type, VolumeFile *found, VolumeRefusal *refusal)
{
  if (!checkVolume (volume, policy, refusal)) {
    return false;
  }
  VolumeWalk walk;
  walk.open (volume, policy);
  VolumeFile file;
  while (walk.next (&file)) {
    if (file.findable () && (name == nullptr || sameGuid (file.name, *name)) && (type == 0 || file.type == type)) {
      *found = file;
      return true;
    }
  }
  return false;
}

bool
SectionWalk::next (FileSection *section)
{
  if (refused () || at_ >= data_.size) {
    return false;
  }
  FileSection s;
  s.offset = at_;
  s.headerSize = kSectionHeaderSize;
  size_t left = data_.size - at_;
  if (left < kSectionHeaderSize) {
    refusal_ = { SectionFault::CutShort, at_, 0 };
    return false;
  }
  uint64_t size = get24 (data_.data + at_);
  s.type = data_.data[at_ + 3];
  if (size == kMaxSize24) {
    s.headerSize = kLargeSectionHeaderSize;
    if (left < kLargeSectionHeaderSize) {
      refusal_ = { SectionFault::CutShort, at_, 0 };
      return false;
    }
    size = get32 (data_.data + at_ + 4);
  }
  if (size < s.headerSize || size > left) {
    refusal_ = { SectionFault::Size, at_, size };
    return false;
  }
  s.size = (size_t)size;
  // The last section may end unaligned; the alignment bytes after it are not in the file.
  at_ = align (at_ + s.size, 4);
  *section = s;
  return true;
}

bool
findSection (Bytes fileData, uint8_t type, FileSection *found, SectionRefusal *refusal)
{
  SectionWalk walk (fileData);
  FileSection section;
  while (walk.next (&section)) {
    if (section.type == type) {
      *found = section;
      return true;
    }
  }
  if (refusal != nullptr) {
    *refusal = walk.refusal ();
  }
  return false;
}

size_t
describe (const VolumeRefusal &r, char *text, size_t capacity)
{
  TextSink out (text, capacity);
  // File faults name the file by offset and GUID.
  auto file = [&] () -> TextSink & { return out.put ("file at 0x").hex (r.offset).put (" (").guid (r.name).put ("): "); };
  switch (r.fault) {
    case VolumeFault::None: out.put ("no fault"); break;
    case VolumeFault::ShortVolume:
      out.put ("not a firmware volume: 0x").hex (r.found).put (" bytes are shorter than a volume header");
      break;
    case VolumeFault::ZeroVector: out.put ("volume header: zero vector is not zero"); break;
    case VolumeFault::Signature: out.put ("not a firmware volume: no \"_FVH\" signature at offset 0x28"); break;
    case VolumeFault::FileSystem:
      out.put ("volume file system ").guid (r.name).put (r.expected == 3 ? " is not FFS2 or FFS3" : " is not FFS2");
      break;
    case VolumeFault::Revision: out.put ("volume revision ").decimal (r.found).put (": only revision 2 is understood"); break;
    case VolumeFault::Length:
      out.put ("volume length 0x").hex (r.found).put (" in the header, 0x").hex (r.expected).put (" bytes given: one whole volume is expected");
      break;
    case VolumeFault::HeaderLength: out.put ("volume header length 0x").hex (r.found).put (" is impossible"); break;
    case VolumeFault::HeaderChecksum:
      out.put ("volume header checksum is invalid: ").hex (r.found, 4).put ("h at 0x").hex (r.offset).put (", should be ").hex (r.expected, 4).put ('h');
      break;
    case VolumeFault::ErasePolarity: out.put ("volume erase polarity 0 is not accepted here"); break;
    case VolumeFault::ExtHeaderOutside: out.put ("volume extended header at 0x").hex (r.offset).put (" lies outside the volume"); break;
    case VolumeFault::ExtHeaderSize: out.put ("volume extended header size 0x").hex (r.found).put (" does not fit"); break;
    case VolumeFault::BlockMapUnterminated: out.put ("volume block map has no terminating entry inside the header"); break;
    case VolumeFault::BlockMapHalfEmpty: out.put ("volume block map entry at 0x").hex (r.offset).put (" is half empty"); break;
    case VolumeFault::BlockMapCoverage:
      out.put ("volume block map covers 0x").hex (r.found).put (" bytes, the volume is 0x").hex (r.expected);
      break;
    case VolumeFault::LargeFile: file ().put ("large files are not accepted here"); break;
    case VolumeFault::FileSize:
      file ().put ("size 0x").hex (r.found).put (" outside the volume (0x").hex (r.expected).put (" bytes left)");
      break;
    case VolumeFault::FileHeaderChecksum:
      file ().put ("invalid header checksum ").hex (r.found, 2).put ("h, should be ").hex (r.expected, 2).put ('h');
      break;
    case VolumeFault::FileDataChecksum:
      file ().put ("invalid data checksum ").hex (r.found, 2).put ("h, should be ").hex (r.expected, 2).put ('h');
      break;
    case VolumeFault::FileState: file ().put ("state ").hex (r.found, 2).put ("h is not a complete file"); break;
    case VolumeFault::DeletedFile: file ().put ("deleted files are not accepted here"); break;
    case VolumeFault::DuplicateName: file ().put ("a second file of this name"); break;
    case VolumeFault::SectionCutShort: file ().put ("section at 0x").hex (r.found).put (": header cut short"); break;
    case VolumeFault::SectionSize:
      file ().put ("section at 0x").hex (r.found).put (": size 0x").hex (r.expected).put (" outside the file");
      break;
    case VolumeFault::FreeSpace:
      out.put ("non-erased data 0x").hex (r.found, 2).put (" at 0x").hex (r.offset).put (" in the free space that starts at 0x").hex (r.expected);
      break;
  }
  return out.length ();
}

size_t
describe (const SectionRefusal &r, char *text, size_t capacity)
{
  TextSink out (text, capacity);
  out.put ("section at 0x").hex (r.offset).put (": ");
  switch (r.fault) {
    case SectionFault::None: out.put ("no fault"); break;
    case SectionFault::CutShort: out.put ("header cut short"); break;
    case SectionFault::Size: out.put ("size 0x").hex (r.size).put (" outside the file"); break;
  }
  return out.length ();
}

}  // namespace format
