// printf-style formatting into a std::string, for the simulator's messages.
#pragma once
#include <string>

namespace sim {

std::string format (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));

}  // namespace sim
