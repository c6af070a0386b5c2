#include "format/pe.h"

#include "format/text.h"

namespace format {
namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kRelBasedAbsolute = 0;
constexpr uint16_t kRelBasedDir64 = 10;
constexpr size_t kSectionHeaderBytes = 40;

bool
isPowerOfTwo (uint32_t v)
{
  return v != 0 && (v & (v - 1)) == 0;
}

uint64_t
roundUp (uint64_t v, uint64_t a)
{
  return (v + a - 1) / a * a;
}

// The refusal's words, started; the caller appends and returns false.
TextSink
refuse (PeRefusal *refusal)
{
  return TextSink (refusal->words, sizeof refusal->words);
}

}  // namespace

bool
checkPe (Bytes file, const PePolicy &policy, PeHeaders *headers, PeRefusal *refusal)
{
  PeHeaders h;
  const uint8_t *f = file.data;
  if (!file.has (0, 0x40)) {
    refuse (refusal).put ("file of ").decimal (file.size).put (" bytes is too short for a DOS header");
    return false;
  }
  if (get16 (f) != 0x5A4D) {
    refuse (refusal).put ("missing DOS signature \"MZ\"");
    return false;
  }
  uint64_t pe = get32 (f + 0x3C);
  if (!file.has (pe, 24)) {
    refuse (refusal).put ("PE header offset 0x").hex (pe, 1, true).put (" lies outside the file");
    return false;
  }
  if (get32 (f + pe) != 0x00004550) {
    refuse (refusal).put ("missing PE signature \"PE\\0\\0\"");
    return false;
  }
  h.machine = get16 (f + pe + 4);
  h.sectionCount = get16 (f + pe + 6);
  uint16_t optSize = get16 (f + pe + 20);
  uint16_t characteristics = get16 (f + pe + 22);
  if (h.machine != kMachineAmd64) {
    refuse (refusal).put ("machine 0x").hex (h.machine, 4, true).put (" is not AMD64 (0x8664)");
    return false;
  }
  if ((characteristics & kFileExecutableImage) == 0) {
    refuse (refusal).put ("file is not marked as an executable image");
    return false;
  }
  uint64_t opt = pe + 24;
  if (optSize < 112 || !file.has (opt, optSize)) {
    refuse (refusal).put ("optional header of 0x").hex (optSize, 1, true).put (" bytes is truncated or too small");
    return false;
  }
  if (get16 (f + opt) != kMagicPe32Plus) {
    refuse (refusal).put ("optional header magic 0x").hex (get16 (f + opt), 1, true).put (" is not PE32+ (0x20b)");
    return false;
  }
  h.entryRva = get32 (f + opt + 16);
  h.preferredBase = get64 (f + opt + 24);
  h.sectionAlignment = get32 (f + opt + 32);
  h.fileAlignment = get32 (f + opt + 36);
  h.sizeOfImage = get32 (f + opt + 56);
  h.sizeOfHeaders = get32 (f + opt + 60);
  h.subsystem = get16 (f + opt + 68);
  h.dllCharacteristics = get16 (f + opt + 70);
  uint32_t dirCount = get32 (f + opt + 108);
  if (h.subsystem != kSubsystemBootServiceDriver) {
    refuse (refusal).put ("subsystem ").decimal (h.subsystem).put (" is not an EFI boot-service driver (11)");
    return false;
  }
  if (dirCount > 16 || 112 + (uint64_t)dirCount * 8 > optSize) {
    refuse (refusal).decimal (dirCount).put (" data directories do not fit the optional header");
    return false;
  }
  if (!isPowerOfTwo (h.sectionAlignment) || h.sectionAlignment < policy.pageSize) {
    refuse (refusal).put ("section alignment 0x").hex (h.sectionAlignment, 1, true).put (" is not a power of two of at least a page");
    return false;
  }
  if (!isPowerOfTwo (h.fileAlignment) || h.fileAlignment > h.sectionAlignment) {
    refuse (refusal).put ("file alignment 0x").hex (h.fileAlignment, 1, true).put (" is invalid");
    return false;
  }
  if (h.sizeOfImage == 0 || h.sizeOfImage > policy.maxImageSize) {
    refuse (refusal).put ("size of image 0x").hex (h.sizeOfImage, 1, true).put (" is out of range");
    return false;
  }
  if (h.sizeOfHeaders == 0 || h.sizeOfHeaders > file.size || h.sizeOfHeaders > h.sizeOfImage) {
    refuse (refusal).put ("size of headers 0x").hex (h.sizeOfHeaders, 1, true).put (" exceeds the file or the image");
    return false;
  }
  auto dir = [&] (uint32_t index, uint32_t *rva, uint32_t *size) {
    *rva = index < dirCount ? get32 (f + opt + 112 + index * 8) : 0;
    *size = index < dirCount ? get32 (f + opt + 112 + index * 8 + 4) : 0;
  };
  uint32_t importRva;
  uint32_t importSize;
  dir (1, &importRva, &importSize);
  if (importRva != 0 || importSize != 0) {
    refuse (refusal).put ("image has an import directory (RVA 0x").hex (importRva, 1, true).put (", size 0x").hex (importSize, 1, true).put ("); a driver may import nothing");
    return false;
  }
  dir (5, &h.relocRva, &h.relocSize);
  if (h.relocSize != 0 && (uint64_t)h.relocRva + h.relocSize > h.sizeOfImage) {
    refuse (refusal).put ("base relocation directory (RVA 0x").hex (h.relocRva, 1, true).put (", size 0x").hex (h.relocSize, 1, true).put (") lies outside the image");
    return false;
  }
  if ((characteristics & kFileRelocsStripped) != 0) {
    refuse (refusal).put ("image has its relocations stripped and cannot be placed in SMRAM");
    return false;
  }

  h.sectionTable = opt + optSize;
  uint64_t tableSize = (uint64_t)h.sectionCount * kSectionHeaderBytes;
  if (h.sectionCount == 0 || h.sectionCount > 96 || !file.has (h.sectionTable, tableSize) || h.sectionTable + tableSize > h.sizeOfHeaders) {
    refuse (refusal).put ("section table of ").decimal (h.sectionCount).put (" entries lies outside the headers");
    return false;
  }
  uint64_t lowest = roundUp (h.sizeOfHeaders, h.sectionAlignment);
  bool entryInCode = false;
  for (uint16_t i = 0; i < h.sectionCount; i++) {
    PeSectionHeader s = peSection (file, h, i);
    uint64_t span = s.span ();
    if (s.virtualAddress % h.sectionAlignment != 0 || s.virtualAddress < lowest) {
      refuse (refusal).put ("section ").decimal (i).put (" starts at RVA 0x").hex (s.virtualAddress, 1, true).put (", unaligned or overlapping what precedes it");
      return false;
    }
    if ((uint64_t)s.virtualAddress + span > h.sizeOfImage) {
      refuse (refusal).put ("section ").decimal (i).put (" (RVA 0x").hex (s.virtualAddress, 1, true).put (", size 0x").hex (span, 1, true).put (") extends past the end of the image");
      return false;
    }
    if (s.rawSize != 0 && !file.has (s.rawOffset, s.rawSize)) {
      refuse (refusal).put ("section ").decimal (i).put (" data (offset 0x").hex (s.rawOffset, 1, true).put (", size 0x").hex (s.rawSize, 1, true).put (") lies outside the file");
      return false;
    }
    if ((s.characteristics & kScnMemWrite) != 0 && (s.characteristics & kScnMemExecute) != 0) {
      refuse (refusal).put ("section ").put (s.name).put (" is both writable and executable");
      return false;
    }
    if ((s.characteristics & kScnMemExecute) != 0 && h.entryRva >= s.virtualAddress && h.entryRva < s.virtualAddress + span) {
      entryInCode = true;
    }
    lowest = roundUp ((uint64_t)s.virtualAddress + (span == 0 ? 1 : span), h.sectionAlignment);
  }
  if (!entryInCode) {
    refuse (refusal).put ("entry point RVA 0x").hex (h.entryRva, 1, true).put (" is not inside an executable section");
    return false;
  }
  *headers = h;
  return true;
}

