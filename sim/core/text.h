// printf-style formatting into a std::string, for the simulator's messages: the format layer's.
#pragma once
#include <string>
#include <string_view>

#include "format/host/strings.h"

namespace sim {

using ::format::editDistance;
using ::format::formatText;

}  // namespace sim
