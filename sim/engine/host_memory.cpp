/*
 * Looks up the mapping around an address by scanning /proc/self/maps afresh on each call; a file
 * that cannot be opened gives the same empty result as an unmapped address.
 */
#include "sim/engine/host_memory.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

std::optional<HostMapping>
hostMappingAt (uint64_t address)
{
  std::FILE *maps = std::fopen ("/proc/self/maps", "r");
  if (maps == nullptr) {
    return std::nullopt;
  }
  std::optional<HostMapping> found;
  char line[512];
  while (std::fgets (line, sizeof line, maps) != nullptr) {
    uint64_t start = 0;
    uint64_t end = 0;
    char perms[8] = {};
    if (std::sscanf (line, "%" SCNx64 "-%" SCNx64 " %7s", &start, &end, perms) != 3) {
      continue;
    }
    // The end is exclusive: with a line for 1000-3000, address 0x3000 is left to a later line.
    if (address >= start && address < end) {
      found = HostMapping{ start, end, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x' };
      break;
    }
  }
  std::fclose (maps);
  return found;
}

}  // namespace sim
