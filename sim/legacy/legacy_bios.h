// The legacy world of the simulator: memory below 1 MiB, a Compatibility16 BIOS (ours, or a platform's
// own binary), 16-bit execution in Unicorn, EFI_LEGACY_BIOS_PROTOCOL and EFI_LEGACY_REGION2_PROTOCOL.
//
// The BIOS is set up as a CSM sets one up: the binary is placed so that it ends at 1 MiB, its
// EFI_COMPATIBILITY16_TABLE is found by signature ("$EFI", on a 16-byte boundary) and checksum, and its
// dispatcher is far-called with Legacy16InitializeYourself (AX = 0, ES:BX = the
// EFI_TO_COMPATIBILITY16_INIT_TABLE) before anything else. A binary that cannot be used, has no valid
// table, fails that call or does not return from it within the step bound stops the installation with
// a std::runtime_error that says which.
//
// Memory. E0000h-FFFFFh is host memory mapped at those very addresses and shared with the emulator, so
// the driver's direct physical reads and writes and the 16-bit code see the same bytes. Conventional
// memory 0-9FFFFh (interrupt table, BDA, the 16-bit stack, client programs, the BIOS's low pools) and
// the BIOS's high pool exist in the emulator only (a host mapping below 64 KiB is not allowed).
// A0000h-DFFFFh is not decoded: 16-bit accesses there stop the run.
//
// Conventional memory used by the world itself:
//   0000:0600  thunk area (ThunkStart, 256 bytes): the return stub (HLT) that far calls and interrupts
//              return to; at 0000:0610 the reverse thunk the BIOS is given (a HLT: calling back into
//              the CSM is not served and stops the run); at 0000:0680 the initialisation table
//   07C0:0000  client programs (runClient), at most kClientMaxSize bytes, far-called, ending with RETF
//   9000:F000  top of the 16-bit stack
// Memory given to the BIOS for its pools, which the world never writes (a BIOS may run its handlers
// from there): LowPmmMemory 10000h-7FFFFh and HiPmmMemory 1000000h-10FFFFFh (1 MiB at 16 MiB, for its
// 32-bit protected-mode code).
//
// Ports. The software-SMI ports are the world's own (below); every other port answers as an idle
// platform does (idle_ports.h): PCI configuration reads 0xFFFFFFFF, CMOS 0, the interrupt
// controllers keep their masks.
//
// The legacy region is locked (read-only) after the BIOS initialised itself. Lock state is kept per
// 4 KiB page and enforced on both sides: the host pages are mprotect'ed read-only (a direct write by
// the driver is a SIGSEGV, reported as "write to locked legacy region at 0x..."; under the emulated
// engine the region is a device on its bus, busRead/busWrite, and such a write is dropped and recorded
// as a platform drops it), and the emulator's
// pages read/execute only (a 16-bit write stops the run with the same message). The BIOS keeps its
// allocator bookkeeping in its own data, so Legacy16GetTableAddress works only while the caller keeps
// the region unlocked, as with a real shadowed BIOS.
//
// Software SMIs. An OUT to the command port (0xB2) from 16-bit code fills the save state of `smiCpu`
// from the emulated registers (RAX..RDI, RSP, RBP, RFLAGS, ES, CS, SS, DS, FS, GS), raises the
// software SMI with the byte written (and the last byte written to the data port, 0xB3) through
// SmmCpus::raiseSoftwareSmi, copies back the registers the handlers changed with WriteSaveState, and
// resumes the 16-bit code. A wider OUT writes its bytes to consecutive ports, as the chipset decodes
// it: `out dx, ax` at 0xB2 also writes AH to the data port before the SMI is raised.
//
// Every IN and OUT of the 16-bit code is recorded (port, width, value), per run and for the world.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/legacy/idle_ports.h"
#include "sim/core/run_result.h"

