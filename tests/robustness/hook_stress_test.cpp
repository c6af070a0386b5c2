// The installed INT 15h hook under random registers: no call may crash or hang the emulated machine;
// the hook's own functions answer as documented and preserve what they do not name; every other
// function reaches the previous vector with the registers and flags it came with, and comes back with
// them unchanged; only 5F12h touches a port, with one byte-wide write to the command port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "boot_fixture.h"
#include "sim/core/call_log.h"
#include "sim/legacy/legacy_bios.h"

namespace {

// The previous INT 15h vector: a probe that records the registers it is reached with (and the FLAGS
// the interrupt pushed), counts its calls and returns with everything unchanged.
constexpr uint16_t kProbeSegment = 0x5000;
constexpr uint32_t kProbeLinear = (uint32_t)kProbeSegment << 4;
const char *kProbeSource = R"(
bits 16
org 0
probe:
        push ds
        push ax
        mov ax, cs
        mov ds, ax
        pop ax
        mov [rec + 0], ax
        mov [rec + 2], bx
        mov [rec + 4], cx
        mov [rec + 6], dx
        mov [rec + 8], si
        mov [rec + 10], di
        mov [rec + 12], bp
        mov [rec + 16], es
        pop word [rec + 14]
        push bp
        mov bp, sp
        push word [bp + 6]
        pop word [rec + 18]
        pop bp
        inc word [rec + 20]
        mov ds, [rec + 14]
        iret
align 2
rec:    times 22 db 0
)";
constexpr uint32_t kArithmeticFlags = 0x0CD5;  // CF PF AF ZF SF DF OF

struct Probe {
  uint16_t ax, bx, cx, dx, si, di, bp, ds, es, flags, count;
};

Probe
readProbe (sim::LegacyWorld &w, uint32_t rec)
{
  auto b = w.read (rec, 22);
  uint16_t v[11];
  std::memcpy (v, b.data (), sizeof v);
  return { v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10] };
}

