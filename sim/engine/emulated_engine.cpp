#include "sim/engine/emulated_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <stdexcept>

#include "sim/engine/host_memory.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;
// Room above a call's return address: the shadow space and the stack arguments a native call may read.
constexpr uint64_t kFrameRoom = 256;
// How often (in translated blocks run) the engine looks for the CPU-time signal.
constexpr uint64_t kTimeoutCheckBlocks = 1u << 16;
// Four arguments come from registers and twelve from the stack. The stack ones end 136 bytes above
// RSP, which fits in kFrameRoom at a call's entry.
constexpr size_t kNativeArgs = 16;

// 0x1234 becomes 0x1000.
uint64_t
pageDown (uint64_t v)
{
  return v & ~(kPage - 1);
}
// 0x1234 becomes 0x2000, while 0x2000 stays as it is.
uint64_t
pageUp (uint64_t v)
{
  return (v + kPage - 1) & ~(kPage - 1);
}

// The registers a native call must find as the image left them when it returns (nested image code
// runs on the same emulated CPU in between).
constexpr std::array<int, 18> kSavedRegisters = {
  UC_X86_REG_RAX,
  UC_X86_REG_RBX,
  UC_X86_REG_RCX,
  UC_X86_REG_RDX,
  UC_X86_REG_RSI,
  UC_X86_REG_RDI,
  UC_X86_REG_RBP,
  UC_X86_REG_RSP,
  UC_X86_REG_R8,
  UC_X86_REG_R9,
  UC_X86_REG_R10,
  UC_X86_REG_R11,
  UC_X86_REG_R12,
  UC_X86_REG_R13,
  UC_X86_REG_R14,
  UC_X86_REG_R15,
  UC_X86_REG_RIP,
  UC_X86_REG_EFLAGS,
};

const char *
errorText (uc_err err)
{
  switch (err) {
    case UC_ERR_READ_UNMAPPED: return "read of unmapped memory";
    case UC_ERR_WRITE_UNMAPPED: return "write to unmapped memory";
    case UC_ERR_FETCH_UNMAPPED: return "fetch from unmapped memory";
    case UC_ERR_WRITE_PROT: return "write to read-only memory";
    case UC_ERR_READ_PROT: return "read of unreadable memory";
    case UC_ERR_FETCH_PROT: return "fetch from non-executable memory";
    case UC_ERR_INSN_INVALID: return "invalid instruction";
    case UC_ERR_EXCEPTION: return "processor exception";
    default: return uc_strerror (err);
  }
}

}  // namespace

// Unicorn calls these with the engine as user data.
struct EmulatedEngine::Hooks {
  uc_hook unmapped = 0, writeProt = 0, readProt = 0, block = 0, interrupt = 0;
  // Zero means not installed; updateHooks relies on that to add and remove these two.
  uc_hook code = 0, memory = 0;
  // Filled by dispatch on the first call into a page, which saves querying the host's mappings for
  // each native call. Entries are not dropped, so that first answer holds for the engine's
  // lifetime.
  std::vector<std::pair<uint64_t, bool>> executableCache;  // page -> host executable
  // -1 stands for no interrupt; run resets it before each start.
  int interruptNumber = -1;

