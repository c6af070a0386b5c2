// Builder of the platform's flash device map: the packed "RKVT" table that the driver finds through a PCD.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Base.h"

namespace sim {

// Token space and token number under which the table's address is published.
inline constexpr EFI_GUID kFlashMapTokenSpace = {0xC51F1883, 0xDF00, 0x4F6A, {0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF}};
inline constexpr UINTN kFlashMapAddressToken = 0x30000017;

inline constexpr uint32_t kFlashMapHeaderSize = 28;
inline constexpr uint32_t kFlashMapEntrySize = 52;
inline constexpr uint32_t kFlashMapEntryNotInUse = 0x2;

struct FlashMapEntry {
  EFI_GUID type{};
  EFI_GUID identifier{};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
};

// Everything a test may want to get wrong on purpose is a field here; the defaults give a sound table.
struct FlashMapLayout {
  std::vector<FlashMapEntry> entries;
  uint64_t baseAddress = 0;
  uint32_t entrySize = kFlashMapEntrySize;           // entries are padded with zeros up to this size
  uint32_t entriesOffset = kFlashMapHeaderSize;
  std::optional<uint32_t> length;                    // default: entries offset + entries * entry size
  std::array<uint8_t, 4> signature = {'R', 'K', 'V', 'T'};
  bool checksum = true;                              // false leaves the header sum as it falls
};

// The table's bytes. The checksum is put in byte 16 (a byte no query interprets) so the 28 header bytes sum to 0.
std::vector<uint8_t> buildFlashMap(const FlashMapLayout& layout);

// Sum of the first 28 bytes modulo 256 (0 for a sound header).
uint8_t flashMapHeaderSum(const uint8_t* table);

}  // namespace sim