PeSectionHeader
peSection (Bytes file, const PeHeaders &headers, uint16_t index)
{
  const uint8_t *p = file.data + headers.sectionTable + (size_t)index * kSectionHeaderBytes;
  PeSectionHeader s;
  for (int i = 0; i < 8; i++) {
    s.name[i] = (char)p[i];
  }
  s.virtualSize = get32 (p + 8);
  s.virtualAddress = get32 (p + 12);
  s.rawSize = get32 (p + 16);
  s.rawOffset = get32 (p + 20);
  s.characteristics = get32 (p + 36);
  return s;
}

void
layOutPe (Bytes file, const PeHeaders &headers, uint8_t *image)
{
  for (uint32_t i = 0; i < headers.sizeOfHeaders; i++) {
    image[i] = file.data[i];
  }
  for (uint16_t n = 0; n < headers.sectionCount; n++) {
    PeSectionHeader s = peSection (file, headers, n);
    uint32_t copy = s.virtualSize != 0 && s.virtualSize < s.rawSize ? s.virtualSize : s.rawSize;
    for (uint32_t i = 0; i < copy; i++) {
      image[s.virtualAddress + i] = file.data[s.rawOffset + i];
    }
  }
}

bool
relocatePe (const PeHeaders &headers, uint8_t *image, uint64_t delta, bool apply, uint32_t *applied, PeRefusal *refusal)
{
  uint64_t offset = headers.relocRva;
  uint64_t end = (uint64_t)headers.relocRva + headers.relocSize;
  uint32_t count = 0;
  while (headers.relocSize != 0 && offset < end) {
    if (end - offset < 8) {
      refuse (refusal).put ("truncated base relocation block at RVA 0x").hex (offset, 1, true);
      return false;
    }
    uint32_t pageRva = get32 (image + offset);
    uint32_t blockSize = get32 (image + offset + 4);
    if (blockSize < 8 || blockSize > end - offset || (blockSize & 1) != 0) {
      refuse (refusal).put ("bad base relocation block size 0x").hex (blockSize, 1, true).put (" at RVA 0x").hex (offset, 1, true);
      return false;
    }
    for (uint64_t e = offset + 8; e + 2 <= offset + blockSize; e += 2) {
      uint16_t entry = get16 (image + e);
      uint16_t type = entry >> 12;
      uint64_t target = (uint64_t)pageRva + (entry & 0xFFF);
      if (type == kRelBasedAbsolute) {
        continue;
      }
      if (type != kRelBasedDir64) {
        refuse (refusal).put ("base relocation type ").decimal (type).put (" at RVA 0x").hex (target, 1, true).put (" is not supported (only ABSOLUTE and DIR64)");
        return false;
      }
      if (target + 8 > headers.sizeOfImage) {
        refuse (refusal).put ("base relocation at RVA 0x").hex (target, 1, true).put (" lies outside the image (size 0x").hex (headers.sizeOfImage, 1, true).put (")");
        return false;
      }
      if (apply) {
        put64 (image + target, get64 (image + target) + delta);
      }
      count++;
    }
    offset += blockSize;
  }
  if (applied != nullptr) {
    *applied = count;
  }
  return true;
}

