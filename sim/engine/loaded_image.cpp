/*
 * Walks the PE headers of an image in memory and turns its image-relative section and entry point
 * values into addresses; base must be that of an image whose headers were already checked.
 */
#include "sim/engine/loaded_image.h"

#include <cstring>

namespace sim {

namespace {

template <class T>
T
readAt (uint64_t address)
{
  T value;
  std::memcpy (&value, (const void *)(uintptr_t)address, sizeof value);
  return value;
}

uint64_t
peHeader (uint64_t base)
{
  return base + readAt<uint32_t> (base + 0x3C);
}

}  // namespace

std::vector<LoadedSection>
loadedSections (uint64_t base)
{
  const uint64_t pe = peHeader (base);
  const uint16_t count = readAt<uint16_t> (pe + 6);
  // The table follows the 4-byte signature, the 20-byte file header and the optional header: 240
  // bytes of optional header put it at pe + 264.
  const uint64_t table = pe + 24 + readAt<uint16_t> (pe + 20);
  std::vector<LoadedSection> sections;
  for (uint16_t i = 0; i < count; i++) {
    const uint64_t s = table + 40u * i;
    // The ninth byte ends a name that fills all eight.
    char name[9] = {};
    std::memcpy (name, (const void *)(uintptr_t)s, 8);
    const uint32_t flags = readAt<uint32_t> (s + 36);
    sections.push_back ({ name, base + readAt<uint32_t> (s + 12), readAt<uint32_t> (s + 8), (flags & 0x20000000) != 0, (flags & 0x80000000) != 0 });
  }
  return sections;
}

uint64_t
loadedEntryPoint (uint64_t base)
{
  return base + readAt<uint32_t> (peHeader (base) + 24 + 16);
}

}  // namespace sim