  static bool onUnmapped (uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
  {
    auto *e = static_cast<EmulatedEngine *> (user);
    if (type == UC_MEM_FETCH_UNMAPPED) {
      return false;  // a native call or a stray jump: the run loop decides
    }
    // An access may span two pages; map both.
    bool ok = e->mapOnDemand (address) && e->mapOnDemand (address + (uint64_t)std::max (size, 1) - 1);
    if (!ok) {
      e->faultAddress_ = address;
    }
    return ok;
  }
  static bool onWriteProt (uc_engine *, uc_mem_type, uint64_t address, int, int64_t, void *user)
  {
    auto *e = static_cast<EmulatedEngine *> (user);
    bool ok = e->writeProtected (address);
    if (!ok) {
      e->faultAddress_ = address;
    }
    return ok;
  }
  static bool onReadProt (uc_engine *, uc_mem_type, uint64_t address, int, int64_t, void *user)
  {
    static_cast<EmulatedEngine *> (user)->faultAddress_ = address;
    return false;
  }
  static void onBlock (uc_engine *uc, uint64_t, uint32_t, void *user)
  {
    auto *e = static_cast<EmulatedEngine *> (user);
    if (++e->blocks_ % kTimeoutCheckBlocks != 0 || e->timeoutSignal_ == 0) {
      return;
    }
    sigset_t pending;
    sigpending (&pending);
    if (sigismember (&pending, e->timeoutSignal_)) {
      e->timedOut_ = true;
      uc_emu_stop (uc);
    }
  }
  static void onInterrupt (uc_engine *uc, uint32_t number, void *user)
  {
    static_cast<EmulatedEngine *> (user)->hooks_->interruptNumber = (int)number;
    uc_emu_stop (uc);
  }
  static void onCode (uc_engine *, uint64_t address, uint32_t size, void *user)
  {
    auto *e = static_cast<EmulatedEngine *> (user);
    e->lastPc_ = address;
    if (e->counting_) {
      e->instructions_++;
    }
    if (e->observer_) {
      e->observer_ (EngineAccess{ AccessKind::Fetch, address, size, address });
    }
  }
  static void onMemory (uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value, void *user)
  {
    auto *e = static_cast<EmulatedEngine *> (user);
    if (e->observer_) {
      const bool write = type == UC_MEM_WRITE;
      e->observer_ (EngineAccess{ write ? AccessKind::Write : AccessKind::Read, address, (uint32_t)size, e->lastPc_, write ? (uint64_t)value : 0 });
    }
  }
};

EmulatedEngine::EmulatedEngine () : hooks_ (std::make_unique<Hooks> ())
{
  if (uc_open (UC_ARCH_X86, UC_MODE_64, &uc_) != UC_ERR_OK) {
    throw std::runtime_error ("emulated engine: cannot open Unicorn in 64-bit mode");
  }
  timeoutSignal_ = SIGPROF;
  // A begin of 1 and an end of 0 form an empty range, which Unicorn takes as all addresses. The
  // instruction and access hooks are left to updateHooks.
  uc_hook_add (uc_, &hooks_->unmapped, UC_HOOK_MEM_UNMAPPED, (void *)&Hooks::onUnmapped, this, 1, 0);
  uc_hook_add (uc_, &hooks_->writeProt, UC_HOOK_MEM_WRITE_PROT, (void *)&Hooks::onWriteProt, this, 1, 0);
  uc_hook_add (uc_, &hooks_->readProt, UC_HOOK_MEM_READ_PROT, (void *)&Hooks::onReadProt, this, 1, 0);
  uc_hook_add (uc_, &hooks_->block, UC_HOOK_BLOCK, (void *)&Hooks::onBlock, this, 1, 0);
  uc_hook_add (uc_, &hooks_->interrupt, UC_HOOK_INTR, (void *)&Hooks::onInterrupt, this, 1, 0);
}

EmulatedEngine::~EmulatedEngine ()
{
  if (uc_ != nullptr) {
    uc_close (uc_);
  }
}

// The host address serves as both the guest address and the backing store, so the two sides share
// the bytes without copying. Whole pages are mapped: host 0x10010 with size 0x1000 covers 0x10000
// to 0x12000.
void
EmulatedEngine::map (void *host, uint64_t size, bool writable)
{
  uint64_t start = pageDown ((uint64_t)(uintptr_t)host);
  uint64_t end = pageUp ((uint64_t)(uintptr_t)host + size);
  uc_err err = uc_mem_map_ptr (uc_, start, end - start, UC_PROT_READ | (writable ? UC_PROT_WRITE : 0), (void *)(uintptr_t)start);
  if (err != UC_ERR_OK) {
    char text[160];
    std::snprintf (text, sizeof text, "emulated engine: cannot map 0x%llx-0x%llx: %s", (unsigned long long)start,
                   (unsigned long long)end, uc_strerror (err));
    throw std::runtime_error (text);
  }
  // Recorded after success, as mapOnDemand and setStack take an entry here to mean the pages exist
  // in Unicorn.
  mapped_.push_back ({ start, end });
}

void
EmulatedEngine::mapDevice (uint64_t address, uint64_t size, Device device)
{
  const uint64_t start = pageDown (address);
  // Held by pointer because Unicorn keeps the address as user data; it must stay valid when the
  // vector grows.
  devices_.push_back (std::make_unique<MappedDevice> (MappedDevice{ start, std::move (device) }));
  MappedDevice *d = devices_.back ().get ();
  auto read = [] (uc_engine *, uint64_t offset, unsigned bytes, void *user) -> uint64_t {
    auto *d = static_cast<MappedDevice *> (user);
    // Unicorn passes an offset from the mapped start, and adding the start back gives the device a
    // full address. A register at 0x5010 arrives as offset 0x10 from 0x5000.
    return d->device.read (d->start + offset, bytes);
  };
  auto write = [] (uc_engine *, uint64_t offset, unsigned bytes, uint64_t value, void *user) {
    auto *d = static_cast<MappedDevice *> (user);
    d->device.write (d->start + offset, bytes, value);
  };
  uc_err err = uc_mmio_map (uc_, start, pageUp (address + size) - start, read, d, write, d);
  if (err != UC_ERR_OK) {
    devices_.pop_back ();
    throw std::runtime_error (std::string ("emulated engine: cannot map a device: ") + uc_strerror (err));
  }
}

// Acts on whole pages: two bytes at 0x2FFF change everything from 0x2000 to 0x4000.
void
EmulatedEngine::protect (uint64_t address, uint64_t size, bool writable)
{
  uint64_t start = pageDown (address);
  uint64_t end = pageUp (address + size);
  uc_mem_protect (uc_, start, end - start, UC_PROT_READ | (writable ? UC_PROT_WRITE : 0));
}

void
EmulatedEngine::addCode (uint64_t address, uint64_t size)
{
  uint64_t start = pageDown (address);
  uint64_t end = pageUp (address + size);
  // Code pages lose write permission, and writeProtected refuses to give it back. Data that shares
  // a page with code becomes read-only too.
  uc_err err = uc_mem_protect (uc_, start, end - start, UC_PROT_READ | UC_PROT_EXEC);
  if (err != UC_ERR_OK) {
    throw std::runtime_error (std::string ("emulated engine: code outside mapped memory: ") + uc_strerror (err));
  }
  code_.push_back ({ start, end });
  flushTranslations ();
}

bool
EmulatedEngine::inCode (uint64_t address) const
{
  // Ranges are half-open, so the address just past a code range is outside it.
  return std::any_of (code_.begin (), code_.end (), [&] (const Range &r) { return address >= r.start && address < r.end; });
}

void
EmulatedEngine::setStack (void *base, uint64_t size)
{
  stackBase_ = (uint64_t)(uintptr_t)base;
  stackSize_ = size;
  // The stack has to lie within a single mapped range to count as covered; otherwise it is mapped
  // here as writable.
  bool covered = std::any_of (mapped_.begin (), mapped_.end (), [&] (const Range &r) {
    return stackBase_ >= r.start && stackBase_ + size <= r.end;
  });
  if (!covered) {
    map (base, size, true);
  }
}

void
EmulatedEngine::setObserver (Observer observer)
{
  observer_ = std::move (observer);
  updateHooks ();
}

void
EmulatedEngine::setCounting (bool on)
{
  counting_ = on;
  updateHooks ();
}

// The per-instruction and per-access hooks cost time, so they exist only while someone looks.
void
EmulatedEngine::updateHooks ()
{
  // One observer can replace another without touching the hooks, since the callbacks look at
  // observer_ on each event. Counting alone needs just the instruction hook.
  bool wantCode = counting_ || observer_;
  if (wantCode && hooks_->code == 0) {
    uc_hook_add (uc_, &hooks_->code, UC_HOOK_CODE, (void *)&Hooks::onCode, this, 1, 0);
  } else if (!wantCode && hooks_->code != 0) {
    uc_hook_del (uc_, hooks_->code);
    hooks_->code = 0;
  }
  bool wantMemory = (bool)observer_;
  if (wantMemory && hooks_->memory == 0) {
    uc_hook_add (uc_, &hooks_->memory, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)&Hooks::onMemory, this, 1, 0);
  } else if (!wantMemory && hooks_->memory != 0) {
    uc_hook_del (uc_, hooks_->memory);
    hooks_->memory = 0;
  }
  flushTranslations ();
}

