// sim::Platform: one simulated firmware in which the real driver image (or the natively built firmware
// library) runs. It is made of its parts, each an object with its own header, reached through it:
//
//   tables ()      the system table, gBS, gRT and gSmst with their configuration tables (tables.h)
//   protocols ()   the boot and SMM protocol databases and the core protocols (protocols.h)
//   memory ()      SMRAM, the SMM objects and both pools (memory.h)
//   events ()      events and the task priority level (events.h)
//   smmCpus ()     the SMM CPUs, save states and software SMIs (smm_cpu.h)
//   smmPhase ()    the SMM lock, the SMI under way and the callouts seen (smm_phase.h)
//   image ()       the booted image (image.h)
//   guard ()       guarded execution of image code and the engine that runs it (guard.h)
//   calls ()       the core every service runs through (service_calls.h)
//   log ()         the call log, the fault plan and the faults recorded (call_log.h)
//   components ()  the state of components and the objects kept alive with the platform (components.h)
//
// Only one Platform is alive at a time; the ms_abi service thunks reach it through Platform::current().
//
// Components (status code listeners, variables, PCD, legacy BIOS, firmware volumes...) are free
// functions in their own sim/ folders that install protocols into a Platform. Their protocol members are
// EFIAPI functions that record themselves through platform.calls ().service (), so that they appear in
// the call log and obey the fault plan like every core service. See sim/README.md.
#pragma once

#include <memory>

#include "sim/core/platform_options.h"

namespace sim {

class Tables;
class Protocols;
class Memory;
class Events;
class SmmCpus;
class SmmPhase;
class Image;
class Guard;
class ServiceCalls;
class CallLog;
class Components;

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

  Tables &tables () { return *tables_; }
  Protocols &protocols () { return *protocols_; }
  const Protocols &protocols () const { return *protocols_; }
  Memory &memory () { return *memory_; }
  const Memory &memory () const { return *memory_; }
  Events &events () { return *events_; }
  const Events &events () const { return *events_; }
  SmmCpus &smmCpus () { return *smmCpus_; }
  const SmmCpus &smmCpus () const { return *smmCpus_; }
  SmmPhase &smmPhase () { return *smmPhase_; }
  const SmmPhase &smmPhase () const { return *smmPhase_; }
  Image &image () { return *image_; }
  const Image &image () const { return *image_; }
  Guard &guard () { return *guard_; }
  const Guard &guard () const { return *guard_; }
  ServiceCalls &calls () { return *calls_; }
  CallLog &log () { return *log_; }
  const CallLog &log () const { return *log_; }
  Components &components () { return *components_; }

 private:
  PlatformOptions options_;
  std::unique_ptr<CallLog> log_;
  std::unique_ptr<Components> components_;
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<ServiceCalls> calls_;
  std::unique_ptr<SmmPhase> smmPhase_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<Image> image_;
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<Protocols> protocols_;
  std::unique_ptr<SmmCpus> smmCpus_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace sim
