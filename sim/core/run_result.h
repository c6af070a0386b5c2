// How a guarded run of image code ended (sim/core/guard.h runs it).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct RunResult {
  enum class Outcome { Returned,
                       Crashed,
                       StepBound,
                       Timeout };
  Outcome outcome = Outcome::Returned;
  uint64_t value = 0;         // the function's return value (RAX) when Returned
  int signal = 0;             // when Crashed
  uint64_t faultAddress = 0;  // si_addr when Crashed
  uint64_t pc = 0;            // instruction address when Crashed (0 if unknown)
  std::string message;        // "crashed at address 0x...: SIGSEGV ...", "hang: step bound exceeded", ...
  bool returned () const { return outcome == Outcome::Returned; }
};

}  // namespace sim