// Translations made before a hook changed keep the old hooks: drop them. Only code pages can hold
// translations; a full flush (uc_ctl_flush_tlb) would cost seconds, as it clears the whole code buffer.
void
EmulatedEngine::flushTranslations ()
{
  for (const Range &r : code_) {
    uc_ctl_remove_cache (uc_, r.start, r.end);
  }
}

// Mirrors one host page into the emulator with the host's read and write permissions. Execute
// permission is left out even if the host has it, so a call into such a page still faults and
// reaches run.
bool
EmulatedEngine::mapOnDemand (uint64_t address)
{
  uint64_t page = pageDown (address);
  for (const Range &r : mapped_) {
    if (page >= r.start && page < r.end) {
      return true;  // already there (the second page of a spanning access)
    }
  }
  std::optional<HostMapping> host = hostMappingAt (page);
  if (!host || !host->readable) {
    return false;
  }
  uint32_t perms = UC_PROT_READ | (host->writable ? UC_PROT_WRITE : 0);
  if (uc_mem_map_ptr (uc_, page, kPage, perms, (void *)(uintptr_t)page) != UC_ERR_OK) {
    return false;
  }
  mapped_.push_back ({ page, page + kPage });
  // Listed so that relockDemandPages can withdraw the write permission after a native call.
  if (host->writable) {
    demandWritable_.push_back (page);
  }
  return true;
}

