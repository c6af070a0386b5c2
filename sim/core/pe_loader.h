// PE32+ loader for EFI boot-service driver images: validates the file, maps it at a given address,
// applies DIR64 base relocations, sets section protections (never write+execute) and finds the entry.
// A malformed image is refused with a message; nothing in here trusts a field of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/pe.h"

namespace sim {

// The headers and the sections as the format layer reads them.
using PeSection = format::PeSectionHeader;
struct PeInfo : format::PeHeaders {
  std::vector<PeSection> sections;
};

// Result of a parse or load: a value, or the reason the image was refused.
template <class T>
struct PeResult {
  std::optional<T> value;
  std::string error;
  explicit operator bool () const { return value.has_value (); }
  const T &operator* () const { return *value; }
  const T *operator->() const { return &*value; }
  static PeResult fail (std::string message)
  {
    PeResult r;
    r.error = std::move (message);
    return r;
  }
};

struct LoadedPe {
  PeInfo info;
  uint8_t *base = nullptr;          // where the image was mapped
  uint64_t size = 0;                // SizeOfImage rounded up to pages
  uint64_t entry = 0;               // absolute entry address
  uint32_t relocationsApplied = 0;  // DIR64 entries patched
};

// Checks headers, machine AMD64, PE32+ magic, subsystem 11 (EFI boot-service driver), sections inside
// the file and the image, no import directory, and every base relocation (types ABSOLUTE and DIR64
// only, each patch inside the image).
PeResult<PeInfo> parsePe (std::span<const uint8_t> file);

// Parses, then maps the image at dest (page aligned, capacity bytes, writable): copies headers and
// sections, zero-fills the rest, relocates from the preferred base to dest and mprotects the pages
// (headers read-only, sections by their characteristics). dest keeps its mapping on failure.
// beforeProtect, when given, sees the relocated image while all of it is still writable (the platform
// places its trampolines over the constructor tables there).
PeResult<LoadedPe> loadPe (std::span<const uint8_t> file, uint8_t *dest, uint64_t capacity,
                           const std::function<void (uint8_t *base, const PeInfo &info)> &beforeProtect = {});

}  // namespace sim
