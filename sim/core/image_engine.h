// The one way the simulator enters image code: the entry point, the constructor and destructor calls
// the loader makes, SMI handlers, event notify functions and protocol notify functions all pass the
// image function's address and its arguments as 64-bit words to the platform's engine.
//
// The default engine calls the address natively with the ms_abi (the image is mapped in host memory
// and runs on the host CPU). Another engine (an emulator over the same memory) plugs in with
// Platform::setImageEngine. Engines run inside the platform's guard: a crash or a hang in image code
// becomes a RunResult, whichever engine ran it.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

class ImageEngine {
 public:
  static constexpr size_t kMaxArgs = 8;
  virtual ~ImageEngine () = default;
  // Calls the function at `function` with up to kMaxArgs integer or pointer arguments; returns RAX.
  virtual uint64_t call (uint64_t function, std::span<const uint64_t> args) = 0;
};

// The native engine: a plain ms_abi call.
class NativeEngine final : public ImageEngine {
 public:
  uint64_t call (uint64_t function, std::span<const uint64_t> args) override;
};

}  // namespace sim
