// sim::MemoryAudit: every read, write and fetch the image makes under the emulated engine, by phase
// (each constructor, the entry, each SMI, each notification) and by region (the image's sections,
// SMRAM pool buffers, the SMM stack, the SMM table and protocols, boot-services memory and tables, the
// legacy region E0000h-FFFFFh, anything else), with what lies outside SMRAM singled out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/core/platform.h"
#include "sim/engine/emulated_image_engine.h"
#include "sim/core/call_record.h"

namespace sim {

// One line of the access map: what a phase did to one region.
struct AuditEntry {
  std::string phase;   // "constructor BindSmmServicesTable", "entry", "SMI #3", "notification"
  std::string region;  // ".text", "SMRAM buffer #12 (image)", "SMM stack", "E0000h-FFFFFh", "host memory"...
  bool insideSmram = false;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t instructions = 0;          // fetches of image code in the region (the image's code only)
  uint64_t lowestWrite = UINT64_MAX;  // the span written: [lowestWrite, highestWrite)
  uint64_t highestWrite = 0;
  uint64_t firstPc = 0;       // the first instruction that touched it in this phase
  std::string firstFunction;  // that instruction's function, from the image's map (or "")
};

// A native call the image made, judged by what it entered: a service of the SMM environment, or
// anything else (a boot, runtime or legacy service, a callout trap, host code that is no service),
// which from SMM is a call out of SMRAM.
struct AuditCall {
  std::string phase;
  uint64_t target = 0;
  uint64_t pc = 0;             // the calling instruction
  uint64_t returnAddress = 0;  // where it returns to
  std::string caller;          // "HookSwSmiHandler+0x32" (from the image's map; "" without one)
  std::string service;         // the service entered ("gBS->LocateProtocol"); "" when none
  bool smmService = false;
};

// An outside-SMRAM byte the image read more than once within one phase.
struct DoubleFetch {
  std::string phase;
  std::string region;
  uint64_t address = 0;
  uint32_t bytes = 0;  // bytes read again by the same instruction
  uint64_t firstPc = 0, secondPc = 0;
};

// Uninitialised SMRAM that left SMRAM: bytes still carrying the poison the audit lays in the SMM stack
// and in fresh SMM pool blocks (format/poison.h), handed to a service as input (service_inputs.h) or
// written outside SMRAM by image code. Alike calls (one service, one input, one caller) and alike
// writes (one region, one function) are one finding.
struct PoisonFinding {
  std::string phase;     // of the first
  std::string where;     // "ReportStatusCode's record", "a write to E0000h-FFFFFh"
  uint64_t bytes = 0;    // poisoned bytes in the first
  uint64_t times = 1;    // alike calls or writes
  uint64_t address = 0;  // of the first poisoned run (0: an input passed by value)
  uint64_t pc = 0;       // the call's return address, or the writing instruction
  std::string function;  // pc by function ("" without a map)
  // "4 bytes of uninitialised SMRAM left SMRAM in ReportStatusCode's record (31 calls from
  // DeliverStatusCode+0x4e, the first during entry)"
  std::string text () const;
};

struct PhaseSummary {
  std::string name;
  bool smi = false;
  uint64_t instructions = 0;  // image instructions executed in the phase
  uint64_t outsideRead = 0, outsideWritten = 0;
  uint64_t callsOut = 0;  // native calls that are not SMM services
};

class MemoryAudit {
 public:
  // Watches every image call the engine runs from now on. With the image's map, constructors and
  // destructors are phases of their own and instructions are named by their function.
  MemoryAudit (Platform &platform, EmulatedImageEngine &engine);
  ~MemoryAudit ();
  MemoryAudit (const MemoryAudit &) = delete;
  MemoryAudit &operator= (const MemoryAudit &) = delete;

  // "InstallInt15OpRom+0x1a" for an address in the image's code, from its map ("" without one).
  std::string describe (uint64_t pc) const;

  const std::vector<AuditEntry> &entries () const { return entries_; }
  const std::vector<AuditCall> &calls () const { return calls_; }
  const std::vector<DoubleFetch> &doubleFetches () const { return doubleFetches_; }
  const std::vector<PhaseSummary> &phases () const { return phases_; }
  const std::vector<PoisonFinding> &poisonFindings () const { return poison_; }

  // The region an address lies in, as the report names it, and whether it is inside SMRAM.
  std::string regionOf (uint64_t address, bool *insideSmram = nullptr);

 private:
  struct Interval {
    uint64_t start = 0, end = 0;
    std::string region;
    bool insideSmram = false;
  };
  void onAccess (const EngineAccess &access);
  void onCall (uint64_t function, bool begin);
  const Interval &classify (uint64_t address);
  void refreshAllocations ();
  size_t openPhase (std::string name, bool smi);
  AuditEntry &entryFor (const Interval &region, uint64_t pc);
  void onNativeCall (uint64_t target, uint64_t returnAddress, std::optional<Service> entered);
  void onServiceInputs (Service id, std::span<const Arg> args, uint64_t returnAddress);
  bool functionStart (uint64_t pc);
  void refillStack ();
  void flushOutsideWrites ();
  void addPoison (const std::string &where, uint64_t bytes, uint64_t address, uint64_t pc);

  Platform &platform_;
  EmulatedImageEngine &engine_;
  std::vector<size_t> callPhases_;  // the phase of each engine call under way
  size_t current_ = SIZE_MAX;
  uint64_t smiCount_ = 0;

  std::vector<PhaseSummary> phases_;
  std::vector<AuditEntry> entries_;
  std::map<std::pair<size_t, std::string>, size_t> entryIndex_;
  std::vector<AuditCall> calls_;
  std::vector<DoubleFetch> doubleFetches_;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint64_t>> outsideReads_;  // byte -> (reads, first pc), this phase

  std::vector<Interval> fixed_;          // image sections, SMM stack, SMM objects, tables, legacy
  std::vector<Interval> allocations_;    // pool buffers, sorted by start
  uint64_t allocationsAt_ = UINT64_MAX;  // call count when the allocations were read
  Interval recent_[8];
  size_t recentNext_ = 0;
  struct {
    size_t phase = SIZE_MAX;
    AuditEntry *entry = nullptr;
  } lastFetch_;
  uint64_t callPc_ = 0;  // the instruction of the native call under way

  // The poison: below RSP the stack is dead (no red zone), so at each function's first instruction,
  // each native call and each engine call, what was written below RSP since is poisoned again.
  uint64_t stackLow_ = 0, stackHigh_ = 0;
  uint64_t dirtyLow_ = 0;  // no byte below it written since the last refill
  bool refillNext_ = true;
  bool startsRead_ = false;
  std::unordered_set<uint64_t> functionStarts_;
  std::map<uint64_t, std::pair<uint8_t, uint64_t>> outsideWrites_;  // byte -> (value, pc), this phase
  std::vector<PoisonFinding> poison_;
  std::map<std::string, size_t> poisonIndex_;
};

}  // namespace sim
