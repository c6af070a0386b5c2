// printf-style formatting into a std::string, for the simulator's messages.
#pragma once
#include <string>
#include <string_view>

#include "format/host/strings.h"

namespace sim {

std::string format (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
using ::format::editDistance;

}  // namespace sim