namespace sim {

class LegacyWorld;
struct LegacyOptions;
LegacyWorld &installLegacyWorld (Platform &platform, LegacyOptions options);

inline constexpr uint32_t kLegacyRegionStart = 0xE0000;
inline constexpr uint32_t kLegacyRegionSize = 0x20000;
inline constexpr uint32_t kConventionalMemorySize = 0xA0000;
inline constexpr uint16_t kReturnStubOffset = 0x0600;    // segment 0
inline constexpr uint16_t kReverseThunkOffset = 0x0610;  // segment 0
inline constexpr uint16_t kClientSegment = 0x07C0;
inline constexpr uint32_t kClientMaxSize = 0x4000;
inline constexpr uint16_t kStackSegment = 0x9000;
inline constexpr uint16_t kStackTop = 0xF000;
inline constexpr uint32_t kLegacyPageSize = 0x1000;
inline constexpr uint32_t kBiosMaxSize = kLegacyRegionSize;  // a BIOS binary ends at 1 MiB
inline constexpr uint32_t kThunkStart = 0x0600;
inline constexpr uint32_t kThunkSize = 0x0100;
inline constexpr uint32_t kInitTableAddress = 0x0680;  // segment 0
inline constexpr uint32_t kLowPmmStart = 0x10000;
inline constexpr uint32_t kLowPmmSize = 0x70000;
inline constexpr uint32_t kHighPmmStart = 0x1000000;
inline constexpr uint32_t kHighPmmSize = 0x100000;

struct LegacyOptions {
  std::string biosPath;                        // the BIOS binary; empty: ours, TARVELO_IMAGE_DIR "/Compatibility16.bin"
  bool initializeBios = true;                  // far-call the BIOS's function 0 at installation
  uint64_t initInstructionBound = 20'000'000;  // for function 0, which may set up a whole BIOS
  bool lockAfterSetup = true;                  // lock the whole legacy region once the BIOS is set up
  bool installProtocols = true;                // Legacy BIOS and Legacy Region2 in the boot database
  uint16_t smiCommandPort = 0x00B2;
  uint64_t smiCpu = 0;                    // the CPU whose save state a 16-bit SMI fills
  uint64_t instructionBound = 2'000'000;  // per far call or interrupt
};

struct LegacySmi {
  uint8_t value = 0;  // the byte written to the command port
  uint8_t data = 0;   // the last byte written to the data port
  uint16_t port = 0;
  uint64_t cpuIndex = 0;
  EFI_IA32_REGISTER_SET before{};  // registers at the OUT
  EFI_IA32_REGISTER_SET after{};   // registers the 16-bit code resumed with
  SmiResult result;
  // Raised while the driver ran in SMM (its FarCall86 or Int86): the chipset holds it until SMM is
  // left, so it is taken then, with the save state the CPU has at that point, not the 16-bit registers.
  bool held = false;
};

// One IN or OUT of the 16-bit code.
struct PortAccess {
  bool write = false;
  uint16_t port = 0;
  uint8_t width = 0;   // bytes: 1, 2 or 4
  uint32_t value = 0;  // written, or answered
  bool operator== (const PortAccess &) const = default;
};

struct Run16Result {
  bool completed = false;  // returned to the stub within the instruction bound
  bool carry = false;      // CF on return
  std::string error;       // why the run stopped early
  EFI_IA32_REGISTER_SET before{};
  EFI_IA32_REGISTER_SET after{};
  std::vector<LegacySmi> smis;    // software SMIs raised during the run
  std::vector<PortAccess> ports;  // the run's port accesses, in order
};

class LegacyWorld {
 public:
  LegacyWorld (Platform &platform, LegacyOptions options);
  ~LegacyWorld ();
  LegacyWorld (const LegacyWorld &) = delete;
  LegacyWorld &operator= (const LegacyWorld &) = delete;

  const LegacyOptions &options () const { return options_; }
  // The CPU the 16-bit code runs on from now on: its SMIs fill that CPU's save state.
  void setSmiCpu (uint64_t cpu) { options_.smiCpu = cpu; }

