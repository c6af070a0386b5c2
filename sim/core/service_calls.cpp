// The bounds of a service call: what every service does before and after its body.
#include "sim/core/service_calls.h"

#include <functional>
#include <string>

#include "sim/core/call_log.h"
#include "sim/core/guard.h"
#include "sim/core/platform.h"
#include "sim/core/smm_phase.h"

namespace sim {

CallFrame
ServiceCalls::begin (Service id, std::initializer_list<Arg> args, uint64_t returnAddress)
{
  Guard &guard = platform_.guard ();
  guard.checkBounds (id);
  returnAddress = guard.takeImageReturnAddress (returnAddress);
  // Called by SMM code itself (not by the simulator inside another service): a service outside the
  // SMM environment is a callout during an SMI and after the lock.
  if (guard.imageRunning () && serviceEnvironment (id) != ServiceEnvironment::Smm) {
    platform_.smmPhase ().recordCallout (serviceName (id), returnAddress);
  }
  CallFrame frame = platform_.log ().begin (id, returnAddress);
  guard.enterSimulator ();
  if (inputHook_) {
    inputHook_ (id, std::span<const Arg> (args.begin (), args.size ()), returnAddress);
  }
  return frame;
}

void
ServiceCalls::end (const CallFrame &frame, std::initializer_list<Arg> args, uint64_t result, ResultKind kind,
                   CallOutputs &&outputs)
{
  platform_.log ().end (frame, args, result, kind, std::move (outputs));
  platform_.guard ().leaveSimulator ();
}

void
ServiceCalls::after (const CallFrame &frame, Service id)
{
  Guard &guard = platform_.guard ();
  if (platform_.log ().anyScheduled ()) {
    for (const std::function<void ()> &fn : platform_.log ().takeDue (frame, id)) {
      guard.enterSimulator ();
      fn ();
      guard.leaveSimulator ();
    }
  }
  guard.leaveOnPendingTimeout ();
}

EFI_STATUS
ServiceCalls::outsideContract (std::string what)
{
  platform_.log ().recordFault (FaultKind::Misuse, std::move (what));
  return EFI_INVALID_PARAMETER;
}

}  // namespace sim
