// Little-endian fields of firmware formats, read and written byte by byte (no alignment assumed),
// and GUID comparison. Header only, freestanding: the q35 SMM core uses it as the host code does.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "Base.h"

namespace format {

// Rounds up to a power of two (files to 8 bytes, sections to 4, volumes to their block size).
constexpr size_t
align (size_t value, size_t to)
{
  return (value + to - 1) & ~(to - 1);
}

constexpr uint16_t
get16 (const uint8_t *p)
{
  return (uint16_t)(p[0] | (p[1] << 8));
}
constexpr uint32_t
get24 (const uint8_t *p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
}
constexpr uint32_t
get32 (const uint8_t *p)
{
  return (uint32_t)get16 (p) | ((uint32_t)get16 (p + 2) << 16);
}
constexpr uint64_t
get64 (const uint8_t *p)
{
  return (uint64_t)get32 (p) | ((uint64_t)get32 (p + 4) << 32);
}

constexpr void
put16 (uint8_t *p, uint16_t v)
{
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
constexpr void
put24 (uint8_t *p, uint32_t v)
{
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
}
constexpr void
put32 (uint8_t *p, uint32_t v)
{
  put16 (p, (uint16_t)v);
  put16 (p + 2, (uint16_t)(v >> 16));
}
constexpr void
put64 (uint8_t *p, uint64_t v)
{
  put32 (p, (uint32_t)v);
  put32 (p + 4, (uint32_t)(v >> 32));
}

constexpr bool
sameGuid (const EFI_GUID &a, const EFI_GUID &b)
{
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
    return false;
  }
  for (int i = 0; i < 8; i++) {
    if (a.Data4[i] != b.Data4[i]) {
      return false;
    }
  }
  return true;
}

// A GUID as stored in a format (the UEFI byte order), copied out of unaligned bytes.
constexpr EFI_GUID
getGuid (const uint8_t *p)
{
  EFI_GUID g{ get32 (p), get16 (p + 4), get16 (p + 6), {} };
  for (int i = 0; i < 8; i++) {
    g.Data4[i] = p[8 + i];
  }
  return g;
}

// Read-only bytes: a pointer and a length, for code that has no std::span.
struct Bytes {
  const uint8_t *data = nullptr;
  size_t size = 0;
  constexpr bool has (size_t offset, size_t length) const { return offset <= size && length <= size - offset; }
  constexpr Bytes sub (size_t offset, size_t length) const { return { data + offset, length }; }
};

}  // namespace format