TEST (HookStress, RandomRegistersIntoInt15h)
{
  std::vector<uint8_t> probe = sim::assemble16 (kProbeSource);
  uint32_t rec = kProbeLinear + (uint32_t)probe.size () - 22;
  robust::Booted b = robust::bootDefault ([&] (sim::Platform &p) {
    // The probe becomes the vector the hook finds, and so the one it chains to.
    sim::LegacyWorld *w = sim::legacyWorld (p);
    ASSERT_NE (w, nullptr);
    w->write (kProbeLinear, probe);
    const uint8_t vector[4] = { 0, 0, (uint8_t)kProbeSegment, (uint8_t)(kProbeSegment >> 8) };
    w->write (0x15 * 4, vector);
  });
  ASSERT_TRUE (b.boot.ok () && b.boot.status == EFI_SUCCESS) << b.boot.run.message;
  sim::Platform &p = *b.platform;
  sim::LegacyWorld &w = *sim::legacyWorld (p);
  ASSERT_NE (w.vector (0x15).first, kProbeSegment) << "the hook did not take INT 15h";

  std::mt19937_64 random (15);
  size_t calls = 0, chained = 0, served = 0, smis = 0;
  for (int i = 0; i < 3000; i++) {
    EFI_IA32_REGISTER_SET in{};
    in.E.EAX = (uint32_t)random ();
    if (i % 3 == 0) {
      in.X.AX = (uint16_t)(0x5F0E + random () % 6);  // around and on the hook's own functions
    }
    in.E.EBX = (uint32_t)random ();
    in.E.ECX = (uint32_t)random ();
    in.E.EDX = (uint32_t)random ();
    in.E.ESI = (uint32_t)random ();
    in.E.EDI = (uint32_t)random ();
    in.E.EBP = (uint32_t)random ();
    in.X.DS = (uint16_t)random ();
    in.X.ES = (uint16_t)random ();
    in.E.EFlags = (uint32_t)random () & kArithmeticFlags;
    uint16_t countBefore = readProbe (w, rec).count;

    sim::Run16Result r = w.interrupt (0x15, in);
    calls++;
    ASSERT_TRUE (r.completed) << "AX=" << std::hex << in.X.AX << ": " << r.error;
    const EFI_IA32_REGISTER_SET &out = r.after;
    Probe seen = readProbe (w, rec);
    uint16_t ax = in.X.AX;
    // 5F12h writes one byte, its SMI value, to the command port; nothing else touches a port.
    std::vector<std::string> ports = sim::portAccessTexts (r.ports);
    EXPECT_EQ (ports, ax == 0x5F12 ? std::vector<std::string>{ "out 0xB2, 1 byte: 0xC1" } : std::vector<std::string>{}) << "AX=" << std::hex << ax;
    if (ax == 0x5F10 || ax == 0x5F11 || ax == 0x5F12) {
      served++;
      EXPECT_EQ (seen.count, countBefore) << "a served function reached the previous vector";
      EXPECT_FALSE (r.carry);
      // Preserved whatever the function: SI, DI, BP, DS, ES (and CX, DX where not outputs).
      EXPECT_EQ (out.E.ESI, in.E.ESI);
      EXPECT_EQ (out.E.EDI, in.E.EDI);
      EXPECT_EQ (out.E.EBP, in.E.EBP);
      EXPECT_EQ (out.X.DS, in.X.DS);
      EXPECT_EQ (out.X.ES, in.X.ES);
      if (ax == 0x5F10) {
        EXPECT_EQ (out.X.AX, 0);
        EXPECT_EQ (out.X.BX, 0x3C01);
        EXPECT_EQ (out.X.CX, 0x055A);
        EXPECT_EQ (out.X.DX, in.X.DX);
      } else if (ax == 0x5F11) {
        EXPECT_EQ (out.X.AX, 0x00C1);
        EXPECT_EQ (out.X.DX, 0x00B2);
      } else {
        ASSERT_EQ (r.smis.size (), 1u);
        ASSERT_EQ (r.smis[0].result.calls.size (), 1u);
        EXPECT_EQ (r.smis[0].result.calls[0].status, EFI_SUCCESS);  // the raising CPU is found
        EXPECT_EQ (out.X.CX, in.X.CX);
        smis += r.smis.size ();
      }
    } else {
      chained++;
      ASSERT_EQ (seen.count, (uint16_t)(countBefore + 1)) << "AX=" << std::hex << ax << " did not reach the previous vector";
      EXPECT_EQ (seen.ax, in.X.AX);
      EXPECT_EQ (seen.bx, in.X.BX);
      EXPECT_EQ (seen.cx, in.X.CX);
      EXPECT_EQ (seen.dx, in.X.DX);
      EXPECT_EQ (seen.si, in.X.SI);
      EXPECT_EQ (seen.di, in.X.DI);
      EXPECT_EQ (seen.bp, in.X.BP);
      EXPECT_EQ (seen.ds, in.X.DS);
      EXPECT_EQ (seen.es, in.X.ES);
      EXPECT_EQ (seen.flags & kArithmeticFlags, in.E.EFlags & kArithmeticFlags) << "AX=" << std::hex << ax;
      EXPECT_TRUE (r.smis.empty ());
      // And back to the caller as they were.
      EXPECT_EQ (out.E.EAX, in.E.EAX);
      EXPECT_EQ (out.E.EBX, in.E.EBX);
      EXPECT_EQ (out.E.ECX, in.E.ECX);
      EXPECT_EQ (out.E.EDX, in.E.EDX);
      EXPECT_EQ (out.E.ESI, in.E.ESI);
      EXPECT_EQ (out.E.EDI, in.E.EDI);
      EXPECT_EQ (out.E.EBP, in.E.EBP);
      EXPECT_EQ (out.X.DS, in.X.DS);
      EXPECT_EQ (out.X.ES, in.X.ES);
      EXPECT_EQ (out.E.EFlags & kArithmeticFlags, in.E.EFlags & kArithmeticFlags);
    }
    if (::testing::Test::HasFailure ()) {
      FAIL () << "stopped at call " << i << ", AX=" << std::hex << ax;
    }
  }
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  std::printf ("INT 15h with random registers: %zu calls, none crashed; %zu chained unchanged, %zu served (%zu SMIs)\n", calls, chained,
               served, smis);
}

}  // namespace
