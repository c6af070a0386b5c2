#include "sim/legacy/legacy_bios.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Guids.h"
#include "sim/core/text.h"
#include "sim/legacy/legacy_protocols.h"

namespace sim {
namespace {

constexpr uint32_t kPages = kLegacyRegionSize / kLegacyPageSize;
constexpr uint32_t kFlagsLoaded = 0x0CD5;       // CF PF AF ZF SF DF OF taken from the caller
constexpr uint32_t kFlagsFixed = 0x0202;        // reserved bit 1, IF
constexpr uint32_t kFlagIf = 0x0200;
constexpr uint32_t kFlagTf = 0x0100;
constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kUntilNever = 0xFFFFFFFF;
constexpr uint32_t kCr0ProtectionEnable = 0x1;
// The fields a table must hold for its dispatcher to be called.
constexpr uint32_t kMinimumTableLength = offsetof (EFI_COMPATIBILITY16_TABLE, Compatibility16CallOffset) + 2;

enum { kLock, kUnlock, kBootLock, kDecodeOn, kDecodeOff };

struct WorldSlot {
  std::unique_ptr<LegacyWorld> world;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The emulator and its callbacks.

struct LegacyWorld::Engine {
  LegacyWorld &world;
  uc_engine *uc = nullptr;
  std::string error;                          // set by a callback that stopped the run
  std::vector<LegacySmi> *runSmis = nullptr;

  explicit Engine (LegacyWorld &w) : world (w) {}
  ~Engine ()
  {
    if (uc != nullptr) {
      uc_close (uc);
    }
  }

  uint32_t reg (int id) const
  {
    uint32_t value = 0;
    uc_reg_read (uc, id, &value);
    return value;
  }
  void setReg (int id, uint32_t value) { uc_reg_write (uc, id, &value); }

  EFI_IA32_REGISTER_SET registers () const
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

  void push16 (uint16_t value)
  {
    uint32_t sp = (reg (UC_X86_REG_SP) - 2) & 0xFFFF;
    setReg (UC_X86_REG_SP, sp);
    uint32_t at = (reg (UC_X86_REG_SS) << 4) + sp;
    uc_mem_write (uc, at, &value, 2);
  }