// A write to a page the emulator holds read-only: allowed again when it is an on-demand page the host
// has made writable since.
bool
EmulatedEngine::writeProtected (uint64_t address)
{
  uint64_t page = pageDown (address);
  bool onDemand = false;
  for (const Range &r : mapped_) {
    // A range of exactly one page passes for an on-demand mapping. Pages inside larger ranges keep
    // the protection they were given, whatever the host allows.
    if (r.start == page && r.end == page + kPage) {
      onDemand = true;
    }
  }
  if (!onDemand || inCode (page)) {
    return false;
  }
  // The host is asked at each such fault, because native code may have changed the page since the
  // last answer.
  std::optional<HostMapping> host = hostMappingAt (page);
  if (!host || !host->writable) {
    return false;
  }
  uc_mem_protect (uc_, page, kPage, UC_PROT_READ | UC_PROT_WRITE);
  demandWritable_.push_back (page);
  return true;
}

// Makes the next write to each of these pages fault once, so that writeProtected checks the host
// again. Otherwise a page that native code has locked would still be writable in the emulator.
void
EmulatedEngine::relockDemandPages ()
{
  for (uint64_t page : demandWritable_) {
    uc_mem_protect (uc_, page, kPage, UC_PROT_READ);
  }
  demandWritable_.clear ();
}

