#include "mutators.h"

#include <cstdlib>
#include <cstring>

#include "PiFirmwareVolume.h"
#include "format/volume.h"

// libFuzzer's and AFL++'s driver's own mutation; weak, so that a binary without one still links.
extern "C" size_t LLVMFuzzerMutate (uint8_t *data, size_t size, size_t maxSize) __attribute__ ((weak));

namespace fuzz {
namespace {

using format::get16;
using format::get24;
using format::get32;
using format::get64;
using format::put24;

// Every section's size inside the file's contents (the last one may end anywhere in it).
void
repairSections (uint8_t *data, size_t size)
{
  for (size_t at = 0; at + format::kSectionHeaderSize <= size;) {
    uint8_t *s = data + at;
    size_t left = size - at;
    uint64_t length = get24 (s);
    size_t headerSize = format::kSectionHeaderSize;
    if (length == format::kMaxSize24) {
      if (left < format::kLargeSectionHeaderSize) {
        put24 (s, (uint32_t)left);
        return;
      }
      headerSize = format::kLargeSectionHeaderSize;
      length = get32 (s + 4);
    }
    // A section that overruns the contents ends with them, as does one followed by less than a
    // section header (the walker would find that tail cut short).
    size_t next = format::align (at + (size_t)(length < headerSize ? headerSize : length), 4);
    if (length < headerSize || length > left || (next < size && size - next < format::kSectionHeaderSize)) {
      length = left;
      if (headerSize == format::kLargeSectionHeaderSize) {
        format::put32 (s + 4, (uint32_t)length);
      } else {
        put24 (s, (uint32_t)length);
      }
    }
    at = format::align (at + (size_t)length, 4);
  }
}

}  // namespace

void
repairVolume (uint8_t *v, size_t size)
{
  if (size < format::kVolumeHeaderSize || size > 0xFFFFFFFFU) {
    return;
  }
  constexpr size_t kLength = offsetof (EFI_FIRMWARE_VOLUME_HEADER, FvLength);
  constexpr size_t kAttributes = offsetof (EFI_FIRMWARE_VOLUME_HEADER, Attributes);
  constexpr size_t kHeaderLength = offsetof (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
  constexpr size_t kChecksum = offsetof (EFI_FIRMWARE_VOLUME_HEADER, Checksum);
  constexpr size_t kExtHeaderOffset = offsetof (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset);
  constexpr size_t kBlockMap = offsetof (EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  format::put64 (v + kLength, size);
  size_t headerLength = get16 (v + kHeaderLength);
  if (headerLength < format::kVolumeHeaderSize || headerLength > size || headerLength % 2 != 0) {
    headerLength = format::kVolumeHeaderSize;
    format::put16 (v + kHeaderLength, (uint16_t)headerLength);
  }
  // The block map: kept when it covers the volume and ends inside the header, else one block.
  uint64_t mapped = 0;
  bool terminated = false;
  for (size_t entry = kBlockMap; entry + 8 <= headerLength; entry += 8) {
    uint32_t blocks = get32 (v + entry), length = get32 (v + entry + 4);
    if (blocks == 0 && length == 0) {
      terminated = true;
      break;
    }
    if (blocks == 0 || length == 0) {
      break;
    }
    mapped += (uint64_t)blocks * length;
  }
  if (!terminated || mapped != size) {
    format::put32 (v + kBlockMap, 1);
    format::put32 (v + kBlockMap + 4, (uint32_t)size);
    std::memset (v + kBlockMap + 8, 0, 8);
  }
  size_t filesStart = headerLength;
  if (size_t ext = get16 (v + kExtHeaderOffset); ext != 0) {
    size_t extSize = ext >= headerLength && ext + 20 <= size ? get32 (v + ext + 16) : 0;
    if (extSize < 20 || extSize > size - ext) {
      format::put16 (v + kExtHeaderOffset, 0);
    } else {
      filesStart = ext + extSize;
    }
  }
  const uint8_t erased = (get32 (v + kAttributes) & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  for (size_t at = format::align (filesStart, 8); at < size;) {
    uint8_t *h = v + at;
    size_t left = size - at;
    bool blank = true;
    for (size_t i = 0; i < format::kFileHeaderSize && i < left; i++) {
      blank = blank && h[i] == erased;
    }
    bool large = left >= format::kFileHeaderSize && (h[format::kFileAttributesOffset] & format::kFileAttribLargeFile) != 0;
    size_t headerSize = large ? format::kLargeFileHeaderSize : format::kFileHeaderSize;
    if (blank || left < headerSize) {
      std::memset (h, erased, left);  // the free space, to the end
      break;
    }
    uint64_t length = large ? get64 (h + format::kFileHeaderSize) : get24 (h + format::kFileSizeOffset);
    if (length < headerSize || length > left) {
      length = left;
      if (large) {
        format::put64 (h + format::kFileHeaderSize, length);
      } else if (length <= format::kMaxSize24) {
        put24 (h + format::kFileSizeOffset, (uint32_t)length);
      } else {
        break;
      }
    }
    if (format::holdsSections (h[format::kFileTypeOffset])) {
      repairSections (h + headerSize, (size_t)length - headerSize);
    }
    h[format::kFileDataChecksumOffset] = (h[format::kFileAttributesOffset] & FFS_ATTRIB_CHECKSUM) != 0
                                             ? format::dataChecksum ({ h + headerSize, (size_t)length - headerSize })
                                             : FFS_FIXED_CHECKSUM;
    h[format::kFileHeaderChecksumOffset] = format::fileHeaderChecksum ({ h, headerSize });
    at = format::align (at + (size_t)length, 8);
  }
  format::put16 (v + kChecksum, format::volumeHeaderChecksum ({ v, headerLength }));
}

size_t
mutate (uint8_t *data, size_t size, size_t maxSize, unsigned seed, void (*repair) (uint8_t *, size_t))
{
  static const bool plain = std::getenv ("TARVELO_FUZZ_PLAIN_MUTATOR") != nullptr;
  if (LLVMFuzzerMutate == nullptr) {
    return size;
  }
  size = LLVMFuzzerMutate (data, size, maxSize);
  if (!plain && seed % 8 != 0) {
    repair (data, size);
  }
  return size;
}

}  // namespace fuzz
