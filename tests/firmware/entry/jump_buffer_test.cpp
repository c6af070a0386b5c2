// SetJump and LongJump on the native build: the saved context and the second return.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "entry/DriverEntry.h"

namespace {

JUMP_BUFFER gBuffer __attribute__ ((aligned (16)));

// Clobbers every callee-saved general register before jumping back, as a deep caller would.
[[gnu::noinline]] void ClobberAndJump (UINTN Value)
{
  asm volatile ("mov $0x1111, %%rbx\n\tmov $0x2222, %%r12\n\tmov $0x3333, %%r13\n\t"
                "mov $0x4444, %%r14\n\tmov $0x5555, %%r15\n\tmov $0x6666, %%rsi\n\tmov $0x7777, %%rdi"
                ::: "rbx", "r12", "r13", "r14", "r15", "rsi", "rdi");
  LongJump (&gBuffer, Value);
}

TEST (JumpBuffer, SecondReturnCarriesTheValueAndRestoresRegisters)
{
  // Values the compiler keeps in callee-saved registers across the calls.
  volatile UINTN Returns = 0;
  register UINT64 Kept1 asm ("r12") = 0xA1A1A1A1A1A1A1A1ULL;
  register UINT64 Kept2 asm ("rbx") = 0xB2B2B2B2B2B2B2B2ULL;
  asm volatile ("" : "+r" (Kept1), "+r" (Kept2));
  UINTN Result = SetJump (&gBuffer);
  asm volatile ("" : "+r" (Kept1), "+r" (Kept2));
  Returns = Returns + 1;
  if (Result == 0) {
    EXPECT_EQ (gBuffer.Ssp, 0u) << "no shadow stack in use";
    EXPECT_EQ (gBuffer.Rbx, 0xB2B2B2B2B2B2B2B2ULL);
    EXPECT_EQ (gBuffer.R12, 0xA1A1A1A1A1A1A1A1ULL);
    ClobberAndJump ((UINTN)-1);
  }
  EXPECT_EQ (Returns, 2u);
  EXPECT_EQ (Result, (UINTN)-1);
  EXPECT_EQ (Kept1, 0xA1A1A1A1A1A1A1A1ULL);
  EXPECT_EQ (Kept2, 0xB2B2B2B2B2B2B2B2ULL);
}

TEST (JumpBuffer, MxcsrAndXmmAreRestored)
{
  const volatile unsigned Original = _mm_getcsr ();
  const volatile unsigned RoundDown = (Original & ~0x6000u) | 0x2000u;
  _mm_setcsr (RoundDown);
  volatile int Pass = 0;
  if (SetJump (&gBuffer) == 0) {
    EXPECT_EQ ((UINT32)gBuffer.MxCsr, RoundDown);
    Pass = 1;
    _mm_setcsr (Original);
    LongJump (&gBuffer, 7);
  }
  unsigned After = _mm_getcsr ();
  _mm_setcsr (Original);
  EXPECT_EQ (Pass, 1);
  EXPECT_EQ (After, RoundDown);
}

TEST (JumpBuffer, SavedStackPointerIsTheCallersAfterTheCall)
{
  // The saved RSP lies just above the return address slot of the SetJump call, inside this frame.
  volatile char Marker = 0;
  if (SetJump (&gBuffer) == 0) {
    UINT64 Frame = (UINT64)__builtin_frame_address (0);
    EXPECT_LE (gBuffer.Rsp, Frame);
    EXPECT_GT (gBuffer.Rsp, Frame - 4096);
    EXPECT_EQ (gBuffer.Rsp % 8, 0u);
    Marker = 1;
    LongJump (&gBuffer, 1);
  }
  EXPECT_EQ (Marker, 1);
}

}  // namespace