// Passes 16 arguments whatever the target takes. In this calling convention the caller removes the
// stack arguments, so a routine with fewer parameters ignores the rest. The function type
// therefore seldom matches the target's own, which the function sanitizer would report.
__attribute__ ((no_sanitize ("function"))) uint64_t
EmulatedEngine::callNative (uint64_t target, const uint64_t *a)
{
  using Fn = uint64_t (__attribute__ ((ms_abi)) *) (uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                    uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return ((Fn)(uintptr_t)target) (a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
}

uint64_t
EmulatedEngine::stackPointer () const
{
  uint64_t rsp = 0;
  uc_reg_read (uc_, UC_X86_REG_RSP, &rsp);
  return rsp;
}

EngineOutcome
EmulatedEngine::call (uint64_t entry, std::span<const uint64_t> args)
{
  if (args.size () > 8) {
    throw std::invalid_argument ("emulated engine: at most 8 arguments");
  }
  if (stackSize_ == 0) {
    throw std::logic_error ("emulated engine: no stack set");
  }
  // Nested calls start below the interrupted frame; a stale mark (a run left by a non-local jump)
  // is still inside the stack, just deeper.
  uint64_t top = stackBase_ + stackSize_;
  if (nestTop_ > stackBase_ + 4 * kPage && nestTop_ <= top) {
    top = nestTop_;
  }

  // The CPU-time signal stays pending while Unicorn runs; the block hook notices it.
  sigset_t block, saved;
  // With no timeout signal the set stays empty, and blocking it changes nothing.
  sigemptyset (&block);
  if (timeoutSignal_ != 0) {
    sigaddset (&block, timeoutSignal_);
  }
  pthread_sigmask (SIG_BLOCK, &block, &saved);
  const int savedDepth = depth_;
  depth_ = savedDepth + 1;
  EngineOutcome outcome = run (entry, top, args);
  // Restored from the copy rather than decremented, which also corrects a count left behind by a
  // nested run that was abandoned.
  depth_ = savedDepth;
  if (outcome.kind == EngineOutcome::Kind::Timeout && timeoutSignal_ != 0) {
    // Taken here: the timeout is reported by the outcome, not by the signal.
    timespec zero{};
    // The zero timeout makes this take the pending signal without waiting. Left pending, it would
    // be delivered as soon as the mask is restored below.
    sigtimedwait (&block, nullptr, &zero);
  }
  pthread_sigmask (SIG_SETMASK, &saved, nullptr);
  return outcome;
}

EngineOutcome
EmulatedEngine::run (uint64_t entry, uint64_t top, std::span<const uint64_t> args)
{
  EngineOutcome outcome;
  // At the entry RSP + 8 is 16-byte aligned; the return address leads nowhere executable (the
  // stack's first page), which is how the run knows the callee returned.
  const uint64_t returnMark = stackBase_;
  // For top 0x20000 this gives 0x1FEF8: 256 bytes of room lead to 0x1FF00, and the return address
  // takes the 8 bytes below.
  uint64_t rsp = ((top - kFrameRoom) & ~15ull) - 8;
  uc_mem_write (uc_, rsp, &returnMark, 8);
  for (size_t i = 4; i < args.size (); i++) {
    // The fifth argument lies above the return address (8 bytes) and the shadow space (32 bytes),
    // at RSP + 40; the eighth is at RSP + 64.
    uc_mem_write (uc_, rsp + 40 + 8 * (i - 4), &args[i], 8);
  }
  const int argRegs[4] = { UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9 };
  for (size_t i = 0; i < 4; i++) {
    // Registers without an argument are cleared, so the callee does not see values left from an
    // earlier run.
    uint64_t v = i < args.size () ? args[i] : 0;
    uc_reg_write (uc_, argRegs[i], &v);
  }
  uint64_t flags = 0x202;  // interrupts on, direction forward, as the calling convention expects
  uc_reg_write (uc_, UC_X86_REG_RSP, &rsp);
  uc_reg_write (uc_, UC_X86_REG_EFLAGS, &flags);

  uint64_t pc = entry;
  // Each pass runs one stretch of image code, up to a native call, the return or a failure. The
  // zero timeout and count given to uc_emu_start set no limit, so an endless loop is ended by the
  // block hook.
  for (;;) {
    faultAddress_ = 0;
    hooks_->interruptNumber = -1;
    uc_err err = uc_emu_start (uc_, pc, 0, 0, 0);
    uint64_t rip = 0;
    uc_reg_read (uc_, UC_X86_REG_RIP, &rip);
    // Tested before the error code, because a stopped run reports UC_ERR_OK and would otherwise be
    // taken for a halt. Clearing the flag lets the engine be used again.
    if (timedOut_) {
      timedOut_ = false;
      outcome.kind = EngineOutcome::Kind::Timeout;
      outcome.pc = rip;
      outcome.message = "CPU time limit exceeded in emulated code";
      return outcome;
    }
    if (err == UC_ERR_FETCH_PROT || err == UC_ERR_FETCH_UNMAPPED) {
      // The callee's own return has popped the mark into RIP, so RAX now holds its result.
      if (rip == returnMark) {
        uc_reg_read (uc_, UC_X86_REG_RAX, &outcome.value);
        return outcome;
      }
      if (!dispatch (rip, outcome)) {
        return outcome;
      }
      // dispatch has set RIP to the native call's return address, where the image continues.
      uc_reg_read (uc_, UC_X86_REG_RIP, &pc);
      continue;
    }
    outcome.kind = EngineOutcome::Kind::Crashed;
    outcome.pc = rip;
    // Stays 0 for failures in which no memory hook noted an address, such as an invalid
    // instruction.
    outcome.faultAddress = faultAddress_;
    if (err == UC_ERR_OK && hooks_->interruptNumber >= 0) {
      outcome.message = "interrupt " + std::to_string (hooks_->interruptNumber);
    } else if (err == UC_ERR_OK) {
      outcome.message = "stopped (hlt)";
    } else {
      outcome.message = errorText (err);
    }
    return outcome;
  }
}

// Runs one native routine on behalf of the image and then completes the return for it. False means
// that outcome describes a crash and the run must end; true means the registers are ready for the
// next stretch.
bool
EmulatedEngine::dispatch (uint64_t target, EngineOutcome &outcome)
{
  // Only a host routine can be called: a jump to data or to nothing is a crash, as it is natively.
  uint64_t page = pageDown (target);
  auto cached = std::find_if (hooks_->executableCache.begin (), hooks_->executableCache.end (), [&] (const auto &p) { return p.first == page; });
  bool executable;
  if (cached != hooks_->executableCache.end ()) {
    executable = cached->second;
  } else {
    std::optional<HostMapping> host = hostMappingAt (target);
    executable = host && host->executable;
    hooks_->executableCache.push_back ({ page, executable });
  }
  if (!executable) {
    outcome.kind = EngineOutcome::Kind::Crashed;
    outcome.pc = target;
    outcome.faultAddress = target;
    outcome.message = inCode (target) ? "fetch from image code failed" : "call to non-executable address";
    return false;
  }

  uint64_t saved[kSavedRegisters.size ()];
  void *savedPtrs[kSavedRegisters.size ()];
  for (size_t i = 0; i < kSavedRegisters.size (); i++) {
    // The same pointers serve the batch read here and the batch write at the end, so changing an
    // element of saved changes the register that is restored.
    savedPtrs[i] = &saved[i];
  }
  uc_reg_read_batch (uc_, const_cast<int *> (kSavedRegisters.data ()), savedPtrs, (int)kSavedRegisters.size ());
  // Positions follow kSavedRegisters: 0 is RAX, 2 and 3 are RCX and RDX, 7 is RSP, 8 and 9 are R8
  // and R9, and 16 is RIP. Reordering that table breaks these indices.
  const uint64_t rsp = saved[7];
  uint64_t returnAddress = 0;
  uint64_t args[kNativeArgs] = { saved[2], saved[3], saved[8], saved[9] };
  // The fault came after the call instruction pushed its return address, so RSP points at it.
  if (uc_mem_read (uc_, rsp, &returnAddress, 8) != UC_ERR_OK) {
    outcome.kind = EngineOutcome::Kind::Crashed;
    outcome.pc = target;
    outcome.faultAddress = rsp;
    outcome.message = "native call with an unreadable stack";
    return false;
  }
  uc_mem_read (uc_, rsp + 40, &args[4], 8 * (kNativeArgs - 4));  // beyond the stack top it stays 0
  if (observer_) {
    // Size 0 sets a native call apart from an instruction fetch, and the last field names the
    // calling instruction.
    observer_ (EngineAccess{ AccessKind::Fetch, target, 0, lastPc_ });
  }
  nativeCalls_++;

  const uint64_t savedNest = nestTop_;
  const int savedDepth = depth_;
  // A nested call builds its frame below this mark, so it cannot overwrite the interrupted one.
  // RSP 0x1FE98 gives 0x1FE80.
  nestTop_ = (rsp - 16) & ~15ull;
  uint64_t value = dispatcher_ ? dispatcher_ (target, args, returnAddress) : callNative (target, args);
  // Put back for the frame that was interrupted, since nested runs may have moved both values.
  nestTop_ = savedNest;
  depth_ = savedDepth;

  // Native code may have changed page protections (a locked legacy region) or run image code.
  relockDemandPages ();
  // These three writes do the work of a return instruction: the result goes to RAX, RSP moves past
  // the return address, and RIP takes it. The other saved registers get back the values they had
  // at the call, even if nested image code used them.
  saved[0] = value;
  saved[7] = rsp + 8;
  saved[16] = returnAddress;
  uc_reg_write_batch (uc_, const_cast<int *> (kSavedRegisters.data ()), savedPtrs, (int)kSavedRegisters.size ());
  return true;
}

}  // namespace sim
