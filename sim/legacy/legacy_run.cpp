// 16-bit runs in a legacy world: far calls, interrupts through the vector table, the client program at 07C0:0000.
#include "sim/legacy/legacy_engine.h"

#include <cstring>

#include "sim/core/text.h"

namespace sim {
namespace {

// A bit outside this mask is dropped from the caller's EFlags; TF, for one, cannot be switched on
// through regs.
constexpr uint32_t kFlagsLoaded = 0x0CD5;  // CF PF AF ZF SF DF OF taken from the caller
constexpr uint32_t kFlagsFixed = 0x0202;   // reserved bit 1, IF
constexpr uint32_t kUntilNever = 0xFFFFFFFF;

}  // namespace

Run16Result
LegacyWorld::run (uint16_t segment, uint16_t offset, const EFI_IA32_REGISTER_SET &regs, std::span<uint8_t> stack, bool pushFlags,
                  uint64_t bound)
{
  Engine &e = *engine_;
  Run16Result result;
  result.before = regs;
  e.error.clear ();
  e.runSmis = &result.smis;
  e.runPorts = &result.ports;

  e.setReg (UC_X86_REG_EAX, regs.E.EAX);
  e.setReg (UC_X86_REG_EBX, regs.E.EBX);
  e.setReg (UC_X86_REG_ECX, regs.E.ECX);
  e.setReg (UC_X86_REG_EDX, regs.E.EDX);
  e.setReg (UC_X86_REG_ESI, regs.E.ESI);
  e.setReg (UC_X86_REG_EDI, regs.E.EDI);
  e.setReg (UC_X86_REG_EBP, regs.E.EBP);
  uint32_t flags = (regs.E.EFlags & kFlagsLoaded) | kFlagsFixed;
  e.setReg (UC_X86_REG_EFLAGS, flags);
  e.setReg (UC_X86_REG_DS, regs.E.DS);
  e.setReg (UC_X86_REG_ES, regs.E.ES);
  e.setReg (UC_X86_REG_FS, regs.E.FS);
  e.setReg (UC_X86_REG_GS, regs.E.GS);
  e.setReg (UC_X86_REG_SS, kStackSegment);
  uint32_t sp = kStackTop - (uint32_t)((stack.size () + 1) & ~size_t{ 1 });
  e.setReg (UC_X86_REG_ESP, sp);
  uint32_t stackLinear = ((uint32_t)kStackSegment << 4) + sp;
  if (!stack.empty ()) {
    uc_mem_write (e.uc, stackLinear, stack.data (), stack.size ());
  }
  if (pushFlags) {
    e.push16 ((uint16_t)flags);
  }
  e.push16 (0);  // return to 0000:kReturnStubOffset
  e.push16 (kReturnStubOffset);
  e.setReg (UC_X86_REG_CS, segment);
  e.setReg (UC_X86_REG_EIP, offset);

  dropTranslations ();  // code may have been written since the last run
  uint64_t begin = ((uint64_t)segment << 4) + offset;
  uc_err err = uc_emu_start (e.uc, begin, kUntilNever, 0, bound);

  uint32_t cs = e.reg (UC_X86_REG_CS) & 0xFFFF;
  uint32_t ip = e.reg (UC_X86_REG_IP) & 0xFFFF;
  result.after = e.registers ();
  result.carry = (result.after.E.EFlags & EFI_FLAGS_CARRY) != 0;
  if (!stack.empty ()) {
    uc_mem_read (e.uc, stackLinear, stack.data (), stack.size ());
  }
  if (!e.error.empty ()) {
    result.error = e.error;  // a callback stopped the run
  } else if (err != UC_ERR_OK) {
    result.error = formatText ("%s at %04X:%04X", uc_strerror (err), cs, ip);
  } else if (cs == 0 && ip == kReturnStubOffset + 1u) {
    result.completed = true;
  } else if (cs == 0 && ip == kReverseThunkOffset + 1u) {
    result.error = "the 16-bit code called the CSM's reverse thunk at 0000:0610, which the simulator does not serve";
  } else {
    uint32_t linear = (cs << 4) + ip;
    bool halted = linear > 0 && read8 (linear - 1) == kHlt;
    result.error = halted ? formatText ("halted at %04X:%04X", cs, (ip - 1) & 0xFFFF)
                          : formatText ("instruction bound of %llu exceeded at %04X:%04X", (unsigned long long)bound, cs, ip);
  }
  e.runSmis = nullptr;
  e.runPorts = nullptr;
  if ((e.reg (UC_X86_REG_CR0) & kCr0ProtectionEnable) != 0) {
    restartEmulator ();  // every call starts in real mode
  }
  return result;
}

Run16Result
LegacyWorld::farCall (uint16_t segment, uint16_t offset, const EFI_IA32_REGISTER_SET &regs, std::span<uint8_t> stack)
{
  return run (segment, offset, regs, stack, false, options_.instructionBound);
}

// The vector is read at call time, so a handler hooked by an earlier run is the one entered.
Run16Result
LegacyWorld::interrupt (uint8_t number, const EFI_IA32_REGISTER_SET &regs)
{
  auto [segment, offset] = vector (number);
  return run (segment, offset, regs, {}, true, options_.instructionBound);
}

Run16Result
LegacyWorld::runClient (std::span<const uint8_t> code, const EFI_IA32_REGISTER_SET &regs)
{
  if (code.empty () || code.size () > kClientMaxSize) {
    Run16Result refused;
    refused.before = regs;
    refused.error = formatText ("client program of %zu bytes (1 to %u allowed)", code.size (), kClientMaxSize);
    return refused;
  }
  write ((uint32_t)kClientSegment << 4, code);
  return farCall (kClientSegment, 0, regs);
}

std::pair<uint16_t, uint16_t>
LegacyWorld::vector (uint8_t number) const
{
  // An entry is four bytes, offset first: vector 15h has its offset at 0x54 and its segment at
  // 0x56.
  return { read16 (number * 4u + 2), read16 (number * 4u) };
}

uint32_t
LegacyWorld::vectorLinear (uint8_t number) const
{
  auto [segment, offset] = vector (number);
  return ((uint32_t)segment << 4) + offset;
}

std::string
portAccessText (const PortAccess &access)
{
  return formatText ("%s 0x%X, %u byte%s: 0x%X", access.write ? "out" : "in", access.port, access.width, access.width == 1 ? "" : "s", access.value);
}

std::vector<std::string>
portAccessTexts (std::span<const PortAccess> accesses)
{
  std::vector<std::string> texts;
  for (const PortAccess &a : accesses) {
    texts.push_back (portAccessText (a));
  }
  return texts;
}

EFI_IA32_REGISTER_SET
registers16 (uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx)
{
  EFI_IA32_REGISTER_SET regs;
  // Clears the upper register halves, the segments and the flags too, so DS and ES are 0 unless
  // the caller sets them.
  std::memset (&regs, 0, sizeof regs);
  regs.X.AX = ax;
  regs.X.BX = bx;
  regs.X.CX = cx;
  regs.X.DX = dx;
  return regs;
}

}  // namespace sim
