// Builder of the platform's flash device map: the packed "RKVT" table that the driver finds through a PCD.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Base.h"

namespace sim {

// Token space and token number under which the table's address is published.
inline constexpr EFI_GUID kFlashMapTokenSpace = { 0xC51F1883, 0xDF00, 0x4F6A, { 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF } };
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
  uint32_t entrySize = kFlashMapEntrySize;  // entries are padded with zeros up to this size
  uint32_t entriesOffset = kFlashMapHeaderSize;
  std::optional<uint32_t> length;  // default: entries offset + entries * entry size
  std::array<uint8_t, 4> signature = { 'R', 'K', 'V', 'T' };
  bool checksum = true;  // false leaves the header sum as it falls
};

// The table's bytes. The checksum is put in byte 16 (a byte no query interprets) so the 28 header bytes sum to 0.
std::vector<uint8_t> buildFlashMap (const FlashMapLayout &layout);

// Sum of the first 28 bytes modulo 256 (0 for a sound header).
uint8_t flashMapHeaderSum (const uint8_t *table);

}  // namespace sim

// ---- Publication on a platform ----
#include "sim/core/platform.h"

namespace sim {

// Writes the table at `at` and publishes that address through the PCD token (the PCD component's
// database). Returns the table's first byte.
uint8_t *writeFlashMap (Platform &platform, const FlashMapLayout &layout, void *at);
// The same in a fresh boot-services buffer (outside SMRAM, owner "sim"); the buffer lives with the platform.
uint8_t *publishFlashMap (Platform &platform, const FlashMapLayout &layout);

// The flash map of the default platform: a 64 KiB flash image in boot-services memory holding the two
// regions the variable library looks up, each 32 KiB: the first region (type D9DDACA2-..., identifier zero)
// at offset 0 and the volume region (type 773C5374-...) at offset 0x8000, which starts with a firmware
// volume header whose HeaderLength is `volumeHeaderLength`.
struct DefaultFlash {
  uint8_t *flash = nullptr;  // the flash image: the table's base address
  uint8_t *table = nullptr;
  uint64_t firstRegion = 0;  // addresses of the two regions
  uint64_t volumeRegion = 0;
  static constexpr uint64_t kFlashSize = 0x10000;
  static constexpr uint64_t kRegionSize = 0x8000;
};
DefaultFlash publishDefaultFlashMap (Platform &platform, uint16_t volumeHeaderLength = 0x48);

}  // namespace sim
