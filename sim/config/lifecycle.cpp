/*
 * Each phase change is noted in the log before its event group is signalled, so the note precedes
 * anything the notify functions log.
 */
#include "sim/config/lifecycle.h"
#include "sim/core/call_log.h"
#include "sim/core/events.h"

#include "Guids.h"

namespace sim {

size_t
signalExitBootServices (Platform &platform)
{
  platform.log ().note ("ExitBootServices");
  return platform.events ().signalGroup (gEfiEventExitBootServicesGuid);
}

size_t
signalVirtualAddressChange (Platform &platform)
{
  platform.log ().note ("SetVirtualAddressMap");
  return platform.events ().signalGroup (gEfiEventVirtualAddressChangeGuid);
}

}  // namespace sim