bool
peSignature (Bytes file, PeSignature *signature)
{
  *signature = {};
  const uint8_t *f = file.data;
  if (!file.has (0, 0x40) || f[0] != 'M' || f[1] != 'Z') {
    return false;
  }
  uint64_t pe = get32 (f + 0x3C);
  if (!file.has (pe, 24) || get32 (f + pe) != 0x00004550) {
    return false;
  }
  uint64_t opt = pe + 24;
  uint16_t optSize = get16 (f + pe + 20);
  if (optSize < 112 || !file.has (opt, optSize) || get16 (f + opt) != kMagicPe32Plus) {
    return false;
  }
  signature->checksumOffset = (size_t)opt + 64;
  constexpr uint32_t kSecurityDirectory = 4;
  uint32_t dirCount = get32 (f + opt + 108);
  if (dirCount <= kSecurityDirectory || 112 + (kSecurityDirectory + 1) * 8 > optSize) {
    return true;
  }
  size_t entry = (size_t)opt + 112 + kSecurityDirectory * 8;
  uint32_t offset = get32 (f + entry), size = get32 (f + entry + 4);
  if (size != 0 && !file.has (offset, size)) {
    return false;
  }
  signature->securityEntryOffset = entry;
  signature->certificatesOffset = offset;
  signature->certificatesSize = size;
  return true;
}

}  // namespace format
