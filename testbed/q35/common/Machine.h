// The q35 test machine's memory map and the records its normal-mode and SMM sides share.
// The numbers come from testbed/q35/CMakeLists.txt (Q35_LAYOUT), the one list the nasm sources use too.
#pragma once
#include "Protocols.h"

// ROM (flat, at the top of 4 GiB): the boot program, the SMM core, the driver's volume (128 KiB of
// room: a hook file of 10000h bytes beside the driver fits), the 16-bit pieces, our Compatibility16
// BIOS; the directory below the reset code gives their sizes.
//   Q35_BOOT_TABLES      normal mode's identity page tables (4 GiB in 2 MiB pages), 0x1000-0x6FFF
//   Q35_THUNK_BASE       the long mode <-> real mode thunk, used by both sides (below 1 MiB: real mode)
//   Q35_PORT_LOG         the thunk's log of the port accesses of a traced interrupt (PortLog)
//   Q35_AP_BASE          the application processors' start-up code (SIPI vector Q35_AP_BASE >> 12)
//   Q35_COMM_BASE        the page through which the SMM core answers normal mode (CommPage)
//   Q35_BOOT_BASE        the normal-mode boot program
//   Q35_BOOT_SIDE_BASE   the boot side (dxe/): UEFI system table, boot and runtime services, the boot
//                        protocols and their code, in normal RAM as a platform's DXE phase leaves them
//   Q35_BS_POOL_BASE     boot-services pool: memory outside SMRAM
//   Q35_LEGACY_COPY_BASE normal mode's copies of E0000h-FFFFFh (before the boot, after it, the block expected)
//   Q35_TSEG_BASE        SMRAM: CPU n has SMBASE Q35_TSEG_BASE + n * Q35_SMBASE_STRIDE, then the SMM
//                        core (Q35_SMM_CORE_BASE) and the SMM pool (Q35_SMM_POOL_BASE)
//
// The SMBASEs are 1 KiB apart, so that 64 CPUs fit below the core: CPU n's entry code lies at
// SMBASE + 8000h in the first half of its 1 KiB tile, and its save-state map (SMBASE + FE00h-FFFFh)
// is the second half of the tile 31 places further up, whose first half holds CPU n + 31's entry.
// An entry therefore must fit in Q35_SMM_ENTRY_ROOM bytes.

#define Q35_DEFAULT_SMBASE    0x30000ULL
#define Q35_SMM_ENTRY_OFFSET  0x8000ULL
#define Q35_SAVE_STATE_SMBASE 0xFF00ULL  // SMBASE field of the save-state map, offset from SMBASE
#define Q35_SAVE_STATE_MAP    0xFE00ULL  // the map's first byte, offset from SMBASE (512 bytes)
#define Q35_SMM_ENTRY_ROOM    0x200ULL
// From the first SMBASE to the end of the last CPU's save-state map.
#define Q35_SMBASE_SPAN ((Q35_MAX_CPUS - 1) * Q35_SMBASE_STRIDE + 0x10000ULL)
static_assert (Q35_SMBASE_STRIDE == 2 * Q35_SMM_ENTRY_ROOM && (Q35_SAVE_STATE_MAP - Q35_SMM_ENTRY_OFFSET) % Q35_SMBASE_STRIDE == Q35_SMM_ENTRY_ROOM,
               "each save-state map is the upper half of a tile whose lower half holds an entry");
static_assert (Q35_TSEG_BASE + Q35_SMBASE_SPAN <= Q35_SMM_CORE_BASE, "the SMBASEs of every CPU lie below the SMM core");

// Values written to the APM command port that the machine itself gives meaning to.
#define Q35_SMI_RELOCATE 0x00  // first SMI of a CPU: lands at the default SMBASE and moves it
#define Q35_SMI_BOOT     0xB0  // the SMM core starts its environment and the driver (once, before the lock)

// Debug-exit values (QEMU exits with (value << 1) | 1).
#define Q35_EXIT_PASS      0x00
#define Q35_EXIT_FAIL      0x01
#define Q35_EXIT_EXCEPTION 0x02

