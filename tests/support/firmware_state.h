// The native firmware library's module state (every writable global, gathered into the sections named
// in firmware/native/ModuleGlobals.h), put back to its values at program start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fwstate {

// Restores every module global as a freshly loaded image has it. Fixtures call this first, then set
// what their tests assume.
void ResetFirmwareState ();

// The bounds of one module-state section as the linker published them (empty when it holds nothing).
struct Range {
  const uint8_t *begin;
  const uint8_t *end;
  bool contains (const void *p) const { return (const uint8_t *)p >= begin && (const uint8_t *)p < end; }
};
Range ModuleData ();
Range ModuleBss ();

}  // namespace fwstate
