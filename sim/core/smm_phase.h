// SMM phases and callouts: during an SMI and after the SMM lock (SMM ReadyToLock on a platform), SMM
// code may enter only services of the SMM environment. Every service checks that as it is entered, so
// a pointer cached at boot is judged like a table slot. Reached as platform.smmPhase ().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Platform;

// One call SMM code made, during an SMI or after the SMM lock, into something outside the SMM
// environment: a boot, runtime or legacy service (however the caller came by the pointer), a callout
// trap, or host code that is no service at all.
struct SmmCallout {
  std::string target;          // "gBS->LocateProtocol", "unknown target 0x7f...", a trap's slot name
  std::string phase;           // "SMI 0xC1", "after the SMM lock"
  uint64_t returnAddress = 0;  // where the call returns to
  std::string caller;          // "HookSwSmiHandler+0x32", or the return address in hex
  std::string text () const;   // "gBS->LocateProtocol (boot) entered during SMI 0xC1 from HookSwSmiHandler+0x32"
};

class SmmPhase {
 public:
  explicit SmmPhase (Platform &platform) : platform_ (platform) {}
  SmmPhase (const SmmPhase &) = delete;
  SmmPhase &operator= (const SmmPhase &) = delete;

  // Takes the SMM lock: from here on, as during an SMI, SMM code may enter only SMM services.
  void lock ();
  bool locked () const { return locked_; }
  bool inSmi () const;
  // "SMI 0xC1", "after the SMM lock", or "" while neither holds.
  std::string name () const;
  // Records a callout (and an SmmCallout fault) when SMM code runs now; returns whether it did.
  bool recordCallout (std::string target, uint64_t returnAddress);
  const std::vector<SmmCallout> &callouts () const { return callouts_; }

 private:
  Platform &platform_;
  bool locked_ = false;
  std::vector<SmmCallout> callouts_;
};

}  // namespace sim