struct RomDirectory {
  UINT32 Magic;  // Q35_ROM_MAGIC
  UINT32 BootSize;
  UINT32 SmmSize;
  UINT32 VolumeSize;
  UINT32 Csm16Size;
  UINT32 Thunk16Size;
  UINT32 ApStartupSize;
  UINT32 RelocationSize;
  UINT32 SmmEntrySize;
};
#define Q35_ROM_MAGIC 0x4D4F5251U  // "QROM"

// Start of the SMM core binary (SmmEntry.asm): what the per-CPU entry code needs.
struct SmmCoreHeader {
  UINT32 Magic;    // Q35_SMM_MAGIC
  UINT32 Entry32;  // 32-bit entry, reached from SmmEntry16 with EBX = CPU index
  UINT16 GdtLimit;
  UINT32 GdtBase;
  UINT32 End;  // end of its .bss, which the file leaves out
} __attribute__ ((packed));
#define Q35_SMM_MAGIC 0x4D4D5351U  // "QSMM"

// The per-CPU SMM entry (SmmEntry16.asm) starts with a short jump and these fields, patched per CPU.
struct SmmEntryPatch {
  UINT16 Jump;
  UINT16 Reserved;
  UINT32 CpuIndex;
  UINT32 Entry32;
  UINT16 CodeSelector;
  UINT16 GdtLimit;
  UINT32 GdtBase;
} __attribute__ ((packed));

// What normal mode asks of the SMM core and what the core answers, page Q35_COMM_BASE. The core
// writes it after every SMI, from code that never runs while a driver's handler is active.
#define Q35_COMM_SAVED_CPUS     Q35_MAX_CPUS
#define Q35_VARIANT_SIZE        32
#define Q35_ASSERTION_TEXT_SIZE 120
#define Q35_FAR_CALLS_KEPT      4
#define Q35_BOOT_OBJECTS        16
struct BootObject {
  UINT64 Address;
  UINT64 Size;
  CHAR8 Name[32];
};
struct CommPage {
  UINT32 NumberOfCpus;              // normal mode: CPUs the machine started (before the boot SMI)
  CHAR8 Variant[Q35_VARIANT_SIZE];  // normal mode: the platform variant to boot ("" the default)
  UINT32 SmiCount;                  // every SMI the core answered (rendezvous completed)
  UINT32 Value;                     // APM command value of the last SMI
  UINT32 Dispatched;                // handlers called for it
  UINT32 MatchedCpu;                // the CPU whose save state the handler read last before success; ~0 none
  UINT32 CpusInSmm;                 // CPUs that took part in the last SMI
  UINT64 HandlerStatus;             // the last handler's return (EFI_NOT_FOUND when no handler took it)
  UINT64 SavedRax[Q35_COMM_SAVED_CPUS];
  UINT64 SavedRbx[Q35_COMM_SAVED_CPUS];
  UINT64 SavedRip[Q35_COMM_SAVED_CPUS];
  UINT64 SavedCs[Q35_COMM_SAVED_CPUS];
  // Boot SMI answers.
  UINT32 Booted;
  UINT32 DriverFound;
  UINT64 EntryStatus;
  UINT64 ImageBase;
  UINT64 ImageSize;
  UINT32 HandlersRegistered;
  UINT32 SmramLocked;
  UINT32 PlatformFaults;  // misuse of the machine's services seen by the SMM core
  CHAR8 FirstFault[96];
  // The hook's file in the ROM's volume, its contents after the FFS header (the section).
  UINT64 HookFile;
  UINT32 HookFileSize;
  // Where the boot SMI left the boot side's objects (system table, services, boot protocols).
  UINT32 BootObjectCount;
  BootObject BootObjects[Q35_BOOT_OBJECTS];
  // Status codes the listener printed.
  UINT32 DebugMessages;
  UINT32 AssertionReports;
  CHAR8 FirstAssertion[Q35_ASSERTION_TEXT_SIZE];
  // The driver's LegacyBios->FarCall86 calls at the boot SMI, and the first targets (segment << 16 | offset).
  UINT32 FarCalls;
  UINT32 FarCallTargets[Q35_FAR_CALLS_KEPT];
  // With run.sh --count-steps, the last SMI's handler single-stepped: its instructions in the
  // driver's image and in all (the SMM core's services included).
  UINT32 StepsCounted;
  UINT32 DriverSteps;
  UINT32 AllSteps;
  // Uninitialised SMRAM the driver let out of SMRAM (smm/Uninitialised.h): findings, the first.
  UINT32 UninitialisedFindings;
  CHAR8 FirstUninitialised[120];
  // SMIs raised while the boot SMI ran (by 16-bit code the driver called), which the chipset held
  // until it ended: the core counts each SMI it answers before normal mode sets BootSeen.
  UINT32 BootSeen;
  UINT32 HeldSmis;
};
static_assert (sizeof (CommPage) <= 0x1000, "the communication page is one page (the core's tables map one)");

