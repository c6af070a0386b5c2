// sim::Platform: one simulated firmware in which the real driver image (or the natively built firmware
// library) runs. It owns the service tables, the two protocol databases, events, SMRAM with its pool,
// the boot-services pool, CPU save states and software-SMI dispatch, the call log with fault injection,
// and guarded execution of image code (a crash or a hang becomes a result, not a dead test).
//
// Only one Platform is alive at a time; the ms_abi service thunks reach it through Platform::current().
//
// Components (status code listeners, variables, PCD, legacy BIOS, firmware volumes...) are free
// functions in their own sim/ folders that install protocols into a Platform. Their protocol members are
// EFIAPI functions that record themselves through Platform::service(), so that they appear in the call
// log (platform.log ()) and obey the fault plan like every core service. See sim/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "Protocols.h"
#include "sim/core/call_record.h"
#include "sim/core/image_engine.h"
#include "sim/core/image_map.h"
#include "sim/core/names.h"
#include "sim/core/pe_loader.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// Configuration of a platform.

// One CPU's saved registers, indexed by EFI_SMM_SAVE_STATE_REGISTER. ReadSaveState serves the
// registers ES..GS, R8..RIP and RFLAGS; any width of 1, 2, 4 or 8 reads the low
// bytes of the stored 64-bit value.
struct CpuSaveState {
  std::map<uint32_t, uint64_t> registers;  // absent registers read as 0
  EFI_STATUS readStatus = EFI_SUCCESS;     // not success: ReadSaveState fails with it, buffer untouched
  std::vector<uint32_t> unreadable;        // registers whose reads fail with EFI_NOT_FOUND, buffer untouched

  uint64_t get (EFI_SMM_SAVE_STATE_REGISTER reg) const;
  CpuSaveState &set (EFI_SMM_SAVE_STATE_REGISTER reg, uint64_t value);
};

// One SMRAM range. CpuStart is the host address of the mapped range (the address the image uses);
// PhysicalStart = CpuStart + physicalOffset, so tests can make the two differ.
struct SmramRangeOptions {
  uint64_t size = 8u << 20;  // rounded up to whole pages
  int64_t physicalOffset = 0;
  uint64_t regionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
};

struct PlatformOptions {
  // CPUs. NumberOfCpus is cpus.size() unless overridden (an override larger than the list makes the
  // missing indexes fail ReadSaveState with EFI_INVALID_PARAMETER).
  std::vector<CpuSaveState> cpus = std::vector<CpuSaveState> (1);
  std::optional<uint64_t> numberOfCpus;

  // Which core protocols exist.
  bool smmBase2 = true;     // boot database
  BOOLEAN inSmm = TRUE;     // SmmBase2->InSmm answer; GetSmstLocation fails outside SMM
  bool smmAccess2 = true;   // boot database
  bool swDispatch2 = true;  // SMM database
  bool smmCpu = true;       // SMM database

  // SMRAM: range 0 holds the loaded image (first imageAreaSize bytes) and the start of the SMM pool;
  // the pool continues into the later ranges. Ranges are mapped apart, with unmapped gaps between.
  std::vector<SmramRangeOptions> smramRanges = std::vector<SmramRangeOptions> (1);
  uint64_t imageAreaSize = 1u << 20;
  uint64_t bootPoolSize = 8u << 20;

  uint32_t systemTableRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
  int64_t virtualAddressOffset = 0;  // gRT->ConvertPointer adds it

  // The loaded image protocol of a booted image. SMM drivers run from SMRAM as runtime code.
  EFI_MEMORY_TYPE imageCodeType = EfiRuntimeServicesCode;
  EFI_MEMORY_TYPE imageDataType = EfiRuntimeServicesData;

  // Guarded execution bounds (per outermost guarded run).
  uint64_t stepBound = 200000;     // service calls
  unsigned cpuTimeLimitMs = 5000;  // process CPU time (ITIMER_PROF)

  uint8_t poolFillByte = 0xAF;   // fresh allocations
  uint8_t freedFillByte = 0xDF;  // released allocations
};

