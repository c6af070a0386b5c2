// The format layer's words as std::string, printf-style text and whole files, for host code.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Base.h"
#include "format/volume.h"

namespace format {

std::string formatText (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
std::string formatTextV (const char *fmt, va_list args);
std::string guidString (const EFI_GUID &guid);  // the registry format
// "0x1F", or with digits '0x001F' (at least that many digits, upper case).
std::string hex (uint64_t value, int digits = 0);
std::string describe (const VolumeRefusal &refusal);
std::string describe (const SectionRefusal &refusal);

// Edit distance with transpositions (a swapped pair is one typo), to suggest the name a typo meant.
size_t editDistance (std::string_view a, std::string_view b);
// The candidate within two typos of `name`, the closest first; empty when none is.
std::string closestName (std::string_view name, const std::vector<std::string_view> &candidates);

// What an input file may hold at most, by what it is. Every file is read with a bound: a device or a
// pipe may never end (/dev/zero), and a file larger than any of its kind is not one.
struct FileKind {
  std::string_view name;  // "firmware volume", as messages name it
  size_t maxBytes;
};
// The largest SPI flash parts hold 64 MiB: no volume, no file in one and no image loaded from one is larger.
inline constexpr FileKind kVolumeFile{ "firmware volume", 64u << 20 };
inline constexpr FileKind kFfsFile{ "FFS file", 64u << 20 };
inline constexpr FileKind kPeImage{ "PE32+ image", 64u << 20 };
inline constexpr FileKind kLinkerMap{ "linker map", 64u << 20 };
// A settings or scenario file: a few hundred lines, a variable's bytes at most some thousands.
inline constexpr FileKind kTomlFile{ "TOML file", 4u << 20 };

// "64 MiB", "128 KiB", or "0x1F bytes".
std::string sizeText (uint64_t bytes);

// The whole file, at most kind.maxBytes. Returns what was wrong ("" when it was read), e.g. "a
// character device, more than the 64 MiB a firmware volume may hold"; out is emptied then.
std::string readFile (const std::string &path, const FileKind &kind, std::vector<uint8_t> &out);

}  // namespace format
