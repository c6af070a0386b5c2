// Guarded execution of image code: crash and hang containment, and the bounds every service call checks.
//
// A guarded run arms sigsetjmp; while the outermost run lasts, handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGTRAP and SIGFPE (on an alternate stack) and a CPU-time timer (SIGPROF) are installed; they are
// restored afterwards so sanitizers and test frameworks keep theirs. A signal in image code, a step
// bound exceeded in a service, or the timer jumps back to the innermost guard. Timer expiry inside
// simulator code only marks the timeout; the service leaves at its end, where no C++ object is alive.
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>

#include "sim/core/guard.h"

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

enum JumpCode : int { kCrash = 1,
                      kStepBound = 2,
                      kTimeout = 3 };

struct GuardFrame {
  sigjmp_buf env;
  GuardFrame *outer;
};

constexpr int kSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGPROF };
constexpr size_t kAltStackSize = 256 * 1024;

}  // namespace

// The state of the guard, kept with the platform; the signal handler reaches it through
// Platform::currentOrNull().
struct Guard::State {
  GuardFrame *innermost = nullptr;
  volatile sig_atomic_t simDepth = 0;  // > 0 while simulator code runs inside a guard
  volatile sig_atomic_t timeoutPending = 0;
  uint64_t steps = 0;
  int signal = 0;
  uint64_t faultAddress = 0;
  uint64_t pc = 0;
  std::string what;  // an engine's description of the fault, instead of the signal's name
  struct sigaction saved[std::size (kSignals)] = {};
  stack_t savedStack{};
  void *altStack = nullptr;

  ~State ()
  {
    if (altStack != nullptr) {
      munmap (altStack, kAltStackSize);
    }
  }
};

struct GuardAccess {
  static Guard::State *state ()
  {
    Platform *p = Platform::currentOrNull ();
    return p == nullptr ? nullptr : p->guard ().state_.get ();
  }
};

