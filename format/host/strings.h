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

// The whole file; false (and out emptied) when it cannot be read.
bool readFile (const std::string &path, std::vector<uint8_t> &out);

}  // namespace format
