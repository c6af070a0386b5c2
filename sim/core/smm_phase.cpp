// SMM phases and callouts: during an SMI and after the SMM lock, SMM code may enter only services of
// the SMM environment. The check sits where every service is entered (ServiceCalls::begin), so the way
// the caller came by the pointer does not matter.
#include "sim/core/smm_phase.h"

#include "sim/core/call_log.h"
#include "sim/core/guard.h"
#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/text.h"
#include "sim/core/call_record.h"

namespace sim {

std::string
SmmCallout::text () const
{
  std::string t = target;
  if (std::optional<Service> id = findService (target)) {
    t += std::string (" (") + environmentName (serviceInfo (*id).environment ()) + ")";
  }
  return t + " entered " + (phase.rfind ("SMI", 0) == 0 ? "during " : "") + phase + " from " + caller;
}

void
SmmPhase::lock ()
{
  platform_.log ().note ("SMM lock");
  locked_ = true;
}

bool
SmmPhase::inSmi () const
{
  return !platform_.smmCpus ().smisUnderWay ().empty ();
}

std::string
SmmPhase::name () const
{
  if (inSmi ()) {
    return formatText ("SMI 0x%llX", (unsigned long long)platform_.smmCpus ().smisUnderWay ().back ());
  }
  return locked_ ? "after the SMM lock" : "";
}

bool
SmmPhase::recordCallout (std::string target, uint64_t returnAddress)
{
  std::string phase = name ();
  if (phase.empty ()) {
    return false;
  }
  // A routine the emulated engine called sees the engine as its caller.
  returnAddress = platform_.guard ().imageReturnAddress (returnAddress);
  SmmCallout c;
  c.target = std::move (target);
  c.phase = std::move (phase);
  c.returnAddress = returnAddress;
  c.caller = platform_.image ().callerOf (returnAddress);
  if (c.caller.empty ()) {
    c.caller = formatText ("0x%llx", (unsigned long long)returnAddress);
  }
  platform_.log ().recordFault (FaultKind::SmmCallout, c.text ());
  callouts_.push_back (std::move (c));
  return true;
}

}  // namespace sim
