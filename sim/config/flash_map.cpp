#include "sim/config/flash_map.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

void
put32 (std::vector<uint8_t> &out, size_t at, uint32_t value)
{
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t (value >> (8 * i));
}
void
put64 (std::vector<uint8_t> &out, size_t at, uint64_t value)
{
  for (int i = 0; i < 8; ++i) out[at + i] = uint8_t (value >> (8 * i));
}
void
putGuid (std::vector<uint8_t> &out, size_t at, const EFI_GUID &guid)
{
  put32 (out, at, guid.Data1);
  out[at + 4] = uint8_t (guid.Data2);
  out[at + 5] = uint8_t (guid.Data2 >> 8);
  out[at + 6] = uint8_t (guid.Data3);
  out[at + 7] = uint8_t (guid.Data3 >> 8);
  std::memcpy (&out[at + 8], guid.Data4, 8);
}

}  // namespace

uint8_t
flashMapHeaderSum (const uint8_t *table)
{
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kFlashMapHeaderSize; ++i) sum = uint8_t (sum + table[i]);
  return sum;
}

std::vector<uint8_t>
buildFlashMap (const FlashMapLayout &layout)
{
  const uint64_t stride = std::max<uint64_t> (layout.entrySize, kFlashMapEntrySize);
  const uint64_t natural = uint64_t (layout.entriesOffset) + layout.entries.size () * uint64_t (layout.entrySize);
  const uint32_t length = layout.length.value_or (uint32_t (natural));
  // The bytes cover the header, every entry written and the stated length, whichever reaches furthest,
  // so a table that claims more than it holds still reads as zeros rather than outside the buffer.
  const uint64_t written = uint64_t (layout.entriesOffset) +
                           (layout.entries.empty () ? 0 : (layout.entries.size () - 1) * uint64_t (layout.entrySize) + stride);
  std::vector<uint8_t> out (std::max<uint64_t> ({ kFlashMapHeaderSize, written, length }), 0);

  std::memcpy (out.data (), layout.signature.data (), 4);
  put32 (out, 4, length);
  put32 (out, 8, layout.entriesOffset);
  put32 (out, 12, layout.entrySize);
  put64 (out, 20, layout.baseAddress);

  // Entries are laid down in order at the stated step; with a step below one entry they overlap,
  // which is exactly the malformed table such a step describes.
  for (size_t i = 0; i < layout.entries.size (); ++i) {
    const FlashMapEntry &e = layout.entries[i];
    const size_t at = layout.entriesOffset + i * size_t (layout.entrySize);
    putGuid (out, at, e.type);
    putGuid (out, at + 16, e.identifier);
    put64 (out, at + 32, e.offset);
    put64 (out, at + 40, e.size);
    put32 (out, at + 48, e.attributes);
  }

  if (layout.checksum) out[16] = uint8_t (0x100 - flashMapHeaderSum (out.data ()));
  return out;
}

}  // namespace sim

#include "Guids.h"
#include "format/host/volume_writer.h"
#include "sim/config/pcd.h"
#include "sim/core/memory.h"

namespace sim {

uint8_t *
writeFlashMap (Platform &platform, const FlashMapLayout &layout, void *at)
{
  const std::vector<uint8_t> bytes = buildFlashMap (layout);
  std::memcpy (at, bytes.data (), bytes.size ());
  pcdDatabase (platform).set64 (kFlashMapTokenSpace, kFlashMapAddressToken, reinterpret_cast<uintptr_t> (at));
  return static_cast<uint8_t *> (at);
}

uint8_t *
publishFlashMap (Platform &platform, const FlashMapLayout &layout)
{
  const std::vector<uint8_t> bytes = buildFlashMap (layout);
  void *at = platform.memory ().allocateBoot (bytes.size (), EfiBootServicesData, "sim");
  return writeFlashMap (platform, layout, at);
}

DefaultFlash
publishDefaultFlashMap (Platform &platform, uint16_t volumeHeaderLength)
{
  DefaultFlash flash;
  flash.flash = static_cast<uint8_t *> (platform.memory ().allocateBoot (DefaultFlash::kFlashSize, EfiBootServicesData, "sim"));
  std::memset (flash.flash, 0xFF, DefaultFlash::kFlashSize);
  flash.firstRegion = reinterpret_cast<uintptr_t> (flash.flash);
  flash.volumeRegion = flash.firstRegion + DefaultFlash::kRegionSize;

  // A bare volume header: enough for the reader of HeaderLength (byte 48) and for a human in a dump.
  const auto header = format::bareVolumeHeader (DefaultFlash::kRegionSize, volumeHeaderLength);
  std::memcpy (flash.flash + DefaultFlash::kRegionSize, header.data (), header.size ());

  FlashMapLayout layout;
  layout.baseAddress = flash.firstRegion;
  layout.entries = {
    { gFlashRegionFirstTypeGuid, gZeroGuid, 0, DefaultFlash::kRegionSize, 0 },
    { gFlashRegionVolumeTypeGuid, gZeroGuid, DefaultFlash::kRegionSize, DefaultFlash::kRegionSize, 0 },
  };
  flash.table = publishFlashMap (platform, layout);
  return flash;
}

}  // namespace sim
