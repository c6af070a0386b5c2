// SMM callout detection. After the boot phase, code running in SMM must not call anything outside
// SMRAM: not the boot services (gone after ExitBootServices), not the runtime services, not any
// protocol interface that lives outside SMRAM. CalloutTraps tears the boot phase down as the platform
// would (ExitBootServices, then the virtual address change), then replaces every entry of the boot and
// runtime services tables, and every function member of every interface in the boot-services protocol
// database, with a trap that records a callout and answers EFI_UNSUPPORTED, and takes the SMM lock.
// Copies of entries the image made at boot are not replaced; the service thunks they lead to report
// themselves (SmmPhase::recordCallout), and both kinds are counted here. The destructor puts every
// entry back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/core/smm_phase.h"

namespace sim {

class CalloutTraps {
 public:
  explicit CalloutTraps (Platform &platform);
  ~CalloutTraps ();
  CalloutTraps (const CalloutTraps &) = delete;
  CalloutTraps &operator= (const CalloutTraps &) = delete;

  // The callouts since the traps were armed (or since clear()), one target each: "gBS->LocateProtocol",
  // "gEfiLegacyBiosProtocolGuid interface slot 1", whether through a trapped slot or a copy.
  std::vector<std::string> callouts () const;
  void clear () { seen_ = platform_.smmPhase ().callouts ().size (); }
  // How many entries are trapped, and their names.
  size_t trapped () const { return slots_.size (); }
  std::vector<std::string> trappedNames () const;

  // Used by the trap thunks.
  void record (size_t slot, uint64_t returnAddress);

 private:
  struct Slot {
    void **where;
    void *original;
    std::string name;
  };
  void trapSlot (void **where, std::string name);

  Platform &platform_;
  std::vector<Slot> slots_;
  size_t seen_ = 0;  // the platform's callouts before these
};

}  // namespace sim
