// The native engine: image code runs on the host CPU.
#include "sim/core/image_engine.h"

#include "Protocols.h"

// tarveloCallOnStack (function, args[8], frame): calls the ms_abi function with RSP = frame (the
// return address lands at frame - 8), the four register arguments and four on the stack above the
// shadow space, and comes back to the caller's stack.
extern "C" uint64_t tarveloCallOnStack (uint64_t function, const uint64_t *args, uint64_t frame);
__asm__(
    ".text\n"
    ".globl tarveloCallOnStack\n"
    ".type tarveloCallOnStack, @function\n"
    "tarveloCallOnStack:\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  mov %rdx, %rsp\n"
    "  mov 32(%rsi), %rax\n  mov %rax, 32(%rsp)\n"
    "  mov 40(%rsi), %rax\n  mov %rax, 40(%rsp)\n"
    "  mov 48(%rsi), %rax\n  mov %rax, 48(%rsp)\n"
    "  mov 56(%rsi), %rax\n  mov %rax, 56(%rsp)\n"
    "  mov %rdi, %rax\n"
    "  mov (%rsi), %rcx\n  mov 8(%rsi), %rdx\n  mov 16(%rsi), %r8\n  mov 24(%rsi), %r9\n"
    "  call *%rax\n"
    "  mov %rbp, %rsp\n"
    "  pop %rbp\n"
    "  ret\n"
    ".size tarveloCallOnStack, .-tarveloCallOnStack\n");

namespace sim {

// Callees have many signatures; all take integer or pointer arguments, which the ms_abi passes alike.
__attribute__ ((no_sanitize ("function"))) uint64_t
NativeEngine::call (uint64_t function, std::span<const uint64_t> args)
{
  uint64_t a[kMaxArgs] = {};
  for (size_t i = 0; i < args.size () && i < kMaxArgs; i++) {
    a[i] = args[i];
  }
  const uint64_t here = (uint64_t)(uintptr_t)__builtin_frame_address (0);
  const uint64_t base = (uint64_t)(uintptr_t)stack_.data ();
  if (!stack_.empty () && here - base >= stack_.size ()) {
    return tarveloCallOnStack (function, a, smmEntryFrame (stack_));
  }
  using Fn = uint64_t (EFIAPI *) (uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return ((Fn)(uintptr_t)function) (a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

}  // namespace sim