  // -- memory (any decoded address below 1 MiB; these ignore the lock) --
  std::vector<uint8_t> read (uint32_t linear, size_t size) const;
  uint8_t read8 (uint32_t linear) const { return read (linear, 1)[0]; }
  uint16_t read16 (uint32_t linear) const;
  uint32_t read32 (uint32_t linear) const;
  void write (uint32_t linear, std::span<const uint8_t> bytes);
  uint8_t *host (uint32_t linear);  // E0000h-FFFFFh only, else null

  // -- the legacy region --
  bool locked (uint32_t linear) const;
  bool decoded (uint32_t linear) const;
  // Lock state of [start, start + length), rounded out to whole pages. Outside C0000h-FFFFFh:
  // EFI_INVALID_PARAMETER; unlocking a boot-locked page: EFI_ACCESS_DENIED. C0000h-DFFFFh is accepted
  // and has no memory behind it.
  EFI_STATUS lock (uint32_t start, uint32_t length);
  EFI_STATUS unlock (uint32_t start, uint32_t length);
  EFI_STATUS bootLock (uint32_t start, uint32_t length);
  EFI_STATUS decode (uint32_t start, uint32_t length, bool on);

  // The region as the chipset answers a CPU's access to it (the emulated engine maps it so): a read
  // gives the bytes there (all ones where it is not decoded); a write lands where the region is
  // unlocked and decoded and is dropped elsewhere, as a platform drops it, recorded as a Misuse fault
  // "write to locked legacy region at 0x... dropped" (or "... not decoded ...") once for each run of
  // consecutive dropped bytes. Little-endian, `size` bytes from `linear`.
  uint64_t busRead (uint32_t linear, unsigned size) const;
  void busWrite (uint32_t linear, unsigned size, uint64_t value);

  // A guarded run that crashed on the legacy region: "write to locked legacy region at 0x..." (or the
  // undecoded variant), also recorded as a Misuse fault; empty (nothing recorded) for other crashes.
  std::string explainCrash (const RunResult &run);

  // -- 16-bit execution --
  // Far call of Segment:Offset with the registers (E view: EAX..EDI, EBP, EFlags' arithmetic flags and
  // DF, DS, ES, FS, GS; CS:IP, SS:SP come from the call). `stack` bytes are placed on the 16-bit stack
  // above the return address and copied back afterwards.
  Run16Result farCall (uint16_t segment, uint16_t offset, const EFI_IA32_REGISTER_SET &regs, std::span<uint8_t> stack = {});
  // INT n through the interrupt table.
  Run16Result interrupt (uint8_t number, const EFI_IA32_REGISTER_SET &regs);
  // Loads the program at 07C0:0000 and far-calls it (it ends with RETF).
  Run16Result runClient (std::span<const uint8_t> code, const EFI_IA32_REGISTER_SET &regs = {});

  // Interrupt vector n as {segment, offset} and as a linear address.
  std::pair<uint16_t, uint16_t> vector (uint8_t number) const;
  uint32_t vectorLinear (uint8_t number) const;

  // -- the BIOS --
  const std::string &biosPath () const { return biosPath_; }
  uint32_t biosBase () const { return biosBase_; }  // 1 MiB less the binary's size
  uint32_t biosSize () const { return biosSize_; }
  uint32_t tableAddress () const { return tableAddress_; }  // the "$EFI" table
  // What is wrong with the table the driver uses (its length, its checksum); empty when sound.
  const std::vector<std::string> &tableWarnings () const { return tableWarnings_; }
  // What the BIOS was given with function 0, and how that call ended.
  const EFI_TO_COMPATIBILITY16_INIT_TABLE &initTable () const { return initTable_; }
  const Run16Result &initResult () const { return initResult_; }
  uint16_t callSegment () const;
  uint16_t callOffset () const;
  // Legacy16GetTableAddress through the dispatcher (the caller unlocks the region, as the driver does).
  Run16Result getTableAddress (uint16_t region, uint16_t length, uint16_t alignment);

  // -- ports other than the software-SMI ones --
  IdlePorts &ports () { return ports_; }