class Memory;      // sim/core/memory.h
class Image;       // sim/core/image.h
class SmmCpus;     // sim/core/smm_cpu.h
class Events;      // sim/core/events.h
class CallLog;     // sim/core/call_log.h
class Protocols;   // sim/core/protocols.h
class Components;  // sim/core/components.h

// ---------------------------------------------------------------------------------------------
// Guarded execution.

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

// ---------------------------------------------------------------------------------------------
// SMI results.

// One call SMM code made, during an SMI or after the SMM lock, into something outside the SMM
// environment: a boot, runtime or legacy service (however the caller came by the pointer), a callout
// trap, or host code that is no service at all.
struct SmmCallout {
  std::string target;          // "gBS->LocateProtocol", "unknown target 0x7f...", a trap's slot name
  std::string phase;           // "SMI 0xC1", "after the SMM lock"
  uint64_t returnAddress = 0;  // where the call returns to
  std::string caller;          // "HookSwSmiHandler+0x32", or the return address in hex
  std::string text () const;   // "gBS->LocateProtocol (boot) entered during SMI 0xC1 from HookSwSmiHandler+0x32"
};


// ---------------------------------------------------------------------------------------------
// The platform.

class Platform {
 public:
  explicit Platform (PlatformOptions options = {});
  ~Platform ();
  Platform (const Platform &) = delete;
  Platform &operator= (const Platform &) = delete;

  static Platform &current ();  // aborts with a message when none is alive
  static Platform *currentOrNull ();
  // Called with every platform as it ends, its components still in place (the tests judge its
  // faults there). Null: none.
  using EndObserver = void (*) (Platform &);
  static void setEndObserver (EndObserver observer);

  const PlatformOptions &options () const { return options_; }

  // -- tables (real structs; every entry is an ms_abi thunk, unimplemented ones trap) --
  EFI_SYSTEM_TABLE *systemTable () { return &st_; }
  EFI_BOOT_SERVICES *bootServices () { return &bs_; }
  EFI_RUNTIME_SERVICES *runtimeServices () { return &rt_; }
  EFI_SMM_SYSTEM_TABLE2 *smst () { return smst_; }
  // Adds or replaces the entry of that GUID in the system table's configuration table (null removes).
  void setConfigurationTable (const EFI_GUID &guid, void *table);
  void setSmmConfigurationTable (const EFI_GUID &guid, void *table);

  // -- the protocol databases and the core protocols (sim/core/protocols.h) --
  Protocols &protocols () { return *protocols_; }
  const Protocols &protocols () const { return *protocols_; }

  // -- memory: SMRAM, the SMM objects and both pools (sim/core/memory.h) --
  Memory &memory () { return *memory_; }
  const Memory &memory () const { return *memory_; }

  // -- events and the task priority level (sim/core/events.h) --
  Events &events () { return *events_; }
  const Events &events () const { return *events_; }

  // -- SMM: CPUs, save states and software SMIs (sim/core/smm_cpu.h) --
  SmmCpus &smmCpus () { return *smmCpus_; }
  const SmmCpus &smmCpus () const { return *smmCpus_; }

  // -- SMM phases and callouts --
  // The SMM lock (SMM ReadyToLock on a platform): from here on, as during an SMI, SMM code may enter
  // only services of the SMM environment. Every service thunk checks that as it is entered, so a
  // pointer cached at boot is judged like a table slot.
  void lockSmm ();
  bool smmLocked () const { return smmLocked_; }
  bool inSmi () const;
  // "SMI 0xC1", "after the SMM lock", or "" while neither holds.
  std::string smmPhase () const;
  // Records a callout (and an SmmCallout fault) when SMM code runs now; returns whether it did.
  bool recordCallout (std::string target, uint64_t returnAddress);
  const std::vector<SmmCallout> &callouts () const { return callouts_; }
  // The service whose call got sequence number seq and returns to returnAddress, if that call is in
  // the log (an engine asks which service its native call entered).
  std::optional<Service> serviceEnteredAt (uint64_t seq, uint64_t returnAddress) const;

