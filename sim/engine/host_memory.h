// What the host process has mapped at an address, as the kernel reports it (/proc/self/maps).
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

struct HostMapping {
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last byte
  bool readable = false;
  bool writable = false;
  bool executable = false;
};

// The mapping that holds address, or nothing when the host has no page there.
std::optional<HostMapping> hostMappingAt (uint64_t address);

}  // namespace sim
