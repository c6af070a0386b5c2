// The native engine: image code runs on the host CPU.
#include "sim/core/image_engine.h"

#include "Protocols.h"

namespace sim {

// Callees have many signatures; all take integer or pointer arguments, which the ms_abi passes alike.
__attribute__ ((no_sanitize ("function"))) uint64_t
NativeEngine::call (uint64_t function, std::span<const uint64_t> args)
{
  uint64_t a[kMaxArgs] = {};
  for (size_t i = 0; i < args.size () && i < kMaxArgs; i++) {
    a[i] = args[i];
  }
  using Fn = uint64_t (EFIAPI *) (uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return ((Fn)(uintptr_t)function) (a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

}  // namespace sim
