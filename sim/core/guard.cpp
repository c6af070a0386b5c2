// Guarded execution of image code, and the service frames every call passes through.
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

#include "sim/core/platform.h"

namespace sim {

namespace {

enum JumpCode : int { kCrash = 1, kStepBound = 2, kTimeout = 3 };

struct GuardFrame {
  sigjmp_buf env;
  GuardFrame *outer;
};

GuardFrame *gInnermost = nullptr;
volatile sig_atomic_t gSimDepth = 0;          // > 0 while simulator code runs inside a guard
volatile sig_atomic_t gTimeoutPending = 0;
uint64_t gSteps = 0;
int gSignal = 0;
uint64_t gFaultAddress = 0;
uint64_t gPc = 0;

constexpr int kSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGPROF };
struct sigaction gSaved[sizeof kSignals / sizeof kSignals[0]];
stack_t gSavedStack;
void *gAltStack = nullptr;
constexpr size_t kAltStackSize = 256 * 1024;

void
onSignal (int sig, siginfo_t *info, void *context)
{
  if (gInnermost == nullptr) {
    signal (sig, SIG_DFL);
    raise (sig);
    return;
  }
  if (sig == SIGPROF) {
    gTimeoutPending = 1;
    if (gSimDepth > 0) {
      return;  // the running service leaves at its end
    }
    siglongjmp (gInnermost->env, kTimeout);
  }
  gSignal = sig;
  gFaultAddress = (uint64_t)(uintptr_t)info->si_addr;
  gPc = (uint64_t)((ucontext_t *)context)->uc_mcontext.gregs[REG_RIP];
  siglongjmp (gInnermost->env, kCrash);
}

void
installHandlers (unsigned cpuTimeLimitMs)
{
  if (gAltStack == nullptr) {
    gAltStack = mmap (nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  stack_t alt{};
  alt.ss_sp = gAltStack;
  alt.ss_size = kAltStackSize;
  sigaltstack (&alt, &gSavedStack);
  struct sigaction action{};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset (&action.sa_mask);
  for (size_t i = 0; i < std::size (kSignals); i++) {
    sigaction (kSignals[i], &action, &gSaved[i]);
  }
  itimerval timer{};
  timer.it_value.tv_sec = cpuTimeLimitMs / 1000;
  timer.it_value.tv_usec = (cpuTimeLimitMs % 1000) * 1000;
  setitimer (ITIMER_PROF, &timer, nullptr);
}

void
removeHandlers ()
{
  itimerval off{};
  setitimer (ITIMER_PROF, &off, nullptr);
  for (size_t i = 0; i < std::size (kSignals); i++) {
    struct sigaction restore = gSaved[i];
    // A timer signal already under way must not kill the process once our handler is gone.
    if (kSignals[i] == SIGPROF && !(restore.sa_flags & SA_SIGINFO) && restore.sa_handler == SIG_DFL) {
      restore.sa_handler = SIG_IGN;
    }
    sigaction (kSignals[i], &restore, nullptr);
  }
  // A disabled saved stack must be restored as disabled; the kernel refuses a stack_t with SS_ONSTACK.
  stack_t restore = gSavedStack;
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

[[noreturn]] void
jumpOut (int code)
{
  siglongjmp (gInnermost->env, code);
}

}  // namespace

bool
Platform::inGuardedRun () const
{
  return gInnermost != nullptr;
}

RunResult
Platform::guarded (const std::function<uint64_t ()> &fn)
{
  return guardedImpl (fn);
}

RunResult
Platform::guardedImpl (const std::function<uint64_t ()> &fn)
{
  GuardFrame frame;
  frame.outer = gInnermost;
  const bool outermost = frame.outer == nullptr;
  const sig_atomic_t savedDepth = gSimDepth;
  if (outermost) {
    gSteps = 0;
    gTimeoutPending = 0;
    installHandlers (options_.cpuTimeLimitMs);
  }
  gInnermost = &frame;
  RunResult result;
  int code = sigsetjmp (frame.env, 1);
  auto leave = [&] {
    gInnermost = frame.outer;
    gSimDepth = savedDepth;
    if (outermost) {
      removeHandlers ();
    }
  };
  if (code == 0) {
    gSimDepth = 0;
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
    result.signal = gSignal;
    result.faultAddress = gFaultAddress;
    result.pc = gPc;
    char text[200];
    if (inImage (gPc)) {
      std::snprintf (text, sizeof text, "crashed at address 0x%llx (image+0x%llx): %s, fault address 0x%llx",
                     (unsigned long long)gPc, (unsigned long long)(gPc - imageBase_), signalName (gSignal),
                     (unsigned long long)gFaultAddress);
    } else {
      std::snprintf (text, sizeof text, "crashed at address 0x%llx: %s, fault address 0x%llx", (unsigned long long)gPc,
                     signalName (gSignal), (unsigned long long)gFaultAddress);
    }
    result.message = text;
    recordFault (FaultKind::ImageCrash, result.message);
  } else if (code == kStepBound) {
    result.outcome = RunResult::Outcome::StepBound;
    result.message = "hang: step bound exceeded (" + std::to_string (options_.stepBound) + " service calls)";
  } else if (code == kTimeout) {
    result.outcome = RunResult::Outcome::Timeout;
    result.message = "hang: CPU time limit of " + std::to_string (options_.cpuTimeLimitMs) + " ms exceeded";
    recordFault (FaultKind::Timeout, result.message);
  }
  return result;
}

// Callees have many signatures; all take integer or pointer arguments, which the ms_abi passes alike.
__attribute__ ((no_sanitize ("function"))) uint64_t
Platform::callRaw (const void *fn, const uint64_t *a)
{
  using Fn = uint64_t (EFIAPI *) (uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return ((Fn)fn) (a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

void
Platform::callImageFromService (const char *what, const std::function<uint64_t ()> &fn)
{
  RunResult r = guardedImpl (fn);
  if (!r.returned ()) {
    recordFault (FaultKind::NotificationFailure, std::string (what) + ": " + r.message);
  }
}

Platform::ServiceFrame
Platform::beginService (std::string_view name)
{
  // Leave only from a service the image called directly: simulator frames above it would be skipped.
  if (gInnermost != nullptr && gSimDepth == 0) {
    if (gTimeoutPending) {
      jumpOut (kTimeout);
    }
    if (++gSteps > options_.stepBound) {
      recordFault (FaultKind::StepBound, "hang: step bound exceeded at " + std::string (name));
      jumpOut (kStepBound);
    }
  }
  ServiceFrame frame{};
  frame.seq = ++seq_;
  auto it = perNameCount_.find (name);
  if (it == perNameCount_.end ()) {
    it = perNameCount_.emplace (std::string (name), 0).first;
  }
  frame.nth = ++it->second;
  for (const FaultRule &rule : faultPlan_) {
    bool hit;
    if (rule.name.empty ()) {
      hit = rule.from ? frame.seq >= rule.n : frame.seq == rule.n;
    } else {
      hit = rule.name == name && (rule.from ? frame.nth >= rule.n : frame.nth == rule.n);
    }
    if (hit) {
      frame.faulted = true;
      frame.runBody = rule.runBody;
      frame.faultStatus = rule.status;
      break;
    }
  }
  CallRecord record;
  record.seq = frame.seq;
  record.name = std::string (name);
  frame.logIndex = log_.size ();
  log_.push_back (std::move (record));
  gSimDepth = gSimDepth + 1;
  return frame;
}

namespace {

std::string
formatArg (const Arg &a)
{
  char text[64];
  switch (a.kind) {
    case Arg::Kind::Unsigned:
      std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)a.value);
      return text;
    case Arg::Kind::Pointer:
      if (a.value == 0) {
        return "NULL";
      }
      std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)a.value);
      return text;
    case Arg::Kind::Guid:
      return a.guid == nullptr ? "NULL" : guidName (*a.guid);
    case Arg::Kind::Text:
      return a.text == nullptr ? "NULL" : a.text;
    case Arg::Kind::Text16: {
      if (a.text16 == nullptr) {
        return "NULL";
      }
      std::string out = "L\"";
      for (size_t i = 0; a.text16[i] != 0 && i < 256; i++) {
        char16_t c = a.text16[i];
        out += (c >= 0x20 && c < 0x7F) ? (char)c : '?';
      }
      return out + "\"";
    }
  }
  return "?";
}

}  // namespace

void
Platform::endService (const ServiceFrame &frame, std::initializer_list<Arg> args, uint64_t result, bool injected)
{
  CallRecord &record = log_[frame.logIndex];
  for (const Arg &a : args) {
    record.args.push_back (formatArg (a));
  }
  record.status = result;
  record.injected = injected;
  record.completed = true;
  gSimDepth = gSimDepth - 1;
}

void
Platform::afterService (const ServiceFrame &frame, std::string_view name)
{
  for (size_t i = 0; i < scheduled_.size (); i++) {
    Scheduled &s = scheduled_[i];
    if (s.done) {
      continue;
    }
    bool due = s.name.empty () ? frame.seq == s.n : (s.name == name && frame.nth == s.n);
    if (due) {
      s.done = true;
      std::function<void ()> fn = s.fn;   // scheduled_ may grow while it runs
      gSimDepth = gSimDepth + 1;
      fn ();
      gSimDepth = gSimDepth - 1;
    }
  }
  if (gInnermost != nullptr && gTimeoutPending && gSimDepth == 0) {
    jumpOut (kTimeout);
  }
}

}  // namespace sim
