// Guarded execution of image code: crash and hang containment (signals, a step bound on service calls,
// a CPU-time limit) around the engine that runs the image's code. Reached as platform.guard ().
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "sim/core/image_engine.h"
#include "sim/core/run_result.h"
#include "sim/core/services.h"

namespace sim {

class Platform;

class Guard {
 public:
  explicit Guard (Platform &platform);
  ~Guard ();
  Guard (const Guard &) = delete;
  Guard &operator= (const Guard &) = delete;

  // Runs fn with signal, step-bound and CPU-time guards. Nested guarded runs (e.g. a notify function
  // called from a service the image called) land in the innermost guard. fn must not keep C++ objects
  // with destructors alive across image code: a crash leaves their frames by a non-local jump.
  RunResult run (const std::function<uint64_t ()> &fn);
  // Calls image code at fn with up to 8 integer/pointer arguments through the image engine, guarded.
  template <class... A>
  RunResult call (const void *fn, A... args)
  {
    static_assert (sizeof...(A) <= ImageEngine::kMaxArgs, "at most 8 arguments");
    const uint64_t raw[sizeof...(A) + 1] = { (uint64_t)args..., 0 };
    return callImage ((uint64_t)(uintptr_t)fn, std::span<const uint64_t> (raw, sizeof...(A)));
  }
  RunResult callImage (uint64_t fn, std::span<const uint64_t> args);
  // Runs image code from inside a service (notify functions) through the engine, guarded; a crash
  // or a hang becomes a NotificationFailure fault.
  void callFromService (const char *what, const void *fn, std::initializer_list<uint64_t> args);
  bool running () const;

  // The engine that runs image code (the native one unless replaced; see image_engine.h).
  void setEngine (std::unique_ptr<ImageEngine> engine) { engine_ = std::move (engine); }
  ImageEngine &engine () { return *engine_; }
  // For an engine that runs image code off the host CPU: ends the innermost guarded run as a crash
  // (`what` names the fault, e.g. "write to read-only memory") or a timeout, as a signal would.
  [[noreturn]] void leaveImageRun (RunResult::Outcome outcome, int signal, uint64_t pc, uint64_t faultAddress, std::string what);
  // For the same engine: where the image's next call into a service returns to (its thunk, called by
  // the engine, cannot see it).
  void setNativeCallReturn (uint64_t returnAddress) { nativeCallReturn_ = returnAddress; }
  // The address in the image a call returns to: returnAddress, or the engine's when the call came
  // through it.
  uint64_t imageReturnAddress (uint64_t returnAddress) const;
  // The same, at the entry of a service: the engine's address serves that one call.
  uint64_t takeImageReturnAddress (uint64_t returnAddress);

  // -- the bounds of a service call --
  // At the entry of a service the image called directly: leaves the run (a non-local jump) on a
  // pending timeout or when the step bound is exceeded.
  void checkBounds (Service id);
  // Whether the code running now is the image's own (not the simulator's inside a service).
  bool imageRunning () const;
  // Simulator code runs between these: a timer expiry there only marks the timeout.
  void enterSimulator ();
  void leaveSimulator ();
  // At the end of a service: leaves the run on a timeout that expired in simulator code.
  void leaveOnPendingTimeout ();

  struct State;  // guard.cpp (public for its signal handler)

 private:
  Platform &platform_;
  std::unique_ptr<State> state_;
  std::unique_ptr<ImageEngine> engine_;
  uint64_t nativeCallReturn_ = 0;

  friend struct GuardAccess;  // the signal handler (guard.cpp)
};

}  // namespace sim
