// Firmware volumes in the PI format: one walker for every reader of a volume (the simulator, fvtool,
// the q35 SMM core, the fuzz environment), with the caller's policy saying what it accepts beyond a
// plain FFS2 volume of erase polarity 1. A refusal names the fault, the offset and the values, and
// reads the same to every caller (describe). Freestanding: nothing here allocates or needs a C library.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "PiFirmwareVolume.h"
#include "format/bytes.h"

namespace format {

inline constexpr size_t kVolumeHeaderSize = 0x48;  // header and a one-entry block map with its terminator
inline constexpr size_t kFileHeaderSize = sizeof (EFI_FFS_FILE_HEADER);
inline constexpr size_t kLargeFileHeaderSize = 32;  // with the 64-bit ExtendedSize
inline constexpr size_t kSectionHeaderSize = sizeof (EFI_COMMON_SECTION_HEADER);
inline constexpr size_t kLargeSectionHeaderSize = 8;  // Size 0xFFFFFF, then a 32-bit ExtendedSize
inline constexpr uint32_t kMaxSize24 = 0xFFFFFF;
// Where an FFS file header keeps its fields; the data checksum is IntegrityCheck's second byte.
inline constexpr size_t kFileTypeOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Type);
inline constexpr size_t kFileAttributesOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes);
inline constexpr size_t kFileSizeOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, Size);
inline constexpr size_t kFileStateOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, State);
inline constexpr size_t kFileHeaderChecksumOffset = __builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck);
inline constexpr size_t kFileDataChecksumOffset = kFileHeaderChecksumOffset + 1;
inline constexpr uint8_t kFileAttribLargeFile = 0x01;
inline constexpr uint8_t kStateDataValid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// What a reader accepts beyond an FFS2 volume of erase polarity 1 whose files are all valid.
struct VolumePolicy {
  bool ffs3 = true;            // the FFS3 file system (the same layout; large files allowed)
  bool erasePolarity0 = true;  // erased bytes read 0x00 and states are stored as they are
  bool largeFiles = true;      // the large-file attribute: a 32-byte header with a 64-bit size
  bool deletedFiles = true;    // deleted files and files with an invalid header, walked over
};
// What platforms ship: the simulator, fvtool and the q35 SMM core all read volumes with this.
inline constexpr VolumePolicy kPlatformVolumes{};

enum class VolumeFault : uint8_t {
  None,
  ShortVolume,
  ZeroVector,
  Signature,
  FileSystem,
  Revision,
  Length,
  HeaderLength,
  HeaderChecksum,
  ErasePolarity,
  ExtHeaderOutside,
  ExtHeaderSize,
  BlockMapUnterminated,
  BlockMapHalfEmpty,
  BlockMapCoverage,
  LargeFile,
  FileSize,
  FileHeaderChecksum,
  FileDataChecksum,
  FileState,
  DeletedFile,
  DuplicateName,
  SectionCutShort,  // found: the section's offset in the file's contents
  SectionSize,      // found: the section's offset, expected: its size
  FreeSpace,
};

struct VolumeRefusal {
  VolumeFault fault = VolumeFault::None;
  size_t offset = 0;      // where it went wrong in the volume
  uint64_t found = 0;     // the value read there
  uint64_t expected = 0;  // what it should be, or the limit it broke
  EFI_GUID name{};        // the file's name (file faults), the file system (FileSystem)
};
// The refusal in words, e.g. "file at 0x48 (11111111-...): invalid header checksum 12h, should be 34h".
// Returns the length written (truncated to capacity - 1).
size_t describe (const VolumeRefusal &refusal, char *text, size_t capacity);

// A file's state bits as they read under erase polarity 0, by the highest bit set.
enum class FileCondition : uint8_t { Valid,
                                     Deleted,
                                     HeaderInvalid,
                                     MarkedForUpdate,
                                     UnderConstruction };
FileCondition fileCondition (uint8_t logicalState);
const char *conditionName (FileCondition condition);  // "valid", "deleted", "header invalid", ...

struct VolumeFile {
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;  // as stored
  FileCondition condition = FileCondition::Valid;
  size_t offset = 0;      // of the file header in the volume
  size_t size = 0;        // header included
  size_t headerSize = 0;  // 24, or 32 for a large file
  bool valid () const { return condition == FileCondition::Valid; }
  // A file a reader can find: valid and not padding.
  bool findable () const { return valid () && type != EFI_FV_FILETYPE_FFS_PAD; }
};

struct VolumeHeader {
  EFI_GUID fileSystem{};
  uint64_t length = 0;
  uint32_t attributes = 0;
  bool erasePolarity = true;  // erased bytes read 0xFF
  uint32_t blockSize = 0;     // of the first block map entry
  uint32_t numBlocks = 0;
  size_t filesOffset = 0;  // where the first file starts (after any extended header, 8-byte aligned)
  uint8_t erasedByte () const { return erasePolarity ? 0xFF : 0x00; }
};

