// The section table and entry point of an image the loader has placed in memory (its headers were
// checked when it was loaded, so they are read as they are).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct LoadedSection {
  std::string name;    // ".text", ".rdata"...
  uint64_t start = 0;  // address
  uint64_t size = 0;   // VirtualSize
  bool executable = false;
  bool writable = false;
};

std::vector<LoadedSection> loadedSections (uint64_t imageBase);
uint64_t loadedEntryPoint (uint64_t imageBase);

}  // namespace sim
