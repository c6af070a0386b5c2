// The image's own constructor and destructor tables, read from Tarvelo.efi as the file holds them
// (entries at the preferred base, named through Tarvelo.map): what the simulator's report must match.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "sim/core/image_map.h"
#include "sim/core/pe_loader.h"
#include "sim/core/platform.h"
#include "sim/core/image.h"

namespace simtest {

inline std::vector<std::string>
imageTable (const char *table, const char *count)
{
  std::vector<std::string> names;
  std::string error;
  std::optional<sim::ImageMap> map = sim::ImageMap::read (sim::mapPathFor (sim::defaultImagePath ()), &error);
  std::vector<uint8_t> file = sim::readFile (sim::defaultImagePath ());
  sim::PeResult<sim::PeInfo> pe = sim::parsePe (file);
  if (!map || !pe) {
    return names;
  }
  // The file offset of an RVA, through the section that holds it.
  auto at = [&] (uint64_t rva) -> const uint8_t * {
    for (const sim::PeSection &s : pe->sections) {
      if (rva >= s.virtualAddress && rva - s.virtualAddress + 8 <= s.rawSize) {
        return file.data () + s.rawOffset + (rva - s.virtualAddress);
      }
    }
    return nullptr;
  };
  const sim::ImageSymbol *t = map->find (table);
  const sim::ImageSymbol *n = map->find (count);
  if (t == nullptr || n == nullptr || at (n->rva) == nullptr) {
    return names;
  }
  uint64_t entries = 0;
  std::memcpy (&entries, at (n->rva), 8);
  for (uint64_t i = 0; i < entries && at (t->rva + i * 8) != nullptr; i++) {
    uint64_t va = 0;
    std::memcpy (&va, at (t->rva + i * 8), 8);
    const sim::ImageSymbol *f = map->functionAt (va - map->preferredBase ());
    names.push_back (f != nullptr ? f->name : "?");
  }
  return names;
}

inline std::vector<std::string>
imageConstructors ()
{
  return imageTable ("gLibraryConstructors", "gLibraryConstructorCount");
}
inline std::vector<std::string>
imageDestructors ()
{
  return imageTable ("gLibraryDestructors", "gLibraryDestructorCount");
}

}  // namespace simtest