// Checksums as the format defines them: the value to store, computed with the stored one taken as 0.
uint16_t volumeHeaderChecksum (Bytes header);  // over HeaderLength bytes, 16-bit words
uint8_t fileHeaderChecksum (Bytes header);     // over 24 or 32 bytes, State and File taken as 0
uint8_t dataChecksum (Bytes data);             // the bytes sum to 0

// Whether a file of this type is made of sections (every defined type but raw, and pad files).
constexpr bool
holdsSections (uint8_t type)
{
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= 0x0F;
}
// Whether a dispatcher loads the file through its sections: every defined type from SEC core to
// standalone MM core (volume images too). Free-form files are read by whoever knows them (the driver
// reads its hook file itself, and what it makes of a broken one is its own behaviour to judge).
constexpr bool
loadedBySections (uint8_t type)
{
  return type > EFI_FV_FILETYPE_FREEFORM && type <= 0x0F;
}

// One file checked where it starts in `bytes` (the rest of a volume, or a file on its own): the
// large-file attribute by the policy, a size inside `bytes`, both checksums, then its state (stored
// for erasePolarity) by the policy, and for a valid file a dispatcher loads (loadedBySections), each
// section's header and size inside the file: a volume one reader takes, every reader can load. In a volume a header marked invalid is walked over by its size
// alone; a file on its own (`alone`) is checked whole whatever its state says. Fills `file` (offset 0)
// as far as it was read; on a refusal, `refusal` with the offset relative to `bytes`.
bool checkFile (Bytes bytes, bool erasePolarity, const VolumePolicy &policy, bool alone, VolumeFile *file, VolumeRefusal *refusal);

// Walks a volume: open checks the header, next gives the files in volume order (pad, deleted and
// header-invalid ones too), each checked (size, header and data checksums, state, a valid name used
// once); at the end the rest of the volume must be erased. On a refusal both return false and
// refusal() says why.
class VolumeWalk {
 public:
  bool open (Bytes volume, const VolumePolicy &policy);
  bool next (VolumeFile *file);
  bool refused () const { return refusal_.fault != VolumeFault::None; }
  const VolumeRefusal &refusal () const { return refusal_; }
  const VolumeHeader &header () const { return header_; }
  size_t freeOffset () const { return freeOffset_; }  // after next() returned false without a refusal

 private:
  bool fail (VolumeFault fault, size_t offset, uint64_t found = 0, uint64_t expected = 0, const EFI_GUID *name = nullptr);
  bool nameUsedBefore (const VolumeFile &file) const;

  Bytes volume_;
  VolumePolicy policy_;
  VolumeHeader header_;
  VolumeRefusal refusal_;
  size_t at_ = 0;
  size_t freeOffset_ = 0;
  bool done_ = true;
};

// The whole volume checked; the header and the start of the free space on success.
bool checkVolume (Bytes volume, const VolumePolicy &policy, VolumeRefusal *refusal, VolumeHeader *header = nullptr,
                  size_t *freeOffset = nullptr);
// The first findable file with this name (null: any) and type (0: any) of a volume that passes
// checkVolume; false with refusal->fault None when the volume is sound but has no such file.
bool findFile (Bytes volume, const VolumePolicy &policy, const EFI_GUID *name, uint8_t type, VolumeFile *found,
               VolumeRefusal *refusal);
// The file's contents after its header: every section with its header.
inline Bytes
fileData (Bytes volume, const VolumeFile &file)
{
  return volume.sub (file.offset + file.headerSize, file.size - file.headerSize);
}

// ---- sections of a file's contents: 4-byte aligned, each inside the file ----
enum class SectionFault : uint8_t { None,
                                    CutShort,
                                    Size };
struct SectionRefusal {
  SectionFault fault = SectionFault::None;
  size_t offset = 0;  // within the file's contents
  uint64_t size = 0;
};
size_t describe (const SectionRefusal &refusal, char *text, size_t capacity);

struct FileSection {
  uint8_t type = 0;
  size_t offset = 0;      // of the section header within the file's contents
  size_t headerSize = 0;  // 4, or 8 with an extended size
  size_t size = 0;        // header included
};
inline Bytes
sectionData (Bytes fileData, const FileSection &section)
{
  return fileData.sub (section.offset + section.headerSize, section.size - section.headerSize);
}

class SectionWalk {
 public:
  explicit SectionWalk (Bytes fileData) : data_ (fileData) {}
  bool next (FileSection *section);  // false at the end or on a refusal
  bool refused () const { return refusal_.fault != SectionFault::None; }
  const SectionRefusal &refusal () const { return refusal_; }

 private:
  Bytes data_;
  size_t at_ = 0;
  SectionRefusal refusal_;
};

// The first section of the type; false when there is none or a section header is broken before it.
bool findSection (Bytes fileData, uint8_t type, FileSection *found, SectionRefusal *refusal = nullptr);

}  // namespace format
