// SMM callout detection. After the boot phase, code running in SMM must not call anything outside
// SMRAM: not the boot services (gone after ExitBootServices), not the runtime services, not any
// protocol interface that lives outside SMRAM. CalloutTraps tears the boot phase down as the platform
// would (ExitBootServices, then the virtual address change), then replaces every entry of the boot and
// runtime services tables, and every function member of every interface in the boot-services protocol
// database, with a trap that records a callout and answers EFI_UNSUPPORTED. The destructor puts every
// entry back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/platform.h"

namespace sim {

class CalloutTraps {
 public:
  explicit CalloutTraps (Platform &platform);
  ~CalloutTraps ();
  CalloutTraps (const CalloutTraps &) = delete;
  CalloutTraps &operator= (const CalloutTraps &) = delete;

  // The callouts since the traps were armed (or since clear()), one line each: "gBS->LocateProtocol",
  // "gEfiLegacyBiosProtocolGuid interface slot 1".
  const std::vector<std::string> &callouts () const { return callouts_; }
  void clear () { callouts_.clear (); }
  // How many entries are trapped, and their names.
  size_t trapped () const { return slots_.size (); }
  std::vector<std::string> trappedNames () const;

  // Used by the trap thunks.
  void record (size_t slot);

 private:
  struct Slot {
    void **where;
    void *original;
    std::string name;
  };
  void trapSlot (void **where, std::string name);

  Platform &platform_;
  std::vector<Slot> slots_;
  std::vector<std::string> callouts_;
};

}  // namespace sim
