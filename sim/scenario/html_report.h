// A run as one self-contained HTML page (tarvelo-sim --report FILE.html): the memory map after
// start-up (SMRAM with the image, the SMM stack, the SMM objects and the pool buffers; the boot-services
// pool; the legacy block with the BIOS and the hook), the boot timeline (constructors, entry,
// destructors, each service call with its caller), each SMI with the handler's scan of the CPUs, and
// with the audit the accesses by phase and region. No scripts, fonts, images or links to anything.
#pragma once

#include <memory>
#include <string>

#include "sim/scenario/runner.h"

namespace sim::scenario {

class HtmlReport {
 public:
  HtmlReport ();
  ~HtmlReport ();
  HtmlReport (const HtmlReport &) = delete;
  HtmlReport &operator= (const HtmlReport &) = delete;

  // Before the run: takes the memory map when start-up ends and records what each save-state read
  // handed the handler.
  void attach (RunOptions &options);
  // After the run, with its platform (and audit) still alive.
  std::string render (const RunReport &report, Runner &runner) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim::scenario
