// The Unicorn engine of a legacy world: opening and restarting it, its hooks (interrupts, ports, bad accesses), SMIs.
#include "sim/legacy/legacy_engine.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "sim/core/smm_cpu.h"
#include "sim/core/text.h"

namespace sim {
namespace {

// Bridges a 16-bit x86 emulator and the legacy world around it: hooks registered in openEmulator
// get the Engine as user data and turn emulator events into changes of world state. Software
// interrupts are delivered through the real-mode vector table, port accesses go to the world's
// port model, and a write covering the SMI command port becomes a software SMI that exchanges
// registers with a CPU save state. A hook that cannot go on leaves its reason in the engine's
// error string and ends the run. Restarting replaces the emulator but keeps memory contents and
// page protection; register contents are not carried over.
constexpr uint32_t kFlagIf = 0x0200;
constexpr uint32_t kFlagTf = 0x0100;

}  // namespace

// Takes a snapshot for the caller or for an SMI record. The structure is zeroed first, so fields
// not filled below, reserved ones included, read as zero instead of stack garbage.
EFI_IA32_REGISTER_SET
LegacyWorld::Engine::registers () const
{
  EFI_IA32_REGISTER_SET r;
  std::memset (&r, 0, sizeof r);
  r.E.EAX = reg (UC_X86_REG_EAX);
  r.E.EBX = reg (UC_X86_REG_EBX);
  r.E.ECX = reg (UC_X86_REG_ECX);
  r.E.EDX = reg (UC_X86_REG_EDX);
  r.E.ESI = reg (UC_X86_REG_ESI);
  r.E.EDI = reg (UC_X86_REG_EDI);
  r.E.EFlags = reg (UC_X86_REG_EFLAGS);
  r.E.ES = (UINT16)reg (UC_X86_REG_ES);
  r.E.CS = (UINT16)reg (UC_X86_REG_CS);
  r.E.SS = (UINT16)reg (UC_X86_REG_SS);
  r.E.DS = (UINT16)reg (UC_X86_REG_DS);
  r.E.FS = (UINT16)reg (UC_X86_REG_FS);
  r.E.GS = (UINT16)reg (UC_X86_REG_GS);
  r.E.EBP = reg (UC_X86_REG_EBP);
  r.E.ESP = reg (UC_X86_REG_ESP);
  return r;
}

void
LegacyWorld::Engine::push16 (uint16_t value)
{
  // SP wraps within its 64 KiB segment as on a real-mode CPU: from 0 it goes to 0xFFFE. The linear
  // address is SS * 16 + SP, so SS 0x9000 with SP 0x0100 stores the value at 0x900FE.
  uint32_t sp = (reg (UC_X86_REG_SP) - 2) & 0xFFFF;
  setReg (UC_X86_REG_SP, sp);
  uint32_t at = (reg (UC_X86_REG_SS) << 4) + sp;
  uc_mem_write (uc, at, &value, 2);
}

void
LegacyWorld::Engine::onInterrupt (uc_engine *uc, uint32_t number, void *user)
{
  auto *self = static_cast<Engine *> (user);
  if ((self->reg (UC_X86_REG_CR0) & kCr0ProtectionEnable) != 0) {
    // Only the real-mode interrupt table is modelled; a BIOS's 32-bit code runs with interrupts off.
    self->error = formatText ("interrupt or exception %u in protected mode at %04X:%08X", number & 0xFF, self->reg (UC_X86_REG_CS) & 0xFFFF,
                              self->reg (UC_X86_REG_EIP));
    uc_emu_stop (uc);
    return;
  }
  uint16_t ip = (uint16_t)self->reg (UC_X86_REG_IP);
  uint16_t cs = (uint16_t)self->reg (UC_X86_REG_CS);
  uint16_t flags = (uint16_t)self->reg (UC_X86_REG_EFLAGS);
  self->push16 (flags);
  self->push16 (cs);
  self->push16 (ip);
  self->setReg (UC_X86_REG_EFLAGS, flags & ~(kFlagIf | kFlagTf));
  uint16_t vector[2] = { 0, 0 };
  uc_mem_read (uc, (number & 0xFF) * 4, vector, sizeof vector);
  self->setReg (UC_X86_REG_CS, vector[1]);
  self->setReg (UC_X86_REG_IP, vector[0]);
}

void
LegacyWorld::Engine::record (const PortAccess &access)
{
  // The world's list grows over its whole life; runPorts, when set, collects the same accesses for
  // the current run.
  world.portAccesses_.push_back (access);
  if (runPorts != nullptr) {
    runPorts->push_back (access);
  }
}

uint32_t
LegacyWorld::Engine::onIn (uc_engine *, uint32_t port, int size, void *user)
{
  auto *self = static_cast<Engine *> (user);
  // The data port sits one above the command port and is answered from the world's latch, not the
  // port model. The sum is 32-bit, so a command port of 0xFFFF does not wrap round to port 0.
  uint32_t value = port == (uint32_t)self->world.options_.smiCommandPort + 1 ? self->world.dataPort_ : self->world.ports_.in ((uint16_t)port, size);
  self->record ({ false, (uint16_t)port, (uint8_t)size, value });
  return value;
}

void
LegacyWorld::Engine::onOut (uc_engine *, uint32_t port, int size, uint32_t value, void *user)
{
  auto *self = static_cast<Engine *> (user);
  // Recorded before it takes effect, so the write that raises an SMI is already in the list when
  // the handler runs.
  self->record ({ true, (uint16_t)port, (uint8_t)size, value });
  uint32_t command = self->world.options_.smiCommandPort;
  // True when the write ends below the command port or starts above the data port. With the
  // command port at 0xB2, a word at 0xB0 passes through whole, while a word at 0xB1 covers 0xB1
  // and 0xB2 and is split.
  if (port + (uint32_t)size <= command || port > command + 1) {
    self->world.ports_.out ((uint16_t)port, size, value);
    return;
  }
  // Byte by byte over the ports it covers: the data port is written before the command port raises.
  std::optional<uint8_t> smi;
  for (int i = 0; i < size; ++i) {
    uint8_t byte = (uint8_t)(value >> (8 * i));
    if (port + i == command + 1) {
      self->world.dataPort_ = byte;
    } else if (port + i == command) {
      smi = byte;
    } else {
      self->world.ports_.out ((uint16_t)(port + i), 1, byte);
    }
  }
  if (smi) {
    self->softwareSmi (*smi);
  }
}

void
LegacyWorld::Engine::softwareSmi (uint8_t value)
{
  Platform &platform = world.platform_;
  LegacySmi smi;
  smi.value = value;
  smi.data = world.dataPort_;
  smi.port = world.options_.smiCommandPort;
  smi.cpuIndex = world.options_.smiCpu;
  smi.before = registers ();
  if (world.holdSmis_) {
    // The CPU is in SMM: the SMI waits, and the save state stays the CPU's own.
    smi.held = true;
    smi.after = smi.before;
    world.held_.push_back (smi);
    if (runSmis != nullptr) {
      runSmis->push_back (smi);
    }
    return;
  }

  struct Mirror {
    EFI_SMM_SAVE_STATE_REGISTER reg;
    int uc;
    bool writeBack;
  };
  static constexpr Mirror kMirror[] = {
    { EFI_SMM_SAVE_STATE_REGISTER_RAX, UC_X86_REG_EAX, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RBX, UC_X86_REG_EBX, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RCX, UC_X86_REG_ECX, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RDX, UC_X86_REG_EDX, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RSI, UC_X86_REG_ESI, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RDI, UC_X86_REG_EDI, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RBP, UC_X86_REG_EBP, true },
    { EFI_SMM_SAVE_STATE_REGISTER_RSP, UC_X86_REG_ESP, false },
    { EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, UC_X86_REG_EFLAGS, false },
    { EFI_SMM_SAVE_STATE_REGISTER_ES, UC_X86_REG_ES, false },
    { EFI_SMM_SAVE_STATE_REGISTER_CS, UC_X86_REG_CS, false },
    { EFI_SMM_SAVE_STATE_REGISTER_SS, UC_X86_REG_SS, false },
    { EFI_SMM_SAVE_STATE_REGISTER_DS, UC_X86_REG_DS, false },
    { EFI_SMM_SAVE_STATE_REGISTER_FS, UC_X86_REG_FS, false },
    { EFI_SMM_SAVE_STATE_REGISTER_GS, UC_X86_REG_GS, false },
  };
  CpuSaveState &state = platform.smmCpus ().saveState (smi.cpuIndex);
  uint64_t written[std::size (kMirror)];
  for (size_t i = 0; i < std::size (kMirror); ++i) {
    written[i] = reg (kMirror[i].uc);
    state.set (kMirror[i].reg, written[i]);
  }
  smi.result = platform.smmCpus ().raiseSoftwareSmi (value, smi.cpuIndex, smi.data);
  CpuSaveState &after = platform.smmCpus ().saveState (smi.cpuIndex);
  for (size_t i = 0; i < std::size (kMirror); ++i) {
    uint64_t now = after.get (kMirror[i].reg);
    if (kMirror[i].writeBack && now != written[i]) {
      setReg (kMirror[i].uc, (uint32_t)now);
    }
  }
  smi.after = registers ();
  world.smis_.push_back (smi);
  if (runSmis != nullptr) {
    runSmis->push_back (smi);
  }
}

std::optional<LegacySmi>
LegacyWorld::takeHeldSmi ()
{
  if (held_.empty ()) {
    return std::nullopt;
  }
  LegacySmi smi = held_.front ();
  held_.erase (held_.begin ());
  smi.result = platform_.smmCpus ().raiseSoftwareSmi (smi.value, smi.cpuIndex, smi.data);
  smis_.push_back (smi);
  return smi;
}

bool
LegacyWorld::Engine::onBadAccess (uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
{
  auto *self = static_cast<Engine *> (user);
  auto where = [&] {
    return formatText (" (16-bit code at %04X:%04X)", self->reg (UC_X86_REG_CS) & 0xFFFF, self->reg (UC_X86_REG_IP) & 0xFFFF);
  };
  uint32_t a = (uint32_t)address;
  bool inRegion = a >= kLegacyRegionStart && a - kLegacyRegionStart < kLegacyRegionSize;
  if (type == UC_MEM_WRITE_PROT && inRegion && self->world.locked (a)) {
    self->error = formatText ("write to locked legacy region at 0x%X", a) + where ();
  } else if (inRegion && !self->world.decoded (a)) {
    self->error = formatText ("access to the legacy region at 0x%X while it is not decoded", a) + where ();
  } else {
    self->error = formatText ("16-bit access to undecoded memory at 0x%X, %d bytes", a, size) + where ();
  }
  return false;
}

void
LegacyWorld::openEmulator ()
{
  uc_engine *uc = nullptr;
  if (uc_open (UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) {
    throw std::runtime_error ("legacy world: cannot open the 16-bit emulator");
  }
  // Stored before mapping so that the Engine's destructor closes the emulator if a mapping below
  // throws.
  engine_->uc = uc;
  if (uc_mem_map (uc, 0, kConventionalMemorySize, UC_PROT_ALL) != UC_ERR_OK ||
      uc_mem_map_ptr (uc, kLegacyRegionStart, kLegacyRegionSize, UC_PROT_ALL, region_) != UC_ERR_OK ||
      uc_mem_map (uc, kHighPmmStart, kHighPmmSize, UC_PROT_ALL) != UC_ERR_OK) {
    throw std::runtime_error ("legacy world: cannot map the emulator's memory");
  }
  // The handle is overwritten by each call and not kept: the hooks stay until the emulator is
  // closed. A begin of 1 with an end of 0 makes a hook cover every address.
  uc_hook hook;
  uc_hook_add (uc, &hook, UC_HOOK_INTR, (void *)&Engine::onInterrupt, engine_.get (), 1, 0);
  uc_hook_add (uc, &hook, UC_HOOK_INSN, (void *)&Engine::onIn, engine_.get (), 1, 0, UC_X86_INS_IN);
  uc_hook_add (uc, &hook, UC_HOOK_INSN, (void *)&Engine::onOut, engine_.get (), 1, 0, UC_X86_INS_OUT);
  uc_hook_add (uc, &hook, UC_HOOK_MEM_INVALID, (void *)&Engine::onBadAccess, engine_.get (), 1, 0);
}

// A run that stopped inside a 32-bit excursion leaves the emulator in protected mode, and writing CR0
// from outside does not bring its translation state back to real mode: a fresh emulator takes over the
// same memory (the legacy region is shared with the host anyway; the rest is copied across).
void
LegacyWorld::restartEmulator ()
{
  // These two ranges live inside the emulator and vanish with uc_close, so they are copied out
  // first.
  std::vector<uint8_t> conventional (kConventionalMemorySize), high (kHighPmmSize);
  uc_mem_read (engine_->uc, 0, conventional.data (), conventional.size ());
  uc_mem_read (engine_->uc, kHighPmmStart, high.data (), high.size ());
  uc_close (engine_->uc);
  // Cleared so that the destructor does not close the old handle again if opening the new one
  // throws.
  engine_->uc = nullptr;
  openEmulator ();
  uc_mem_write (engine_->uc, 0, conventional.data (), conventional.size ());
  uc_mem_write (engine_->uc, kHighPmmStart, high.data (), high.size ());
  // The new mapping starts with full access; this puts the lock and decode state of every region
  // page back in force.
  applyProtection (0, kPages - 1);
}

// Drops every translated block: the driver writes code through the host mapping, which the emulator
// cannot see.
void
LegacyWorld::dropTranslations ()
{
  // Conventional memory has no per-page decode state, so one call covers the range.
  uc_ctl_remove_cache (engine_->uc, 0, kConventionalMemorySize);
  // Page by page over decoded pages only: removing translations reads the pages, and an undecoded
  // page is unreadable on the host.
  for (uint32_t page = 0; page < kPages; ++page) {
    if (pageDecoded_[page]) {
      uint64_t start = kLegacyRegionStart + (uint64_t)page * kLegacyPageSize;
      uc_ctl_remove_cache (engine_->uc, start, start + kLegacyPageSize);
    }
  }
}

}  // namespace sim
