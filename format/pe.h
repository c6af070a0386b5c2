// PE32+ images of EFI boot-service drivers: the checks every loader makes (the simulator's and the
// q35 SMM core's), laying the image out and applying its DIR64 base relocations. Nothing here trusts
// a field of the file; a refusal is kept as its words. Freestanding: no allocation, no C library.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "format/bytes.h"

namespace format {

inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

// What a loader accepts beyond the format: the smallest section alignment (its page) and the largest image.
struct PePolicy {
  uint32_t pageSize = 0x1000;
  uint32_t maxImageSize = 64u << 20;
};

struct PeRefusal {
  char words[192] = {};
};

struct PeHeaders {
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  uint16_t sectionCount = 0;
  uint64_t preferredBase = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t entryRva = 0;
  uint32_t relocRva = 0;  // base relocation directory
  uint32_t relocSize = 0;
  size_t sectionTable = 0;  // file offset of the section table
};

struct PeSectionHeader {
  char name[9] = {};
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  uint32_t span () const { return virtualSize != 0 ? virtualSize : rawSize; }  // in the image
};

// Checks the headers and the section table: DOS and PE signatures, machine AMD64, an executable
// image, PE32+ magic, subsystem 11, the data directories, alignments, sizes, no import directory,
// relocations not stripped, sections aligned, in order, inside the image and the file, none
// writable and executable, and the entry inside an executable section. The relocations are checked
// by relocatePe on the laid-out image.
bool checkPe (Bytes file, const PePolicy &policy, PeHeaders *headers, PeRefusal *refusal);
// Section `index` (below headers.sectionCount) of a file checkPe accepted.
PeSectionHeader peSection (Bytes file, const PeHeaders &headers, uint16_t index);
// Copies the headers and each section's data into image (SizeOfImage bytes, zeroed by the caller).
void layOutPe (Bytes file, const PeHeaders &headers, uint8_t *image);
// Walks the base relocation blocks of a laid-out image (types ABSOLUTE and DIR64 only, each patch
// inside the image), adding delta to each DIR64 slot when apply is set; the number of DIR64 entries.
bool relocatePe (const PeHeaders &headers, uint8_t *image, uint64_t delta, bool apply, uint32_t *applied, PeRefusal *refusal);

// Where an Authenticode signature lives: the CheckSum field and the Security data directory entry,
// which signing rewrites, and the certificate table that entry names (by file offset, at the end of
// the file). The Authenticode digest is taken over every other byte, so a signed image and the
// image it was signed from give the same one.
struct PeSignature {
  size_t checksumOffset = 0;       // 4 bytes
  size_t securityEntryOffset = 0;  // 8 bytes; 0 when the image has no Security entry
  size_t certificatesOffset = 0;
  size_t certificatesSize = 0;  // 0: no certificate table, the image is not signed
  bool isSigned () const { return certificatesSize != 0; }
};
// False when the file has no PE32+ optional header to read, or its certificate table lies outside it.
bool peSignature (Bytes file, PeSignature *signature);

}  // namespace format