// The APs' mailbox inside their start-up page: normal mode asks one AP, by its CPU index (APIC ID),
// for an INT 15h call; every AP polls it and only that one answers.
struct ApMailbox {
  UINT16 Started;         // APs that ran their start-up code
  UINT16 Relocated;       // APs whose relocation SMI returned
  UINT16 Command;         // 1: run INT 15h with the registers below; the AP sets 2 when done
  UINT16 Ax, Bx, Cx, Dx;  // in and out
  UINT16 Flags;           // out
  UINT16 Cpu;             // the CPU that is to run the call
  UINT16 Served;          // the CPU that ran it (its APIC ID, read again after the call)
  UINT16 Relocating;      // bit 0: an AP is taking its relocation SMI (one at a time)
  UINT16 Reserved;
};
static_assert (sizeof (ApMailbox) == 24, "AP mailbox layout (ApStartup16.asm)");

// The thunk (Thunk16.asm) at Q35_THUNK_BASE: called from 64-bit code (System V), it drops to real
// mode, makes a far call (Segment:Offset, ending in retf) or a software interrupt, and comes back.
#define Q35_THUNK_FAR_CALL   0
#define Q35_THUNK_INT        1
#define Q35_THUNK_TRACED_INT 2  // the handler single-stepped, its port accesses logged
#define Q35_THUNK_BOUNDED_FAR_CALL 3  // single-stepped, abandoned at the bound
// The simulator's bound on a far call (LegacyOptions::instructionBound): a BIOS call that runs longer
// is abandoned on both platforms.
#define Q35_BIOS_CALL_BOUND 2000000U
struct PortAccess {
  UINT16 Port;
  UINT8 Width;  // bytes
  UINT8 Out;    // 1 a write, 0 a read
};
struct PortLog {
  UINT16 Count;  // every access, also those past the entries
  UINT16 Reserved;
  PortAccess Entries[15];
};
static_assert (sizeof (PortLog) == 64, "port log layout (Thunk16.asm)");
typedef UINT64 (*Q35_THUNK) (EFI_IA32_REGISTER_SET *Regs, UINT32 Target, UINT32 Kind, UINT32 Bound);
inline void
CallReal (EFI_IA32_REGISTER_SET *Regs, UINT32 Target, UINT32 Kind)
{
  ((Q35_THUNK)(UINTN)Q35_THUNK_BASE) (Regs, Target, Kind, 0);
}
// A far call of at most Bound instructions: 0 when it returned, else 1 << 32 | CS << 16 | IP of the
// instruction it was abandoned at.
inline UINT64
CallRealBounded (EFI_IA32_REGISTER_SET *Regs, UINT32 Target, UINT32 Bound)
{
  return ((Q35_THUNK)(UINTN)Q35_THUNK_BASE) (Regs, Target, Q35_THUNK_BOUNDED_FAR_CALL, Bound);
}
