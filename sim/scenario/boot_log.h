// The boot log of a run: the service calls (when tracing, each with the image function that made
// it), the console output, and each constructor and destructor of the image's tables as it returned
// (from the platform's trampoline records; none without the image's map), in the order they happened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/core/platform.h"
#include "sim/scenario/runner.h"

namespace sim::scenario {

class BootLog {
 public:
  BootLog (Platform &platform, RunReport &report, bool trace);
  ~BootLog ();
  // Emits the events of every call up to and including `seq`: console output in order, the service
  // calls when tracing, and (during start-up) each table entry once the calls after it begin.
  void advance (uint64_t seq, const std::string &indent, bool startup);
  // Closes start-up: the table entries that ran after the last call.
  void endStartup ();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::scenario
