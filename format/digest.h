// A short name for a run of bytes, for logs that two machines write of the same data (the q35 call
// log and the simulator's call records): FNV-1a over 32 bits. It tells equal data from different
// data, it does not guard against tampering. Header only, freestanding.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace format {

constexpr uint32_t
fnv1a32 (const uint8_t *data, size_t size)
{
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < size; i++) {
    hash = (hash ^ data[i]) * 0x01000193u;
  }
  return hash;
}

}  // namespace format