  static void onInterrupt (uc_engine *uc, uint32_t number, void *user)
  {
    auto *self = static_cast<Engine *> (user);
    if ((self->reg (UC_X86_REG_CR0) & kCr0ProtectionEnable) != 0) {
      // Only the real-mode interrupt table is modelled; a BIOS's 32-bit code runs with interrupts off.
      self->error = format ("interrupt or exception %u in protected mode at %04X:%08X", number & 0xFF, self->reg (UC_X86_REG_CS) & 0xFFFF,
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
    uint16_t vector[2] = {0, 0};
    uc_mem_read (uc, (number & 0xFF) * 4, vector, sizeof vector);
    self->setReg (UC_X86_REG_CS, vector[1]);
    self->setReg (UC_X86_REG_IP, vector[0]);
  }

  static uint32_t onIn (uc_engine *, uint32_t port, int size, void *user)
  {
    auto *self = static_cast<Engine *> (user);
    if (port == (uint32_t)self->world.options_.smiCommandPort + 1) {
      return self->world.dataPort_;
    }
    return self->world.ports_.in ((uint16_t)port, size);
  }

  static void onOut (uc_engine *, uint32_t port, int size, uint32_t value, void *user)
  {
    auto *self = static_cast<Engine *> (user);
    uint16_t command = self->world.options_.smiCommandPort;
    if (port == (uint32_t)command + 1) {
      self->world.dataPort_ = (uint8_t)value;
    } else if (port == command) {
      self->softwareSmi ((uint8_t)value);
    } else {
      self->world.ports_.out ((uint16_t)port, size, value);
    }
  }

  void softwareSmi (uint8_t value)
  {
    Platform &platform = world.platform_;
    LegacySmi smi;
    smi.value = value;
    smi.data = world.dataPort_;
    smi.port = world.options_.smiCommandPort;
    smi.cpuIndex = world.options_.smiCpu;
    smi.before = registers ();

    struct Mirror {
      EFI_SMM_SAVE_STATE_REGISTER reg;
      int uc;
      bool writeBack;
    };
    static constexpr Mirror kMirror[] = {
      {EFI_SMM_SAVE_STATE_REGISTER_RAX, UC_X86_REG_EAX, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RBX, UC_X86_REG_EBX, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RCX, UC_X86_REG_ECX, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RDX, UC_X86_REG_EDX, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RSI, UC_X86_REG_ESI, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RDI, UC_X86_REG_EDI, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RBP, UC_X86_REG_EBP, true},
      {EFI_SMM_SAVE_STATE_REGISTER_RSP, UC_X86_REG_ESP, false},
      {EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, UC_X86_REG_EFLAGS, false},
      {EFI_SMM_SAVE_STATE_REGISTER_ES, UC_X86_REG_ES, false},
      {EFI_SMM_SAVE_STATE_REGISTER_CS, UC_X86_REG_CS, false},
      {EFI_SMM_SAVE_STATE_REGISTER_SS, UC_X86_REG_SS, false},
      {EFI_SMM_SAVE_STATE_REGISTER_DS, UC_X86_REG_DS, false},
      {(EFI_SMM_SAVE_STATE_REGISTER)24, UC_X86_REG_FS, false},
      {(EFI_SMM_SAVE_STATE_REGISTER)25, UC_X86_REG_GS, false},
    };
    CpuSaveState &state = platform.saveState (smi.cpuIndex);
    uint64_t written[std::size (kMirror)];
    for (size_t i = 0; i < std::size (kMirror); ++i) {
      written[i] = reg (kMirror[i].uc);
      state.set (kMirror[i].reg, written[i]);
    }
    smi.result = platform.raiseSoftwareSmi (value, smi.cpuIndex, smi.data);
    CpuSaveState &after = platform.saveState (smi.cpuIndex);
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

  static bool onBadAccess (uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
  {
    auto *self = static_cast<Engine *> (user);
    auto where = [&] {
      return format (" (16-bit code at %04X:%04X)", self->reg (UC_X86_REG_CS) & 0xFFFF, self->reg (UC_X86_REG_IP) & 0xFFFF);
    };
    uint32_t a = (uint32_t)address;
    bool inRegion = a >= kLegacyRegionStart && a - kLegacyRegionStart < kLegacyRegionSize;
    if (type == UC_MEM_WRITE_PROT && inRegion && self->world.locked (a)) {
      self->error = format ("write to locked legacy region at 0x%X", a) + where ();
    } else if (inRegion && !self->world.decoded (a)) {
      self->error = format ("access to the legacy region at 0x%X while it is not decoded", a) + where ();
    } else {
      self->error = format ("16-bit access to undecoded memory at 0x%X, %d bytes", a, size) + where ();
    }
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// The world.

LegacyWorld::LegacyWorld (Platform &platform, LegacyOptions options)
    : platform_ (platform), options_ (std::move (options)), engine_ (std::make_unique<Engine> (*this)),
      pageLocked_ (kPages, 0), pageBootLocked_ (kPages, 0), pageDecoded_ (kPages, 1)
{
  biosPath_ = options_.biosPath.empty () ? std::string (TARVELO_IMAGE_DIR) + "/Compatibility16.bin" : options_.biosPath;
  std::ifstream in (biosPath_, std::ios::binary);
  if (!in) {
    throw std::runtime_error ("Compatibility16 BIOS " + biosPath_ + ": cannot read it");
  }
  std::vector<uint8_t> bios ((std::istreambuf_iterator<char> (in)), {});
  if (bios.empty () || bios.size () > kBiosMaxSize) {
    throw std::runtime_error (format ("Compatibility16 BIOS %s: %zu bytes; 1 to %u (0x%X) fit below 1 MiB in E0000h-FFFFFh", biosPath_.c_str (),
                                      bios.size (), kBiosMaxSize, kBiosMaxSize));
  }

  void *want = reinterpret_cast<void *> ((uintptr_t)kLegacyRegionStart);
  void *got = mmap (want, kLegacyRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) {
      munmap (got, kLegacyRegionSize);
    }
    throw std::runtime_error (format ("legacy world: cannot map 0x%X-0x%X at its own address: %s", kLegacyRegionStart,
                                      kLegacyRegionStart + kLegacyRegionSize - 1, std::strerror (errno)));
  }
  region_ = static_cast<uint8_t *> (got);
  try {
    openEmulator ();
    uint8_t stub = kHlt;
    uc_mem_write (engine_->uc, kReturnStubOffset, &stub, 1);
    uc_mem_write (engine_->uc, kReverseThunkOffset, &stub, 1);
    loadBios (bios);
    if (options_.initializeBios) {
      initializeBios ();
    }
  } catch (...) {
    engine_.reset ();
    munmap (region_, kLegacyRegionSize);
    region_ = nullptr;
    throw;
  }
  if (options_.lockAfterSetup) {
    lock (kLegacyRegionStart, kLegacyRegionSize);
  }

  fillLegacyProtocols (legacyBios_, legacyRegion_);
}

void LegacyWorld::openEmulator ()
{
  uc_engine *uc = nullptr;
  if (uc_open (UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) {
    throw std::runtime_error ("legacy world: cannot open the 16-bit emulator");
  }
  engine_->uc = uc;
  if (uc_mem_map (uc, 0, kConventionalMemorySize, UC_PROT_ALL) != UC_ERR_OK ||
      uc_mem_map_ptr (uc, kLegacyRegionStart, kLegacyRegionSize, UC_PROT_ALL, region_) != UC_ERR_OK ||
      uc_mem_map (uc, kHighPmmStart, kHighPmmSize, UC_PROT_ALL) != UC_ERR_OK) {
    throw std::runtime_error ("legacy world: cannot map the emulator's memory");
  }
  uc_hook hook;
  uc_hook_add (uc, &hook, UC_HOOK_INTR, (void *)&Engine::onInterrupt, engine_.get (), 1, 0);
  uc_hook_add (uc, &hook, UC_HOOK_INSN, (void *)&Engine::onIn, engine_.get (), 1, 0, UC_X86_INS_IN);
  uc_hook_add (uc, &hook, UC_HOOK_INSN, (void *)&Engine::onOut, engine_.get (), 1, 0, UC_X86_INS_OUT);
  uc_hook_add (uc, &hook, UC_HOOK_MEM_INVALID, (void *)&Engine::onBadAccess, engine_.get (), 1, 0);
}

// A run that stopped inside a 32-bit excursion leaves the emulator in protected mode, and writing CR0
// from outside does not bring its translation state back to real mode: a fresh emulator takes over the
// same memory (the legacy region is shared with the host anyway; the rest is copied across).
void LegacyWorld::restartEmulator ()
{
  std::vector<uint8_t> conventional (kConventionalMemorySize), high (kHighPmmSize);
  uc_mem_read (engine_->uc, 0, conventional.data (), conventional.size ());
  uc_mem_read (engine_->uc, kHighPmmStart, high.data (), high.size ());
  uc_close (engine_->uc);
  engine_->uc = nullptr;
  openEmulator ();
  uc_mem_write (engine_->uc, 0, conventional.data (), conventional.size ());
  uc_mem_write (engine_->uc, kHighPmmStart, high.data (), high.size ());
  for (uint32_t page = 0; page < kPages; ++page) {
    applyProtection (page);
  }
}

// Placed as a CSM places it, so that its last byte is at FFFFFh; the table is the first "$EFI" on a
// 16-byte boundary whose TableLength bytes sum to 0 and hold the dispatcher's address.
void LegacyWorld::loadBios (const std::vector<uint8_t> &bios)
{
  biosSize_ = (uint32_t)bios.size ();
  biosBase_ = kLegacyRegionStart + kLegacyRegionSize - biosSize_;
  std::memcpy (region_ + (biosBase_ - kLegacyRegionStart), bios.data (), bios.size ());

  std::string rejected;
  for (uint32_t a = (biosBase_ + 15) & ~15u; a <= 0xFFFF0; a += 16) {
    if (read32 (a) != EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      continue;
    }
    uint32_t length = read8 (a + offsetof (EFI_COMPATIBILITY16_TABLE, TableLength));
    uint8_t sum = 0;
    for (uint8_t b : read (a, length)) {
      sum = (uint8_t)(sum + b);
    }
    if (length >= kMinimumTableLength && a + length <= 0x100000 && sum == 0) {
      tableAddress_ = a;
      return;
    }
    if (rejected.empty ()) {
      rejected = format ("; the one at 0x%X has TableLength %u and sums to 0x%02X", a, length, sum);
    }
  }
  throw std::runtime_error (format ("Compatibility16 BIOS %s: no EFI_COMPATIBILITY16_TABLE (\"$EFI\" on a 16-byte boundary, "
                                    "at least %u bytes, summing to 0)",
                                    biosPath_.c_str (), kMinimumTableLength) +
                            rejected);
}

// Legacy16InitializeYourself with ES:BX at the initialisation table: the BIOS gets the pools and the
// thunk area, and must answer AX = 0 with CF clear.
void LegacyWorld::initializeBios ()
{
  EFI_TO_COMPATIBILITY16_INIT_TABLE &t = initTable_;
  std::memset (&t, 0, sizeof t);
  t.BiosLessThan1MB = 0;                      // conventional memory starts at 0, up to 640 KiB
  t.HiPmmMemory = kHighPmmStart;
  t.HiPmmMemorySizeInBytes = kHighPmmSize;
  t.ReverseThunkCallSegment = 0;
  t.ReverseThunkCallOffset = kReverseThunkOffset;
  t.ThunkStart = kThunkStart;
  t.ThunkSizeInBytes = kThunkSize;
  t.LowPmmMemory = kLowPmmStart;
  t.LowPmmMemorySizeInBytes = kLowPmmSize;
  uc_mem_write (engine_->uc, kInitTableAddress, &t, sizeof t);

  EFI_IA32_REGISTER_SET regs = registers16 (Legacy16InitializeYourself, (uint16_t)kInitTableAddress);
  regs.X.ES = 0;
  initResult_ = run (callSegment (), callOffset (), regs, {}, false, options_.initInstructionBound);
  const Run16Result &r = initResult_;
  std::string where = format ("Compatibility16 BIOS %s: Legacy16InitializeYourself at %04X:%04X", biosPath_.c_str (), callSegment (), callOffset ());
  if (!r.completed) {
    throw std::runtime_error (where + " did not return: " + r.error);
  }
  if (r.carry || r.after.X.AX != 0) {
    throw std::runtime_error (where + format (" failed: AX=%04X, CF=%d", r.after.X.AX, r.carry ? 1 : 0));
  }
}

LegacyWorld::~LegacyWorld ()
{
  engine_.reset ();
  if (region_ != nullptr) {
    munmap (region_, kLegacyRegionSize);
  }
}

std::vector<uint8_t> LegacyWorld::read (uint32_t linear, size_t size) const
{
  std::vector<uint8_t> out (size, 0);
  for (size_t i = 0; i < size; ++i) {
    uint32_t a = linear + (uint32_t)i;
    if (a - kLegacyRegionStart < kLegacyRegionSize) {
      // Straight from the host: readable whatever the lock (decode off makes the host pages unreadable).
      if (decoded (a)) {
        out[i] = region_[a - kLegacyRegionStart];
      } else {
        out[i] = 0xFF;
      }
    } else if (a < kConventionalMemorySize || a - kHighPmmStart < kHighPmmSize) {
      uc_mem_read (engine_->uc, a, &out[i], 1);
    } else {
      out[i] = 0xFF;                          // nothing decodes there
    }
  }
  return out;
}

uint16_t LegacyWorld::read16 (uint32_t linear) const
{
  auto b = read (linear, 2);
  return (uint16_t)(b[0] | (b[1] << 8));
}

uint32_t LegacyWorld::read32 (uint32_t linear) const
{
  auto b = read (linear, 4);
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

void LegacyWorld::write (uint32_t linear, std::span<const uint8_t> bytes)
{
  for (size_t i = 0; i < bytes.size (); ++i) {
    uint32_t a = linear + (uint32_t)i;
    if (a - kLegacyRegionStart < kLegacyRegionSize) {
      uint32_t page = (a - kLegacyRegionStart) / kLegacyPageSize;
      if (pageLocked_[page] || !pageDecoded_[page]) {
        mprotect (region_ + page * kLegacyPageSize, kLegacyPageSize, PROT_READ | PROT_WRITE);
        region_[a - kLegacyRegionStart] = bytes[i];
        applyProtection (page);
      } else {
        region_[a - kLegacyRegionStart] = bytes[i];
      }
    } else if (a < kConventionalMemorySize || a - kHighPmmStart < kHighPmmSize) {
      uc_mem_write (engine_->uc, a, &bytes[i], 1);
    } else {
      throw std::out_of_range (format ("legacy world: nothing decodes 0x%X", a));
    }
  }
  dropTranslations ();
}

// Drops every translated block: the driver writes code through the host mapping, which the emulator
// cannot see.
void LegacyWorld::dropTranslations ()
{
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

uint8_t *LegacyWorld::host (uint32_t linear)
{
  return linear - kLegacyRegionStart < kLegacyRegionSize ? region_ + (linear - kLegacyRegionStart) : nullptr;
}

bool LegacyWorld::locked (uint32_t linear) const
{
  return linear - kLegacyRegionStart < kLegacyRegionSize && pageLocked_[(linear - kLegacyRegionStart) / kLegacyPageSize] != 0;
}

bool LegacyWorld::decoded (uint32_t linear) const
{
  return linear - kLegacyRegionStart < kLegacyRegionSize && pageDecoded_[(linear - kLegacyRegionStart) / kLegacyPageSize] != 0;
}

void LegacyWorld::applyProtection (uint32_t page)
{
  int host = !pageDecoded_[page] ? PROT_NONE : pageLocked_[page] ? PROT_READ : PROT_READ | PROT_WRITE;
  uint32_t perms = !pageDecoded_[page] ? UC_PROT_NONE : pageLocked_[page] ? (UC_PROT_READ | UC_PROT_EXEC) : UC_PROT_ALL;
  mprotect (region_ + page * kLegacyPageSize, kLegacyPageSize, host);
  uc_mem_protect (engine_->uc, kLegacyRegionStart + page * kLegacyPageSize, kLegacyPageSize, perms);
}

EFI_STATUS LegacyWorld::setState (uint32_t start, uint32_t length, int what)
{
  uint64_t end = (uint64_t)start + length;
  if (start < 0xC0000 || end > 0x100000 || length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t from = std::max<uint64_t> (start, kLegacyRegionStart);
  if (from >= end) {
    return EFI_SUCCESS;                       // C0000h-DFFFFh: accepted, nothing behind it
  }
  uint32_t first = (uint32_t)((from - kLegacyRegionStart) / kLegacyPageSize);
  uint32_t last = (uint32_t)((end - 1 - kLegacyRegionStart) / kLegacyPageSize);
  if (what == kUnlock) {
    for (uint32_t page = first; page <= last; ++page) {
      if (pageBootLocked_[page]) {
        return EFI_ACCESS_DENIED;
      }
    }
  }
  for (uint32_t page = first; page <= last; ++page) {
    switch (what) {
    case kLock: pageLocked_[page] = 1; break;
    case kUnlock: pageLocked_[page] = 0; break;
    case kBootLock: pageLocked_[page] = 1; pageBootLocked_[page] = 1; break;
    case kDecodeOn: pageDecoded_[page] = 1; break;
    case kDecodeOff: pageDecoded_[page] = 0; break;
    }
    applyProtection (page);                   // the emulator empties its TLB on a protection change
  }
  return EFI_SUCCESS;
}

EFI_STATUS LegacyWorld::lock (uint32_t start, uint32_t length) { return setState (start, length, kLock); }
EFI_STATUS LegacyWorld::unlock (uint32_t start, uint32_t length) { return setState (start, length, kUnlock); }
EFI_STATUS LegacyWorld::bootLock (uint32_t start, uint32_t length) { return setState (start, length, kBootLock); }
EFI_STATUS LegacyWorld::decode (uint32_t start, uint32_t length, bool on) { return setState (start, length, on ? kDecodeOn : kDecodeOff); }

std::string LegacyWorld::explainCrash (const RunResult &run)
{
  uint64_t a = run.faultAddress;
  if (run.outcome != RunResult::Outcome::Crashed || a - kLegacyRegionStart >= kLegacyRegionSize) {
    return {};
  }
  std::string text = !decoded ((uint32_t)a) ? format ("access to the legacy region at 0x%X while it is not decoded", (uint32_t)a)
                     : locked ((uint32_t)a) ? format ("write to locked legacy region at 0x%X", (uint32_t)a)
                                            : std::string ();
  if (!text.empty ()) {
    platform_.recordFault (FaultKind::Misuse, text);
  }
  return text;
}

Run16Result LegacyWorld::run (uint16_t segment, uint16_t offset, const EFI_IA32_REGISTER_SET &regs, std::span<uint8_t> stack, bool pushFlags,
                               uint64_t bound)
{
  Engine &e = *engine_;
  Run16Result result;
  result.before = regs;
  e.error.clear ();
  e.runSmis = &result.smis;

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
  uint32_t sp = kStackTop - (uint32_t)((stack.size () + 1) & ~size_t{1});
  e.setReg (UC_X86_REG_ESP, sp);
  uint32_t stackLinear = ((uint32_t)kStackSegment << 4) + sp;
  if (!stack.empty ()) {
    uc_mem_write (e.uc, stackLinear, stack.data (), stack.size ());
  }
  if (pushFlags) {
    e.push16 ((uint16_t)flags);
  }
  e.push16 (0);                               // return to 0000:kReturnStubOffset
  e.push16 (kReturnStubOffset);
  e.setReg (UC_X86_REG_CS, segment);
  e.setReg (UC_X86_REG_EIP, offset);

  dropTranslations ();                        // code may have been written since the last run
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
    result.error = e.error;                   // a callback stopped the run
  } else if (err != UC_ERR_OK) {
    result.error = format ("%s at %04X:%04X", uc_strerror (err), cs, ip);
  } else if (cs == 0 && ip == kReturnStubOffset + 1u) {
    result.completed = true;
  } else if (cs == 0 && ip == kReverseThunkOffset + 1u) {
    result.error = "the 16-bit code called the CSM's reverse thunk at 0000:0610, which the simulator does not serve";
  } else {
    uint32_t linear = (cs << 4) + ip;
    bool halted = linear > 0 && read8 (linear - 1) == kHlt;
    result.error = halted ? format ("halted at %04X:%04X", cs, (ip - 1) & 0xFFFF)
                          : format ("instruction bound of %llu exceeded at %04X:%04X", (unsigned long long)bound, cs, ip);
  }
  e.runSmis = nullptr;
  if ((e.reg (UC_X86_REG_CR0) & kCr0ProtectionEnable) != 0) {
    restartEmulator ();                       // every call starts in real mode
  }
  return result;
}

Run16Result LegacyWorld::farCall (uint16_t segment, uint16_t offset, const EFI_IA32_REGISTER_SET &regs, std::span<uint8_t> stack)
{
  return run (segment, offset, regs, stack, false, options_.instructionBound);
}

Run16Result LegacyWorld::interrupt (uint8_t number, const EFI_IA32_REGISTER_SET &regs)
{
  auto [segment, offset] = vector (number);
  return run (segment, offset, regs, {}, true, options_.instructionBound);
}

Run16Result LegacyWorld::runClient (std::span<const uint8_t> code, const EFI_IA32_REGISTER_SET &regs)
{
  if (code.empty () || code.size () > kClientMaxSize) {
    Run16Result refused;
    refused.before = regs;
    refused.error = format ("client program of %zu bytes (1 to %u allowed)", code.size (), kClientMaxSize);
    return refused;
  }
  write ((uint32_t)kClientSegment << 4, code);
  return farCall (kClientSegment, 0, regs);
}

std::pair<uint16_t, uint16_t> LegacyWorld::vector (uint8_t number) const
{
  return {read16 (number * 4u + 2), read16 (number * 4u)};
}

uint32_t LegacyWorld::vectorLinear (uint8_t number) const
{
  auto [segment, offset] = vector (number);
  return ((uint32_t)segment << 4) + offset;
}

uint16_t LegacyWorld::callSegment () const
{
  return tableAddress_ == 0 ? 0 : read16 (tableAddress_ + offsetof (EFI_COMPATIBILITY16_TABLE, Compatibility16CallSegment));
}

uint16_t LegacyWorld::callOffset () const
{
  return tableAddress_ == 0 ? 0 : read16 (tableAddress_ + offsetof (EFI_COMPATIBILITY16_TABLE, Compatibility16CallOffset));
}

Run16Result LegacyWorld::getTableAddress (uint16_t region, uint16_t length, uint16_t alignment)
{
  return farCall (callSegment (), callOffset (), registers16 (Legacy16GetTableAddress, region, length, alignment));
}

// ---------------------------------------------------------------------------------------------

LegacyWorld &installLegacyWorld (Platform &platform, LegacyOptions options)
{
  WorldSlot &slot = platform.component<WorldSlot> ();
  if (slot.world) {
    throw std::logic_error ("legacy world: already installed on this platform");
  }
  slot.world = std::make_unique<LegacyWorld> (platform, std::move (options));
  LegacyWorld &world = *slot.world;
  if (world.options ().installProtocols) {
    EFI_HANDLE handle = platform.bootProtocols ().install (gEfiLegacyBiosProtocolGuid, world.legacyBios ());
    platform.bootProtocols ().install (gEfiLegacyRegion2ProtocolGuid, world.legacyRegion (), handle);
    world.handle_ = handle;
  }
  return world;
}

LegacyWorld *legacyWorld (Platform &platform)
{
  return platform.component<WorldSlot> ().world.get ();
}

EFI_IA32_REGISTER_SET registers16 (uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx)
{
  EFI_IA32_REGISTER_SET regs;
  std::memset (&regs, 0, sizeof regs);
  regs.X.AX = ax;
  regs.X.BX = bx;
  regs.X.CX = cx;
  regs.X.DX = dx;
  return regs;
}

std::vector<uint8_t> assemble16 (std::string_view source)
{
  char dir[] = "/tmp/tarvelo-asm-XXXXXX";
  if (mkdtemp (dir) == nullptr) {
    throw std::runtime_error ("assemble16: no temporary directory");
  }
  std::string base = dir;
  std::string src = base + "/in.asm", out = base + "/out.bin", log = base + "/log.txt";
  {
    std::ofstream f (src);
    f << "bits 16\n" << source << "\n";
  }
  std::string command = "nasm -f bin -o '" + out + "' '" + src + "' > '" + log + "' 2>&1";
  int rc = std::system (command.c_str ());
  std::ifstream binary (out, std::ios::binary);
  std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (binary)), {});
  std::ifstream messages (log);
  std::string text ((std::istreambuf_iterator<char> (messages)), {});
  std::remove (src.c_str ());
  std::remove (out.c_str ());
  std::remove (log.c_str ());
  rmdir (dir);
  if (rc != 0) {
    throw std::runtime_error ("assemble16: nasm failed: " + text);
  }
  return bytes;
}

}  // namespace sim
