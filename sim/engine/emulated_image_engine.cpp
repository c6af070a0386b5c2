#include "sim/engine/emulated_image_engine.h"

#include <csignal>
#include <utility>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/text.h"
#include "sim/engine/loaded_image.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/core/guard.h"
#include "sim/core/smm_phase.h"

namespace sim {

EmulatedImageEngine::EmulatedImageEngine (Platform &platform) : platform_ (platform)
{
  for (const EFI_SMRAM_DESCRIPTOR &d : platform.memory ().smramMap ()) {
    engine_.map ((void *)(uintptr_t)d.CpuStart, d.PhysicalSize, true);
  }
  std::span<uint8_t> stack = platform.memory ().smmStack ();
  engine_.setStack (stack.data (), stack.size ());
  // Every native call is judged by what it entered: a service of the registry (whose thunk checks the
  // SMM phase itself), a routine that reported itself as a callout (a callout trap), or host code that
  // is no service at all.
  engine_.setDispatcher ([this] (uint64_t target, const uint64_t *args, uint64_t returnAddress) {
    const uint64_t seq = platform_.log ().callCount () + 1;
    const size_t callouts = platform_.smmPhase ().callouts ().size ();
    platform_.guard ().setNativeCallReturn (returnAddress);
    const uint64_t value = EmulatedEngine::callNative (target, args);
    platform_.guard ().setNativeCallReturn (0);
    std::optional<Service> entered = platform_.log ().serviceEnteredAt (seq, returnAddress);
    if (!entered && platform_.smmPhase ().callouts ().size () == callouts) {
      platform_.smmPhase ().recordCallout (formatText ("unknown target 0x%llx", (unsigned long long)target), returnAddress);
    }
    if (nativeCallHook_) {
      nativeCallHook_ (target, returnAddress, entered);
    }
    return value;
  });
}

// The loader has checked the headers; the sections give which pages are code and which read-only.
void
EmulatedImageEngine::mapImage ()
{
  const uint64_t base = platform_.image ().base ();
  engine_.protect (base, platform_.image ().size (), true);
  engine_.protect (base, 4096, false);  // headers
  for (const LoadedSection &s : loadedSections (base)) {
    if (s.size == 0) {
      continue;
    }
    if (s.executable) {
      engine_.addCode (s.start, s.size);
    } else {
      engine_.protect (s.start, s.size, s.writable);
    }
  }
  mappedImage_ = base;
}

// E0000h-FFFFFh is the chipset's: writes to it while it is locked are dropped, not faults.
void
EmulatedImageEngine::mapLegacyRegion (LegacyWorld &world)
{
  LegacyWorld *w = &world;
  engine_.mapDevice (kLegacyRegionStart, kLegacyRegionSize,
                     { [w] (uint64_t address, unsigned size) { return w->busRead ((uint32_t)address, size); },
                       [w] (uint64_t address, unsigned size, uint64_t value) { w->busWrite ((uint32_t)address, size, value); } });
  legacyMapped_ = true;
}

uint64_t
EmulatedImageEngine::call (uint64_t function, std::span<const uint64_t> args)
{
  if (platform_.image ().size () != 0 && mappedImage_ != platform_.image ().base ()) {
    mapImage ();
  }
  if (!legacyMapped_) {
    if (LegacyWorld *world = legacyWorld (platform_)) {
      mapLegacyRegion (*world);
    }
  }
  if (callHook_) {
    callHook_ (function, true);
  }
  EngineOutcome outcome = engine_.call (function, args);
  if (callHook_) {
    callHook_ (function, false);
  }
  if (outcome.returned ()) {
    return outcome.value;
  }
  if (outcome.kind == EngineOutcome::Kind::Timeout) {
    platform_.guard ().leaveImageRun (RunResult::Outcome::Timeout, 0, outcome.pc, 0, std::move (outcome.message));
  }
  int signal = outcome.message == "invalid instruction" ? SIGILL : outcome.message.rfind ("interrupt", 0) == 0 ? SIGTRAP
                                                                                                               : SIGSEGV;
  // Moved, not copied: the run is left by a non-local jump, past this frame's destructors.
  platform_.guard ().leaveImageRun (RunResult::Outcome::Crashed, signal, outcome.pc, outcome.faultAddress, std::move (outcome.message));
}

EmulatedImageEngine &
useEmulatedEngine (Platform &platform)
{
  auto engine = std::make_unique<EmulatedImageEngine> (platform);
  EmulatedImageEngine &ref = *engine;
  platform.guard ().setEngine (std::move (engine));
  return ref;
}

}  // namespace sim
