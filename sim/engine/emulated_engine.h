// sim::EmulatedEngine: runs image code in Unicorn (x86-64) over the host's own memory, so that every
// load, store and fetch of the image can be seen and every instruction counted.
//
// Host pages appear in the emulator at their own addresses (uc_mem_map_ptr), so pointers mean the same
// on both sides: the simulator's services keep working on plain pointers. Code is executable only in
// the ranges given by addCode (the image's code); any fetch elsewhere is a call into a native ms_abi
// routine (a service thunk): it is called with the Microsoft x64 arguments (RCX, RDX, R8, R9, then the
// stack above the return address and the 32-byte shadow space), its result goes to RAX and the image
// goes on at the return address. A native routine that calls image code again (an SMI handler, a
// notify function) comes back through call(), which runs it in the same emulator on the stack below
// the interrupted frame.
//
// Host pages not given to map() are mapped on first touch with the host's own protection (never
// executable); pages mapped writable that way are made read-only again after every native call, so a
// page the host has since locked is checked again before the next write. A range mapped as a device
// (mapDevice; on a platform, the legacy region) answers every access through its callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct uc_struct;

namespace sim {

enum class AccessKind : uint8_t { Read,
                                  Write,
                                  Fetch };

// One access by image code. For a fetch, size is the instruction's length.
struct EngineAccess {
  AccessKind kind;
  uint64_t address;
  uint32_t size;
  uint64_t pc;         // the instruction making the access
  uint64_t value = 0;  // a write: the value written (its low size bytes)
};

// How an emulated call ended.
struct EngineOutcome {
  enum class Kind { Returned,
                    Crashed,
                    Timeout };
  Kind kind = Kind::Returned;
  uint64_t value = 0;         // RAX when Returned
  uint64_t pc = 0;            // the failing instruction when Crashed
  uint64_t faultAddress = 0;  // the address it touched (or fetched)
  std::string message;        // "read of unmapped memory", "write to read-only memory"...
  bool returned () const { return kind == Kind::Returned; }
};

class EmulatedEngine {
 public:
  EmulatedEngine ();
  ~EmulatedEngine ();
  EmulatedEngine (const EmulatedEngine &) = delete;
  EmulatedEngine &operator= (const EmulatedEngine &) = delete;

  // Host memory that keeps its mapping as long as the engine: pages of [host, host + size), rounded
  // out to whole pages, readable and (if writable) writable by image code.
  void map (void *host, uint64_t size, bool writable);
  // Makes part of a mapped range read-only (writable false) or read-write again.
  void protect (uint64_t address, uint64_t size, bool writable);
  // A device: [address, address + size), rounded out to whole pages, answered by the callbacks instead
  // of memory, as a chipset answers a bus cycle (addresses are absolute; size is 1, 2, 4 or 8).
  struct Device {
    std::function<uint64_t (uint64_t address, unsigned size)> read;
    std::function<void (uint64_t address, unsigned size, uint64_t value)> write;
  };
  void mapDevice (uint64_t address, uint64_t size, Device device);
  // Image code: these pages become executable (read-only); fetches anywhere else are native calls.
  void addCode (uint64_t address, uint64_t size);
  bool inCode (uint64_t address) const;
  // The stack image code runs on when called from outside any emulated run (mapped writable).
  void setStack (void *base, uint64_t size);
  uint64_t stackBase () const { return stackBase_; }
  uint64_t stackSize () const { return stackSize_; }

  // Calls image code at entry with up to 8 integer or pointer arguments (Microsoft x64 convention).
  // From inside a native routine that image code called, the callee runs below the caller's frame.
  EngineOutcome call (uint64_t entry, std::span<const uint64_t> args);
  int depth () const { return depth_; }  // emulated runs under way (nested calls count)
  // RSP of the emulated CPU (for an observer: at a fetch, before the instruction runs).
  uint64_t stackPointer () const;

  // Native calls go through the dispatcher (default: call the target as an ms_abi function with 16
  // integer arguments). args holds RCX, RDX, R8, R9 and 12 stack arguments; returnAddress is where
  // the image's call returns to.
  using Dispatcher = std::function<uint64_t (uint64_t target, const uint64_t *args, uint64_t returnAddress)>;
  void setDispatcher (Dispatcher dispatcher) { dispatcher_ = std::move (dispatcher); }
  static uint64_t callNative (uint64_t target, const uint64_t *args);

  // Every read and write of image code, and every instruction it executes (a fetch), go to the
  // observer while one is set; native calls are reported as a fetch at the target by the calling pc.
  using Observer = std::function<void (const EngineAccess &)>;
  void setObserver (Observer observer);
  // Image instructions executed since the engine was made (counted while counting is on).
  void setCounting (bool on);
  uint64_t instructions () const { return instructions_; }
  uint64_t nativeCalls () const { return nativeCalls_; }

  // The CPU-time signal the simulator's guard uses: kept blocked while image code runs in the
  // emulator (a handler jumping out of Unicorn would leave it unusable) and turned into a Timeout.
  void setTimeoutSignal (int signal) { timeoutSignal_ = signal; }

 private:
  struct Hooks;
  EngineOutcome run (uint64_t entry, uint64_t stackTop, std::span<const uint64_t> args);
  bool dispatch (uint64_t target, EngineOutcome &outcome);
  bool mapOnDemand (uint64_t address);
  bool writeProtected (uint64_t address);
  void relockDemandPages ();
  void updateHooks ();
  void flushTranslations ();

  struct MappedDevice {
    uint64_t start;
    Device device;
  };
  uc_struct *uc_ = nullptr;
  std::vector<std::unique_ptr<MappedDevice>> devices_;
  std::unique_ptr<Hooks> hooks_;
  struct Range {
    uint64_t start, end;
  };
  std::vector<Range> code_;
  std::vector<Range> mapped_;             // explicit and on-demand, page granular
  std::vector<uint64_t> demandWritable_;  // on-demand pages currently writable in the emulator
  uint64_t stackBase_ = 0;
  uint64_t stackSize_ = 0;
  uint64_t nestTop_ = 0;  // where a nested call's frame may start (0: none)
  int depth_ = 0;
  Dispatcher dispatcher_;
  Observer observer_;
  bool counting_ = false;
  uint64_t instructions_ = 0;
  uint64_t nativeCalls_ = 0;
  uint64_t lastPc_ = 0;
  uint64_t faultAddress_ = 0;
  uint64_t blocks_ = 0;
  bool timedOut_ = false;
  int timeoutSignal_ = 0;
};

}  // namespace sim
