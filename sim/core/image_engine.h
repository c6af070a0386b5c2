// The one way the simulator enters image code: the entry point, the constructor and destructor calls
// the loader makes, SMI handlers, event notify functions and protocol notify functions all pass the
// image function's address and its arguments as 64-bit words to the platform's engine.
//
// The default engine calls the address natively with the ms_abi (the image is mapped in host memory
// and runs on the host CPU). Another engine (an emulator over the same memory) plugs in with
// Guard::setEngine. Engines run inside the platform's guard: a crash or a hang in image code
// becomes a RunResult, whichever engine ran it.
#pragma once

#include <cstdint>
#include <cstddef>
#include <span>

namespace sim {

class ImageEngine {
 public:
  static constexpr size_t kMaxArgs = 8;
  virtual ~ImageEngine () = default;
  // Calls the function at `function` with up to kMaxArgs integer or pointer arguments; returns RAX.
  virtual uint64_t call (uint64_t function, std::span<const uint64_t> args) = 0;
};

// The native engine: a plain ms_abi call. Given a stack (the platform's SMM stack), a call from
// outside it switches to its top, so image code runs on the stack it would have in SMM; a call made
// while already on it (a service the image called calling image code again) stays where it is.
class NativeEngine final : public ImageEngine {
 public:
  NativeEngine () = default;
  NativeEngine (std::span<uint8_t> stack) : stack_ (stack) {}
  uint64_t call (uint64_t function, std::span<const uint64_t> args) override;

 private:
  std::span<uint8_t> stack_;
};

// Where an image call made from outside the SMM stack has its return address: 256 bytes below the
// top (room for the arguments a callee may read), 16-byte aligned, so RSP + 8 is aligned at the
// entry as the calling convention wants. Both engines start there.
inline uint64_t
smmEntryFrame (std::span<uint8_t> stack)
{
  return (((uint64_t)(uintptr_t)(stack.data () + stack.size ()) - 256) & ~15ull);
}

}  // namespace sim