  // -- the booted image (sim/core/image.h) --
  Image &image () { return *image_; }
  const Image &image () const { return *image_; }

  // -- guarded execution --
  // Runs fn with signal, step-bound and CPU-time guards. Nested guarded runs (e.g. a notify function
  // called from a service the image called) land in the innermost guard. fn must not keep C++ objects
  // with destructors alive across image code: a crash leaves their frames by a non-local jump.
  RunResult guarded (const std::function<uint64_t ()> &fn);
  // Calls image code at fn with up to 8 integer/pointer arguments through the image engine, guarded.
  template <class... A>
  RunResult callGuarded (const void *fn, A... args);
  RunResult callImage (uint64_t fn, std::span<const uint64_t> args);
  bool inGuardedRun () const;
  // The engine that runs image code (the native one unless replaced; see image_engine.h).
  void setImageEngine (std::unique_ptr<ImageEngine> engine) { engine_ = std::move (engine); }
  ImageEngine &imageEngine () { return *engine_; }
  // For an engine that runs image code off the host CPU: ends the innermost guarded run as a crash
  // (`what` names the fault, e.g. "write to read-only memory") or a timeout, as a signal would.
  [[noreturn]] void leaveImageRun (RunResult::Outcome outcome, int signal, uint64_t pc, uint64_t faultAddress, std::string what);
  // For the same engine: where the image's next call into a service returns to (its thunk, called by
  // the engine, cannot see it). Taken by that call's log record.
  void setNativeCallReturn (uint64_t returnAddress) { nativeCallReturn_ = returnAddress; }

  // -- services --
  // The core of every service: checks the step bound and the fault plan, runs body (unless a fault is
  // injected; callers set out-parameters such as *Buffer to null before), logs name/args/status,
  // then runs scheduled actions. Thunks keep their own locals trivial: use the body for the work.
  // The record keeps the address the call returns to (the default argument is evaluated in the thunk
  // that calls service, so it is the thunk's return address into its caller).
  template <class F>
  EFI_STATUS service (Service id, std::initializer_list<Arg> args, F &&body, uint64_t returnAddress = (uint64_t)__builtin_return_address (0));
  // The same for members that return something other than an EFI_STATUS (BOOLEAN, UINT64...). An
  // injected fault returns faultResult without running body; the logged status is the result value.
  template <class R, class F>
  R serviceValue (Service id, std::initializer_list<Arg> args, R faultResult, F &&body, uint64_t returnAddress = (uint64_t)__builtin_return_address (0));

  // -- the call log, the fault plan and the faults recorded (sim/core/call_log.h) --
  CallLog &log () { return *log_; }
  const CallLog &log () const { return *log_; }

  // -- runtime variable hook (the variable store component plugs in here) --
  using GetVariableHandler = std::function<EFI_STATUS (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)>;
  void setGetVariableHandler (GetVariableHandler handler) { getVariable_ = std::move (handler); }

  // -- component state and objects kept alive with the platform (sim/core/components.h) --
  Components &components () { return *components_; }

  // Service internals used by the thunks (public so sim components can reuse them).
  EFI_STATUS getCapabilities (UINTN *size, EFI_SMRAM_DESCRIPTOR *map);
  EFI_STATUS getVariable (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data);
  EFI_STATUS trap (Service entry, uint64_t returnAddress);
  // Runs image code from inside a service (notify functions) through the engine, guarded; a crash
  // or a hang becomes a NotificationFailure fault.
  void callImageFromService (const char *what, const void *fn, std::initializer_list<uint64_t> args);

 public:
  struct GuardState;  // guard.cpp (public for its signal handler)
  struct GuardDeleter {
    void operator() (GuardState *state) const;
  };

 private:  // guard.cpp
  void createGuard ();