namespace {

void
onSignal (int sig, siginfo_t *info, void *context)
{
  Guard::State *g = GuardAccess::state ();
  if (g == nullptr || g->innermost == nullptr) {
    signal (sig, SIG_DFL);
    raise (sig);
    return;
  }
  if (sig == SIGPROF) {
    g->timeoutPending = 1;
    if (g->simDepth > 0) {
      return;  // the running service leaves at its end
    }
    siglongjmp (g->innermost->env, kTimeout);
  }
  g->signal = sig;
  g->faultAddress = (uint64_t)(uintptr_t)info->si_addr;
  g->pc = (uint64_t)((ucontext_t *)context)->uc_mcontext.gregs[REG_RIP];
  siglongjmp (g->innermost->env, kCrash);
}

void
installHandlers (Guard::State &g, unsigned cpuTimeLimitMs)
{
  if (g.altStack == nullptr) {
    g.altStack = mmap (nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  stack_t alt{};
  alt.ss_sp = g.altStack;
  alt.ss_size = kAltStackSize;
  sigaltstack (&alt, &g.savedStack);
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset (&action.sa_mask);
  for (size_t i = 0; i < std::size (kSignals); i++) {
    sigaction (kSignals[i], &action, &g.saved[i]);
  }
  itimerval timer{};
  timer.it_value.tv_sec = cpuTimeLimitMs / 1000;
  timer.it_value.tv_usec = (cpuTimeLimitMs % 1000) * 1000;
  setitimer (ITIMER_PROF, &timer, nullptr);
}

void
removeHandlers (Guard::State &g)
{
  itimerval off{};
  setitimer (ITIMER_PROF, &off, nullptr);
  for (size_t i = 0; i < std::size (kSignals); i++) {
    struct sigaction restore = g.saved[i];
    // A timer signal already under way must not kill the process once our handler is gone.
    if (kSignals[i] == SIGPROF && !(restore.sa_flags & SA_SIGINFO) && restore.sa_handler == SIG_DFL) {
      restore.sa_handler = SIG_IGN;
    }
    sigaction (kSignals[i], &restore, nullptr);
  }
  // A disabled saved stack must be restored as disabled; the kernel refuses a stack_t with SS_ONSTACK.
  stack_t restore = g.savedStack;
  restore.ss_flags &= ~SS_ONSTACK;
  sigaltstack (&restore, nullptr);
}

const char *
signalName (int sig)
{
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

}  // namespace

Guard::Guard (Platform &platform) : platform_ (platform), state_ (std::make_unique<State> ()) {}

Guard::~Guard () = default;

bool
Guard::running () const
{
  return state_->innermost != nullptr;
}

RunResult
Guard::callImage (uint64_t fn, std::span<const uint64_t> args)
{
  return run ([this, fn, args] { return engine_->call (fn, args); });
}

RunResult
Guard::run (const std::function<uint64_t ()> &fn)
{
  State &g = *state_;
  const PlatformOptions &options = platform_.options ();
  Image &image = platform_.image ();
  GuardFrame frame;
  frame.outer = g.innermost;
  const bool outermost = frame.outer == nullptr;
  const sig_atomic_t savedDepth = g.simDepth;
  if (outermost) {
    g.steps = 0;
    g.timeoutPending = 0;
    installHandlers (g, options.cpuTimeLimitMs);
  }
  g.innermost = &frame;
  RunResult result;
  int code = sigsetjmp (frame.env, 1);
  auto leave = [&] {
    g.innermost = frame.outer;
    g.simDepth = savedDepth;
    if (outermost) {
      removeHandlers (g);
    }
  };
  if (code == 0) {
    g.simDepth = 0;
    try {
      result.value = fn ();
    } catch (...) {
      leave ();  // a simulator exception thrown before any image frame: the guard must not stay armed
      throw;
    }
    result.outcome = RunResult::Outcome::Returned;
  }
  leave ();
  if (code == kCrash) {
    result.outcome = RunResult::Outcome::Crashed;
    result.signal = g.signal;
    result.faultAddress = g.faultAddress;
    result.pc = g.pc;
    const std::string what = g.what.empty () ? signalName (g.signal) : g.what;
    g.what.clear ();
    char text[240];
    if (image.contains (g.pc)) {
      std::snprintf (text, sizeof text, "crashed at address 0x%llx (image+0x%llx): %s, fault address 0x%llx",
                     (unsigned long long)g.pc, (unsigned long long)(g.pc - image.base ()), what.c_str (),
                     (unsigned long long)g.faultAddress);
    } else {
      std::snprintf (text, sizeof text, "crashed at address 0x%llx: %s, fault address 0x%llx", (unsigned long long)g.pc,
                     what.c_str (), (unsigned long long)g.faultAddress);
    }
    result.message = text;
    platform_.log ().recordFault (FaultKind::ImageCrash, result.message).faultAddress = g.faultAddress;
  } else if (code == kStepBound) {
    result.outcome = RunResult::Outcome::StepBound;
    result.message = "hang: step bound exceeded (" + std::to_string (options.stepBound) + " service calls)";
  } else if (code == kTimeout) {
    result.outcome = RunResult::Outcome::Timeout;
    result.message = "hang: CPU time limit of " + std::to_string (options.cpuTimeLimitMs) + " ms exceeded";
    platform_.log ().recordFault (FaultKind::Timeout, result.message);
  }
  return result;
}

void
Guard::leaveImageRun (RunResult::Outcome outcome, int signal, uint64_t pc, uint64_t faultAddress, std::string what)
{
  State &g = *state_;
  if (g.innermost == nullptr) {
    std::fprintf (stderr, "sim: image run ended outside a guard: %s\n", what.c_str ());
    std::abort ();
  }
  if (outcome == RunResult::Outcome::Timeout) {
    siglongjmp (g.innermost->env, kTimeout);
  }
  g.signal = signal;
  g.pc = pc;
  g.faultAddress = faultAddress;
  g.what = std::move (what);
  siglongjmp (g.innermost->env, kCrash);
}

void
Guard::callFromService (const char *what, const void *fn, std::initializer_list<uint64_t> args)
{
  RunResult r = callImage ((uint64_t)(uintptr_t)fn, std::span<const uint64_t> (args.begin (), args.size ()));
  if (!r.returned ()) {
    platform_.log ().recordFault (FaultKind::NotificationFailure, std::string (what) + ": " + r.message);
  }
}

// ---- the bounds of a service call ----

uint64_t
Guard::imageReturnAddress (uint64_t returnAddress) const
{
  // A thunk called by an emulated image sees the engine as its caller: the engine said where the
  // image's call returns to.
  if (nativeCallReturn_ != 0 && !platform_.image ().contains (returnAddress)) {
    return nativeCallReturn_;
  }
  return returnAddress;
}

uint64_t
Guard::takeImageReturnAddress (uint64_t returnAddress)
{
  returnAddress = imageReturnAddress (returnAddress);
  nativeCallReturn_ = 0;
  return returnAddress;
}

void
Guard::checkBounds (Service id)
{
  State &g = *state_;
  // Leave only from a service the image called directly: simulator frames above it would be skipped.
  if (g.innermost != nullptr && g.simDepth == 0) {
    if (g.timeoutPending) {
      siglongjmp (g.innermost->env, kTimeout);
    }
    if (++g.steps > platform_.options ().stepBound) {
      platform_.log ().recordFault (FaultKind::StepBound, "hang: step bound exceeded at " + std::string (serviceName (id)));
      siglongjmp (g.innermost->env, kStepBound);
    }
  }
}

bool
Guard::imageRunning () const
{
  return state_->simDepth == 0;
}

void
Guard::enterSimulator ()
{
  state_->simDepth = state_->simDepth + 1;
}

void
Guard::leaveSimulator ()
{
  state_->simDepth = state_->simDepth - 1;
}

void
Guard::leaveOnPendingTimeout ()
{
  State &g = *state_;
  if (g.innermost != nullptr && g.timeoutPending && g.simDepth == 0) {
    siglongjmp (g.innermost->env, kTimeout);
  }
}

}  // namespace sim
