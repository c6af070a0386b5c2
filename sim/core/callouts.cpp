// SMM phases and callouts: during an SMI and after the SMM lock, SMM code may enter only services of
// the SMM environment. The check sits where every service is entered (beginService), so the way the
// caller came by the pointer does not matter.
#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/text.h"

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
Platform::lockSmm ()
{
  log_->note ("SMM lock");
  smmLocked_ = true;
}

bool
Platform::inSmi () const
{
  return !smmCpus_->smisUnderWay ().empty ();
}

std::string
Platform::smmPhase () const
{
  if (inSmi ()) {
    return format ("SMI 0x%llX", (unsigned long long)smmCpus_->smisUnderWay ().back ());
  }
  return smmLocked_ ? "after the SMM lock" : "";
}

bool
Platform::recordCallout (std::string target, uint64_t returnAddress)
{
  std::string phase = smmPhase ();
  if (phase.empty ()) {
    return false;
  }
  // A routine the emulated engine called sees the engine as its caller: the engine said where the
  // image's call returns to.
  if (nativeCallReturn_ != 0 && !image_->contains (returnAddress)) {
    returnAddress = nativeCallReturn_;
  }
  SmmCallout c;
  c.target = std::move (target);
  c.phase = std::move (phase);
  c.returnAddress = returnAddress;
  c.caller = image_->callerOf (returnAddress);
  if (c.caller.empty ()) {
    c.caller = format ("0x%llx", (unsigned long long)returnAddress);
  }
  log_->recordFault (FaultKind::SmmCallout, c.text ());
  callouts_.push_back (std::move (c));
  return true;
}

std::optional<Service>
Platform::serviceEnteredAt (uint64_t seq, uint64_t returnAddress) const
{
  const std::vector<CallRecord> &records = log_->calls ();
  for (auto it = records.rbegin (); it != records.rend () && it->seq >= seq; ++it) {
    if (it->seq == seq && !it->isNote () && it->returnAddress == returnAddress) {
      return it->service;
    }
  }
  return std::nullopt;
}

}  // namespace sim
