// The emulated engine plugged into a platform: every call the simulator makes into image code (entry,
// SMI handlers, notify functions) runs in Unicorn over the platform's own memory, on the SMM stack.
// With a legacy world on the platform, E0000h-FFFFFh is its bus: a write while it is locked is dropped
// and recorded, as a platform drops it, instead of a crash.
#pragma once

#include "sim/core/platform.h"
#include "sim/engine/emulated_engine.h"
#include "sim/core/call_record.h"
#include "sim/core/image_engine.h"

namespace sim {

class LegacyWorld;

class EmulatedImageEngine final : public ImageEngine {
 public:
  explicit EmulatedImageEngine (Platform &platform);
  // Runs the function in the emulator; a fault or a timeout ends the platform's guarded run.
  uint64_t call (uint64_t function, std::span<const uint64_t> args) override;
  EmulatedEngine &engine () { return engine_; }
  // Told when each image call begins and ends (the audit opens a phase per call).
  void setCallHook (std::function<void (uint64_t function, bool begin)> hook) { callHook_ = std::move (hook); }
  // Told after each native call the image made: its target, where it returns to, and the service of
  // the registry it entered (none: a callout trap or host code that is no service).
  using NativeCallHook = std::function<void (uint64_t target, uint64_t returnAddress, std::optional<Service> entered)>;
  void setNativeCallHook (NativeCallHook hook) { nativeCallHook_ = std::move (hook); }

 private:
  void mapImage ();
  void mapLegacyRegion (LegacyWorld &world);

  Platform &platform_;
  EmulatedEngine engine_;
  uint64_t mappedImage_ = 0;
  bool legacyMapped_ = false;
  std::function<void (uint64_t, bool)> callHook_;
  NativeCallHook nativeCallHook_;
};

// Makes the emulated engine the platform's engine and returns it (owned by the platform).
EmulatedImageEngine &useEmulatedEngine (Platform &platform);

}  // namespace sim