  // -- protocols --
  EFI_LEGACY_BIOS_PROTOCOL *legacyBios () { return &legacyBios_; }
  EFI_LEGACY_REGION2_PROTOCOL *legacyRegion () { return &legacyRegion_; }
  EFI_HANDLE handle () const { return handle_; }

  // Every software SMI the 16-bit world raised, in order (a held one once it was taken).
  const std::vector<LegacySmi> &smis () const { return smis_; }
  // While on, an SMI the 16-bit code raises is held instead of taken (the CPU is in SMM: the driver's
  // own FarCall86 and Int86 in an SMM entry). takeHeldSmi takes the oldest held one, with the save
  // state the CPU then has; none when nothing is held.
  void holdSmis (bool on) { holdSmis_ = on; }
  bool holdingSmis () const { return holdSmis_; }
  std::optional<LegacySmi> takeHeldSmi ();
  size_t heldSmis () const { return held_.size (); }
  // Every port access of the 16-bit code, in order.
  const std::vector<PortAccess> &portAccesses () const { return portAccesses_; }

  // Used by the emulator callbacks.
  struct Engine;

 private:
  Run16Result run (uint16_t segment, uint16_t offset, const EFI_IA32_REGISTER_SET &regs, std::span<uint8_t> stack, bool pushFlags,
                   uint64_t bound);
  void openEmulator ();
  void restartEmulator ();
  void loadBios (const std::vector<uint8_t> &bios);
  void initializeBios ();
  EFI_STATUS setState (uint32_t start, uint32_t length, int what);
  void applyProtection (uint32_t first, uint32_t last);  // pages of the legacy region
  void dropTranslations ();

  Platform &platform_;
  LegacyOptions options_;
  uint8_t *region_ = nullptr;  // host mapping at kLegacyRegionStart
  std::unique_ptr<Engine> engine_;
  std::vector<uint8_t> pageLocked_;  // per page of the legacy region
  std::vector<uint8_t> pageBootLocked_;
  std::vector<uint8_t> pageDecoded_;
  std::string biosPath_;
  uint32_t biosBase_ = 0;
  uint32_t biosSize_ = 0;
  uint32_t tableAddress_ = 0;
  std::vector<std::string> tableWarnings_;
  EFI_TO_COMPATIBILITY16_INIT_TABLE initTable_{};
  Run16Result initResult_;
  IdlePorts ports_;
  EFI_LEGACY_BIOS_PROTOCOL legacyBios_{};
  EFI_LEGACY_REGION2_PROTOCOL legacyRegion_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<LegacySmi> smis_;
  bool holdSmis_ = false;
  std::vector<LegacySmi> held_;  // raised while held, not taken yet, oldest first
  std::vector<PortAccess> portAccesses_;
  uint8_t dataPort_ = 0;
  uint32_t droppedEnd_ = 0;  // one past the last byte busWrite dropped
  friend struct Engine;
  friend LegacyWorld &installLegacyWorld (Platform &platform, LegacyOptions options);
};

// Maps the memory, places the BIOS below 1 MiB, finds its table, runs its initialisation, locks the
// region and installs the Legacy BIOS and Legacy Region2 protocols (one handle, boot database). One
// world per platform; it lives as long as the platform. Throws std::runtime_error when the memory
// cannot be mapped or the BIOS cannot be used (then nothing is installed and another try may follow).
LegacyWorld &installLegacyWorld (Platform &platform, LegacyOptions options = {});
LegacyWorld *legacyWorld (Platform &platform);  // null when none is installed

// "out 0xB2, 1 byte: 0xC1" or "in 0x71, 1 byte: 0x0".
std::string portAccessText (const PortAccess &access);
std::vector<std::string> portAccessTexts (std::span<const PortAccess> accesses);

// Registers in, with the word view set.
EFI_IA32_REGISTER_SET registers16 (uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0);

// Assembles 16-bit nasm source into a flat binary (runs nasm). Throws std::runtime_error with nasm's
// messages on failure.
std::vector<uint8_t> assemble16 (std::string_view source);

}  // namespace sim
