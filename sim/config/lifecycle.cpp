#include "sim/config/lifecycle.h"

#include "Guids.h"

namespace sim {

size_t
signalExitBootServices (Platform &platform)
{
  platform.note ("ExitBootServices");
  return platform.signalEventGroup (gEfiEventExitBootServicesGuid);
}

size_t
signalVirtualAddressChange (Platform &platform)
{
  platform.note ("SetVirtualAddressMap");
  return platform.signalEventGroup (gEfiEventVirtualAddressChangeGuid);
}

}  // namespace sim
