#include "sim/config/lifecycle.h"
#include "sim/core/events.h"

#include "Guids.h"

namespace sim {

size_t
signalExitBootServices (Platform &platform)
{
  platform.note ("ExitBootServices");
  return platform.events ().signalGroup (gEfiEventExitBootServicesGuid);
}

size_t
signalVirtualAddressChange (Platform &platform)
{
  platform.note ("SetVirtualAddressMap");
  return platform.events ().signalGroup (gEfiEventVirtualAddressChangeGuid);
}

}  // namespace sim
