// The platform: its life, and the order in which its parts are made. Each part has its own files
// (tables, protocols, memory, events, smm_cpu, smm_phase, image, guard, service_calls, call_log,
// components); each service group too (boot_services, runtime_services, smm_services, traps).
#include "sim/core/platform.h"

#include <cstdio>
#include <cstdlib>

#include "sim/core/call_log.h"
#include "sim/core/components.h"
#include "sim/core/events.h"
#include "sim/core/guard.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/service_calls.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/smm_phase.h"
#include "sim/core/tables.h"
#include "sim/core/image_engine.h"

namespace sim {

namespace {

// The platform alive now: the ms_abi thunks have no other way to reach it.
Platform *gCurrent = nullptr;
Platform::EndObserver gEndObserver = nullptr;

}  // namespace

Platform &
Platform::current ()
{
  if (gCurrent == nullptr) {
    std::fprintf (stderr, "sim: a service was called with no Platform alive\n");
    std::abort ();
  }
  return *gCurrent;
}

Platform *
Platform::currentOrNull ()
{
  return gCurrent;
}

Platform::Platform (PlatformOptions options) : options_ (std::move (options))
{
  if (gCurrent != nullptr) {
    std::fprintf (stderr, "sim: only one Platform may be alive at a time\n");
    std::abort ();
  }
  gCurrent = this;
  log_ = std::make_unique<CallLog> (*this);
  components_ = std::make_unique<Components> ();
  guard_ = std::make_unique<Guard> (*this);
  calls_ = std::make_unique<ServiceCalls> (*this);
  smmPhase_ = std::make_unique<SmmPhase> (*this);
  events_ = std::make_unique<Events> (*this);
  image_ = std::make_unique<Image> (*this);
  memory_ = std::make_unique<Memory> (*this);
  guard_->setEngine (std::make_unique<NativeEngine> (memory_->smmStack ()));
  // The SMM system table and the SMM protocol instances live among the SMM objects, in SMRAM.
  uint8_t *objects = memory_->smmObjects ().data ();
  protocols_ = std::make_unique<Protocols> (*this, objects + 0x400, objects + 0x800);
  smmCpus_ = std::make_unique<SmmCpus> (*this);
  tables_ = std::make_unique<Tables> (*this, objects);
  protocols_->installCore ();
}

void
Platform::setEndObserver (EndObserver observer)
{
  gEndObserver = observer;
}

Platform::~Platform ()
{
  if (gEndObserver != nullptr) {
    gEndObserver (*this);
  }
  components_->clear ();
  memory_.reset ();
  gCurrent = nullptr;
}

}  // namespace sim
