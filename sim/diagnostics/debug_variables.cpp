/*
 * Builds the byte images of the two debug level variables and writes them to a variable store. The
 * DebugMessageConfig builders just return a buffer, which takes effect once it is handed to
 * setDebugMessageConfig.
 */
#include "sim/diagnostics/debug_variables.h"

#include <cstring>
#include <stdexcept>

#include "Guids.h"

namespace sim {

std::vector<uint8_t>
debugMessageConfigPreset (uint8_t selector)
{
  std::vector<uint8_t> config (kDebugMessageConfigSize, 0);
  config[0] = selector;
  return config;
}

std::vector<uint8_t>
debugMessageConfigSwitches (std::initializer_list<unsigned> switchOffsets)
{
  std::vector<uint8_t> config (kDebugMessageConfigSize, 0);
  config[4] = 1;
  for (unsigned offset : switchOffsets) {
    // Keeps a switch from landing on the selector or on mode byte 4.
    if (offset < 5 || offset > 21) {
      throw std::out_of_range ("DebugMessageConfig switches lie at offsets 5 to 21");
    }
    config[offset] = 1;
  }
  return config;
}

void
setDebugMessageConfig (VariableStore &store, std::vector<uint8_t> config)
{
  store.set (u"DebugMessageConfig", gDebugMessageConfigGuid, std::move (config));
}

void
setEfiDebug (VariableStore &store, uint64_t value)
{
  std::vector<uint8_t> data (8);
  // Copied in host byte order: on x64, 0x80000002 is stored as 02 00 00 80 00 00 00 00.
  std::memcpy (data.data (), &value, 8);
  store.set (u"EFIDebug", gEfiDebugVariableGuid, std::move (data));
}

}  // namespace sim