  CallFrame beginService (Service id, uint64_t returnAddress);  // may leave by a non-local jump (step bound)
  void endService (const CallFrame &frame, std::initializer_list<Arg> args, uint64_t result, ResultKind kind);
  void afterService (const CallFrame &frame, Service id);  // may leave by a non-local jump (timeout)
  // One per service group, each in the group's file.
  void buildBootServices ();
  void buildRuntimeServices ();
  void buildSmmServices ();
  void buildSystemTable ();
  void setHeader (EFI_TABLE_HEADER &header, uint64_t signature, uint32_t size) const;
  static void setConfigTable (std::vector<EFI_CONFIGURATION_TABLE> &table, const EFI_GUID &guid, void *value);
  RunResult guardedImpl (const std::function<uint64_t ()> &fn);

  PlatformOptions options_;
  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  // The SMM table lives inside SMRAM, as on a platform (smmObjects ()).
  EFI_SMM_SYSTEM_TABLE2 *smst_ = nullptr;
  std::vector<EFI_CONFIGURATION_TABLE> configTable_;
  std::vector<EFI_CONFIGURATION_TABLE> smmConfigTable_;
  std::u16string vendor_ = u"Tarvelo simulator";

  std::unique_ptr<Protocols> protocols_;

  std::unique_ptr<Memory> memory_;

  std::unique_ptr<Events> events_;
  std::unique_ptr<SmmCpus> smmCpus_;
  bool smmLocked_ = false;
  std::vector<SmmCallout> callouts_;

  std::unique_ptr<Image> image_;

  std::unique_ptr<CallLog> log_;
  std::unique_ptr<ImageEngine> engine_;
  uint64_t nativeCallReturn_ = 0;
  std::unique_ptr<GuardState, GuardDeleter> guard_;
  GetVariableHandler getVariable_;

  std::unique_ptr<Components> components_;

  friend struct GuardAccess;  // the signal handler (guard.cpp)
};

// ---------------------------------------------------------------------------------------------
// Template members.

template <class F>
EFI_STATUS
Platform::service (Service id, std::initializer_list<Arg> args, F &&body, uint64_t returnAddress)
{
  const CallFrame frame = beginService (id, returnAddress);
  EFI_STATUS status;
  if (frame.faulted && !frame.runBody) {
    status = frame.faultStatus;
  } else {
    status = body ();
    if (frame.faulted) {
      status = frame.faultStatus;
    }
  }
  endService (frame, args, status, ResultKind::Status);
  afterService (frame, id);
  return status;
}

template <class R, class F>
R
Platform::serviceValue (Service id, std::initializer_list<Arg> args, R faultResult, F &&body, uint64_t returnAddress)
{
  const CallFrame frame = beginService (id, returnAddress);
  R result;
  if (frame.faulted && !frame.runBody) {
    result = faultResult;
  } else {
    result = body ();
    if (frame.faulted) {
      result = faultResult;
    }
  }
  endService (frame, args, (uint64_t)result, std::is_same_v<R, BOOLEAN> ? ResultKind::Boolean : ResultKind::Integer);
  afterService (frame, id);
  return result;
}

template <class... A>
RunResult
Platform::callGuarded (const void *fn, A... args)
{
  static_assert (sizeof...(A) <= ImageEngine::kMaxArgs, "at most 8 arguments");
  const uint64_t raw[sizeof...(A) + 1] = { (uint64_t)args..., 0 };
  return callImage ((uint64_t)(uintptr_t)fn, std::span<const uint64_t> (raw, sizeof...(A)));
}

// A distinct trap thunk for a protocol member a component does not implement: calling it logs the call
// under the entry's name, records an UnimplementedService
// fault and returns EFI_UNSUPPORTED. The same name always gives the same thunk.
void *unimplementedEntry (Service entry);
void *unimplementedEntry (std::string_view name);  // by registered name (unknown: std::invalid_argument)

// The image built by this tree.
std::string defaultImagePath ();                          // TARVELO_IMAGE_DIR "/Tarvelo.efi"
std::vector<uint8_t> readFile (const std::string &path);  // empty when unreadable

}  // namespace sim
