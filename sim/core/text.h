// printf-style formatting into a std::string, for the simulator's messages.
#pragma once
#include <string>
#include <string_view>

namespace sim {

std::string format (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
// Edit distance with transpositions (a swapped pair is one typo), to suggest the name a typo meant.
size_t editDistance (std::string_view a, std::string_view b);

}  // namespace sim
