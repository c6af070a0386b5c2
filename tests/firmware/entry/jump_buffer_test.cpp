// SetJump and LongJump on the native build: the saved context and the second return.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <functional>

#include "entry/DriverEntry.h"
#include "support/firmware_fixture.h"

namespace {


JUMP_BUFFER gBuffer __attribute__ ((aligned (16)));

// Clobbers every callee-saved general register before jumping back, as a deep caller would.
[[gnu::noinline]] void
ClobberAndJump (UINTN Value)
{
  asm volatile(
      "mov $0x1111, %%rbx\n\tmov $0x2222, %%r12\n\tmov $0x3333, %%r13\n\t"
      "mov $0x4444, %%r14\n\tmov $0x5555, %%r15\n\tmov $0x6666, %%rsi\n\tmov $0x7777, %%rdi" ::
          : "rbx", "r12", "r13", "r14", "r15", "rsi", "rdi");
  LongJump (&gBuffer, Value);
}

TEST (JumpBuffer, SecondReturnCarriesTheValueAndRestoresRegisters)
{
  // Values the compiler keeps in callee-saved registers across the calls.
  volatile UINTN Returns = 0;
  register UINT64 Kept1 asm("r12") = 0xA1A1A1A1A1A1A1A1ULL;
  register UINT64 Kept2 asm("rbx") = 0xB2B2B2B2B2B2B2B2ULL;
  asm volatile(""
               : "+r"(Kept1), "+r"(Kept2));
  UINTN Result = SetJump (&gBuffer);
  asm volatile(""
               : "+r"(Kept1), "+r"(Kept2));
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

// XMM6 to XMM15 are callee-saved in the x64 convention the image uses: the second return must bring
// back what they held at SetJump, whatever ran in between.
alignas (16) UINT8 gXmmAtSetJump[160];
alignas (16) UINT8 gXmmAfterReturn[160];

TEST (JumpBuffer, Xmm6ToXmm15AreRestored)
{
  for (unsigned i = 0; i < sizeof (gXmmAtSetJump); i++) {
    gXmmAtSetJump[i] = (UINT8)(0x5A ^ (i * 7));
  }
  static volatile int Pass = 0;
  Pass = 0;
  UINTN Result = (UINTN)&SetJump;
  JUMP_BUFFER *Buffer = &gBuffer;
  // Load the registers, call SetJump with an aligned stack and its shadow space, and keep what the
  // registers hold when it returns (the first time and the second).
  asm volatile(
      "movdqa 0(%[in]), %%xmm6\n\tmovdqa 16(%[in]), %%xmm7\n\tmovdqa 32(%[in]), %%xmm8\n\t"
      "movdqa 48(%[in]), %%xmm9\n\tmovdqa 64(%[in]), %%xmm10\n\tmovdqa 80(%[in]), %%xmm11\n\t"
      "movdqa 96(%[in]), %%xmm12\n\tmovdqa 112(%[in]), %%xmm13\n\tmovdqa 128(%[in]), %%xmm14\n\t"
      "movdqa 144(%[in]), %%xmm15\n\t"
      "mov %%rsp, %%r12\n\tand $-16, %%rsp\n\tsub $32, %%rsp\n\t"
      "call *%%rax\n\tmov %%r12, %%rsp\n\t"
      "movdqa %%xmm6, 0(%[out])\n\tmovdqa %%xmm7, 16(%[out])\n\tmovdqa %%xmm8, 32(%[out])\n\t"
      "movdqa %%xmm9, 48(%[out])\n\tmovdqa %%xmm10, 64(%[out])\n\tmovdqa %%xmm11, 80(%[out])\n\t"
      "movdqa %%xmm12, 96(%[out])\n\tmovdqa %%xmm13, 112(%[out])\n\tmovdqa %%xmm14, 128(%[out])\n\t"
      "movdqa %%xmm15, 144(%[out])"
      : "+a"(Result), "+c"(Buffer)
      : [in] "b"(gXmmAtSetJump), [out] "D"(gXmmAfterReturn)
      : "rdx", "r8", "r9", "r10", "r11", "r12", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
        "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  if (Result == 0) {
    Pass = 1;
    asm volatile(
        "pcmpeqd %%xmm6, %%xmm6\n\tpcmpeqd %%xmm7, %%xmm7\n\tpcmpeqd %%xmm8, %%xmm8\n\tpcmpeqd %%xmm9, %%xmm9\n\t"
        "pcmpeqd %%xmm10, %%xmm10\n\tpcmpeqd %%xmm11, %%xmm11\n\tpcmpeqd %%xmm12, %%xmm12\n\t"
        "pcmpeqd %%xmm13, %%xmm13\n\tpcmpeqd %%xmm14, %%xmm14\n\tpcmpeqd %%xmm15, %%xmm15" ::
            : "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    LongJump (&gBuffer, 9);
  }
  EXPECT_EQ (Pass, 1);
  EXPECT_EQ (Result, 9u);
  for (int Reg = 0; Reg < 10; Reg++) {
    EXPECT_EQ (std::memcmp (gXmmAtSetJump + 16 * Reg, gXmmAfterReturn + 16 * Reg, 16), 0) << "xmm" << Reg + 6;
  }
}

// A save and a restore on the buffer at `at`: the second return's value, and the reports each made.
struct JumpRun {
  UINTN secondReturn = 0;
  size_t saveReports = 0;
  size_t restoreReports = 0;
};

[[gnu::noinline]] JumpRun
SaveAndRestoreAt (JUMP_BUFFER *at, const std::function<size_t ()> &reports)
{
  // Read again after the second return: nothing may live in a register across the jump.
  static volatile size_t Before, SaveReports;
  static volatile int Returns;
  Returns = 0;
  SaveReports = 0;
  Before = reports ();
  UINTN Result = SetJump (at);
  Returns = Returns + 1;
  if (Result == 0) {
    SaveReports = reports () - Before;
    Before = reports ();
    LongJump (at, 0x5EC0);
  }
  return JumpRun{ Returns == 2 ? Result : 0, SaveReports, reports () - Before };
}

// Only the 8-byte alignment the buffer needs is tested: a buffer at 16n + 8 is no misuse, one at
// 16n + 4 is reported by the save and by the restore, and both still work.
class JumpBufferChecks : public simtest::FirmwareFixture {};

TEST_F (JumpBufferChecks, OffItsEightByteAlignmentIsReportedAndStillWorks)
{
  alignas (16) static UINT8 Storage[sizeof (JUMP_BUFFER) + 16];
  struct Case {
    size_t offset;
    size_t reports;
  } cases[] = { { 0, 0 }, { 8, 0 }, { 4, 1 } };
  for (const Case &c : cases) {
    JumpRun run = SaveAndRestoreAt ((JUMP_BUFFER *)(Storage + c.offset), [this] { return assertions ().size (); });
    EXPECT_EQ (run.secondReturn, 0x5EC0u) << c.offset;
    EXPECT_EQ (run.saveReports, c.reports) << c.offset;
    EXPECT_EQ (run.restoreReports, c.reports) << c.offset;
  }
  std::vector<sim::AssertionReport> reports = assertions ();
  ASSERT_EQ (reports.size (), 2u);
  for (const sim::AssertionReport &r : reports) {
    EXPECT_EQ (r.file, "MdePkg/Library/BaseLib/SetJump");
    EXPECT_EQ (r.expression, "((UINTN)JumpBuffer & (8 - 1)) == 0");
  }
}

}  // namespace
