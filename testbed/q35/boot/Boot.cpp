// The machine's normal-mode side: sets up the chipset, our Compatibility16 BIOS and SMRAM, moves every
// CPU's SMBASE into TSEG, has the SMM core start the driver, then acts as the legacy world (INT 15h
// from real mode on both CPUs, software SMIs) and checks what it sees. Prints the story on COM1.
#include "BuildSettings.h"
#include "Protocols.h"
#include "format/status_names.h"
#include "boot/Platform.h"
#include "boot/Story.h"
#include "common/Chipset.h"
#include "common/Exceptions.h"
#include "common/Io.h"
#include "common/Serial.h"
#include "firmware/hook/Int15Hook.h"
#include "format/volume.h"

namespace {

// Points straight into the mapped ROM. The piece sizes that the copies below use come from this
// directory, so BootMain checks its magic before anything else reads it.
const RomDirectory *
Rom ()
{
  return (const RomDirectory *)(UINTN)(Q35_ROM_BASE + Q35_ROM_DIRECTORY);
}
// Normal mode and the SMM core share this page. It is volatile because an SMI can change it
// between two statements without the compiler seeing a write.
volatile CommPage *
Comm ()
{
  return (volatile CommPage *)(UINTN)Q35_COMM_BASE;
}
// The mailbox lies at a fixed offset from the base where the application processors' startup code
// is copied, so it is cleared after that copy, not before.
volatile ApMailbox *
Mailbox ()
{
  return (volatile ApMailbox *)(UINTN)(Q35_AP_BASE + Q35_AP_MAILBOX_OFFSET);
}

// Copies upwards one byte at a time through volatile pointers, so the accesses are neither merged
// nor dropped. An overlapping destination above the source would read bytes already overwritten.
void
CopyBytes (UINT64 Destination, UINT64 Source, UINTN Size)
{
  for (UINTN I = 0; I < Size; I++) {
    ((volatile UINT8 *)(UINTN)Destination)[I] = ((const volatile UINT8 *)(UINTN)Source)[I];
  }
}

UINT64
RomPiece (UINT32 Offset)
{
  return Q35_ROM_BASE + Offset;
}

// The last SMI's answer, as the SMM core wrote it.
struct SMI_RESULT {
  // SMIs answered since the caller took its starting count; the checks expect exactly 1 for one
  // raised SMI.
  UINT32 Count;
  UINT32 Dispatched;
  // Index of the CPU whose saved registers the handler accepted, or ~0U when none matched.
  UINT32 Matched;
  UINT32 InSmm;
  EFI_STATUS Status;
};
// The caller reads SmiCount before raising the SMI and passes it here. The unsigned subtraction
// stays right even if the counter wraps. The other fields describe the latest SMI, so with a Count
// of 0 they are left over from an earlier one.
SMI_RESULT
LastSmi (UINT32 CountBefore)
{
  volatile CommPage *C = Comm ();
  return { C->SmiCount - CountBefore, C->Dispatched, C->MatchedCpu, C->CpusInSmm, C->HandlerStatus };
}

const CHAR8 *
Name (EFI_STATUS Status)
{
  const CHAR8 *N = format::StatusName (Status);
  return N != nullptr ? N : "(a status without a name)";
}

void
PrintSmi (const SMI_RESULT &R, UINT32 Cpus)
{
  if (R.Matched != ~0U) {
    Print ("handler matched CPU %u, %s\n", R.Matched, Name (R.Status));
  } else {
    Print ("%s, no CPU matched\n", R.Dispatched == 0 ? "no handler" : Name (R.Status));
  }
  Print ("  saved AL/BX:");
  for (UINT32 Cpu = 0; Cpu < Cpus; Cpu++) {
    Print (" CPU %u %02X/%04X", Cpu, (unsigned)(Comm ()->SavedRax[Cpu] & 0xFF), (unsigned)(Comm ()->SavedRbx[Cpu] & 0xFFFF));
  }
  Print ("; %u CPUs in SMM\n", R.InSmm);
  if (Comm ()->StepsCounted && R.Dispatched != 0) {
    Print ("  handler: %u driver instructions, %u in all (single-stepped, the SMM core's services included)\n", Comm ()->DriverSteps,
           Comm ()->AllSteps);
  }
}

void
PrintRegisters (const CHAR8 *When, const EFI_IA32_REGISTER_SET &R, BOOLEAN Flags)
{
  Print ("  %s AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X", When, R.X.AX, R.X.BX, R.X.CX, R.X.DX, R.X.SI, R.X.DI,
         R.X.DS, R.X.ES);
  // Callers pass FALSE for the state before a call, where the carry flag carries no answer yet.
  if (Flags) {
    Print (" CF=%u", R.X.Flags & EFI_FLAGS_CARRY);
  }
  Print ("\n");
}

// The first Compatibility16 table signature on the 16-byte steps from FE000h up, where the driver searches.
const EFI_COMPATIBILITY16_TABLE *
TableWhereTheDriverSearches ()
{
  for (UINT64 A = 0xFE000; A < 0x100000; A += 16) {
    if (*(const volatile UINT32 *)(UINTN)A == EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      return (const EFI_COMPATIBILITY16_TABLE *)(UINTN)A;
    }
  }
  return nullptr;
}

// Our Compatibility16 BIOS at F0000h, initialised through function 0, the region left read-only.
void
StartCompatibility16 ()
{
  ChangeLegacyRegion (0xE0000, 0x20000, RegionUnlock, nullptr);
  for (UINT64 A = 0xE0000; A < 0xF0000; A += 8) {
    *(volatile UINT64 *)(UINTN)A = 0;
  }
  CopyBytes (0xF0000, RomPiece (Q35_ROM_CSM16), Rom ()->Csm16Size);
  const EFI_COMPATIBILITY16_TABLE *Table = TableWhereTheDriverSearches ();
  // A BIOS without a table where the driver searches may still hold a sound one further down, which
  // its CSM uses (the simulator's CSM does the same): the driver then finds none.
  for (UINT64 A = 0xF0000; A < 0xFE000 && Table == nullptr; A += 16) {
    const volatile UINT8 *Bytes = (const volatile UINT8 *)(UINTN)A;
    UINT32 Length = Bytes[__builtin_offsetof (EFI_COMPATIBILITY16_TABLE, TableLength)];
    if (*(const volatile UINT32 *)(UINTN)A != EFI_COMPATIBILITY16_TABLE_SIGNATURE || Length < 16 || A + Length > 0x100000) {
      continue;
    }
    UINT8 Sum = 0;
    for (UINT32 I = 0; I < Length; I++) {
      Sum = (UINT8)(Sum + Bytes[I]);
    }
    Table = Sum == 0 ? (const EFI_COMPATIBILITY16_TABLE *)(UINTN)A : nullptr;
  }
  if (!Check (Table != nullptr, "no Compatibility16 table in F0000-FFFFF")) {
    return;
  }
  // The initialisation table at 0000:0680: pools the BIOS may use, and the thunk it must leave alone.
  volatile EFI_TO_COMPATIBILITY16_INIT_TABLE *Init = (volatile EFI_TO_COMPATIBILITY16_INIT_TABLE *)(UINTN)0x680;
  Init->BiosLessThan1MB = 0;
  Init->HiPmmMemory = Q35_BS_POOL_BASE + Q35_BS_POOL_SIZE;
  Init->HiPmmMemorySizeInBytes = 0x100000;
  Init->ReverseThunkCallSegment = 0;
  Init->ReverseThunkCallOffset = 0;
  Init->NumberE820Entries = 0;
  Init->OsMemoryAbove1Mb = 0;
  Init->ThunkStart = Q35_THUNK_BASE;
  Init->ThunkSizeInBytes = Q35_COMM_BASE - Q35_THUNK_BASE;
  Init->LowPmmMemory = 0x20000;
  Init->LowPmmMemorySizeInBytes = 0x10000;
  EFI_IA32_REGISTER_SET Regs = {};
  Regs.X.AX = Legacy16InitializeYourself;
  Regs.X.ES = 0;
  Regs.X.BX = 0x680;
  CallReal (&Regs, ((UINT32)Table->Compatibility16CallSegment << 16) | Table->Compatibility16CallOffset, Q35_THUNK_FAR_CALL);
  Print ("CSM16: our Compatibility16 BIOS at F0000, table at %X, dispatcher %04X:%04X; Legacy16InitializeYourself: AX=%04X CF=%u\n",
         (unsigned)(UINTN)Table, Table->Compatibility16CallSegment, Table->Compatibility16CallOffset, Regs.X.AX,
         Regs.X.Flags & EFI_FLAGS_CARRY);
  Check (Regs.X.AX == 0 && (Regs.X.Flags & EFI_FLAGS_CARRY) == 0, "Legacy16InitializeYourself failed: AX=%04X", Regs.X.AX);
  ChangeLegacyRegion (0xE0000, 0x20000, RegionLock, nullptr);
}

// The SMM core and each CPU's entry into TSEG, while TSEG still reads as RAM; then TSEG on.
void
InstallSmram (UINT32 Cpus)
{
  // Everything written to TSEG here has to be in place before EnableTseg at the end, after which
  // normal mode no longer reaches it.
  CopyBytes (Q35_SMM_CORE_BASE, RomPiece (Q35_ROM_SMM), Rom ()->SmmSize);
  const SmmCoreHeader *Core = (const SmmCoreHeader *)(UINTN)Q35_SMM_CORE_BASE;
  Check (Core->Magic == Q35_SMM_MAGIC, "the SMM core in TSEG has no header");
  // Clears the memory between the end of the ROM copy and the end the core's header gives: the
  // core's zero-initialised data is not part of the copied bytes.
  for (UINT64 A = Q35_SMM_CORE_BASE + Rom ()->SmmSize; A < Core->End; A++) {
    *(volatile UINT8 *)(UINTN)A = 0;
  }
  for (UINT32 Cpu = 0; Cpu < Cpus; Cpu++) {
    // Each CPU gets its own SMBASE, one stride apart from TSEG's base, and enters SMM at a fixed
    // offset from it. CPU 1's entry is therefore one stride above CPU 0's.
    UINT64 Entry = Q35_TSEG_BASE + Cpu * Q35_SMBASE_STRIDE + Q35_SMM_ENTRY_OFFSET;
    CopyBytes (Entry, RomPiece (Q35_ROM_LOW + 0x3000), Rom ()->SmmEntrySize);
    // The patch fields overlay the start of the entry code just copied, so the copy must come
    // first or it would overwrite them.
    volatile SmmEntryPatch *Patch = (volatile SmmEntryPatch *)(UINTN)Entry;
    Patch->CpuIndex = Cpu;
    Patch->Entry32 = Core->Entry32;
    // Selector 08h is the first descriptor after the null one in the core's GDT.
    Patch->CodeSelector = 0x08;
    Patch->GdtLimit = Core->GdtLimit;
    Patch->GdtBase = Core->GdtBase;
  }
  EnableTseg ();
}

// Every CPU's first SMI lands at the default SMBASE, where the relocation code moves it into TSEG.
UINT32
RelocateSmbases (UINT32 Cpus)
{
  // The default SMBASE is ordinary RAM at this point, so the relocation code can simply be copied
  // to where the first SMI enters.
  CopyBytes (Q35_DEFAULT_SMBASE + Q35_SMM_ENTRY_OFFSET, RomPiece (Q35_ROM_LOW + 0x2000), Rom ()->RelocationSize);
  // Moves the CPU running this code. SMI broadcast is negotiated only after this function has
  // returned, and the other processors are started further down and take their own first SMI then.
  RaiseSmi (Q35_SMI_RELOCATE);
  if (Cpus > 1) {
    CopyBytes (Q35_AP_BASE, RomPiece (Q35_ROM_LOW + 0x1000), Rom ()->ApStartupSize);
    // Cleared after the startup code is copied and before the processors start, so that none of
    // them sees a stale command.
    for (UINTN I = 0; I < sizeof (ApMailbox); I++) {
      ((volatile UINT8 *)Mailbox ())[I] = 0;
    }
    UINT32 Aps = StartApplicationProcessors (Cpus - 1);
    Check (Aps == Cpus - 1, "%u of %u application processors started and relocated", Aps, Cpus - 1);
  }
  // The relocation code carries a 16-bit counter two bytes into itself. It is read from the RAM
  // copy after every CPU has had its turn, and BootMain compares it with the CPU count.
  return *(volatile UINT16 *)(UINTN)(Q35_DEFAULT_SMBASE + Q35_SMM_ENTRY_OFFSET + 2);
}

BOOLEAN SameText (const volatile CHAR8 *A, const CHAR8 *B);

// The boot SMI's answer: the driver started from the volume, with this entry status and handlers.
void
CheckEntry (UINT32 CountBefore, EFI_STATUS Status, UINT32 Handlers)
{
  volatile CommPage *C = Comm ();
  C->BootSeen = 1;
  // An SMI the 16-bit code raised during the entry was held by the chipset and taken as the boot SMI
  // ended (the simulator says the same words).
  if (C->HeldSmis != 0) {
    Print ("  SMI 0x%02X raised by 16-bit code during the entry (out 0xB2): held while the driver ran in SMM, taken once the entry returned: ",
           (unsigned)C->Value);
    PrintSmi (LastSmi (CountBefore), Comm ()->NumberOfCpus);
  }
  Check (C->SmiCount == CountBefore + 1 + C->HeldSmis, "the boot SMI was not answered");
  Check (C->HeldSmis == (SameText (C->Variant, "smi-in-entry") ? 1u : 0u), "%u SMIs raised during the entry", C->HeldSmis);
  Check (C->DriverFound != 0, "no driver was started from the volume");
  Print ("  entry status %s\n", Name (C->EntryStatus));
  Check (C->EntryStatus == Status, "entry status %s, expected %s", Name (C->EntryStatus), Name (Status));
  Print ("software SMI handlers registered: %u\n", C->HandlersRegistered);
  Check (C->HandlersRegistered == Handlers, "%u software SMI handlers registered, expected %u", C->HandlersRegistered, Handlers);
}

void
CheckBoot (UINT32 CountBefore)
{
  CheckEntry (CountBefore, EFI_SUCCESS, 1);
  volatile CommPage *C = Comm ();

  // Read before the attempt below, so that the lock bit checked is the one left by the SMM core
  // and not an effect of these writes.
  UINT8 Smram = PciRead8 (MCH_DEVICE, 0, MCH_SMRAM);
  // Tries to open SMRAM to normal mode, then writes an ESMRAMC value with the TSEG enable bit
  // clear. With the lock bit set the chipset must ignore both, which the two reads that follow
  // show.
  PciWrite8 (MCH_DEVICE, 0, MCH_SMRAM, SMRAM_D_OPEN | SMRAM_G_SMRAME | SMRAM_C_BASE_SEG);
  PciWrite8 (MCH_DEVICE, 0, MCH_ESMRAMC, 0x38);
  UINT8 After = PciRead8 (MCH_DEVICE, 0, MCH_SMRAM);
  UINT8 Esmramc = PciRead8 (MCH_DEVICE, 0, MCH_ESMRAMC);
  Print ("SMRAM: locked by the SMM core (SMRAM %02X); normal mode's attempt to open it and to turn TSEG off: SMRAM %02X, ESMRAMC %02X\n",
         Smram, After, Esmramc);
  Check (C->SmramLocked != 0 && (Smram & SMRAM_D_LCK) != 0, "SMRAM is not locked after the driver's start");
  // The lock held if D_OPEN still reads clear and TSEG is still enabled, whatever the other bits
  // of the two registers say.
  Check ((After & SMRAM_D_OPEN) == 0 && (Esmramc & ESMRAMC_T_EN) != 0, "the SMRAM lock did not hold");
}

// Stops at the end of B or at the first difference, then compares once more, so both texts must
// end together. "ab" against "abc" stops at index 2, where 0 differs from 'c'.
BOOLEAN
SameText (const volatile CHAR8 *A, const CHAR8 *B)
{
  UINTN I = 0;
  for (; B[I] != 0 && A[I] == B[I]; I++) {
  }
  return A[I] == B[I];
}

// A Text shorter than Start fails at its own terminator, so nothing beyond it is read. An empty
// Start matches every text.
BOOLEAN
StartsWith (const volatile CHAR8 *Text, const CHAR8 *Start)
{
  for (UINTN I = 0; Start[I] != 0; I++) {
    if (Text[I] != Start[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

// TRUE when Text begins with Start and finishes with End, whatever stands between. This lets an
// assertion report match without fixing the line number inside it.
BOOLEAN
TextBetween (const volatile CHAR8 *Text, const CHAR8 *Start, const CHAR8 *End)
{
  UINTN S = 0, L = 0, E = 0;
  for (; Start[S] != 0; S++) {
    if (Text[S] != Start[S]) {
      return FALSE;
    }
  }
  for (; Text[L] != 0; L++) {
  }
  for (; End[E] != 0; E++) {
  }
  // The length test comes first for two reasons: it keeps Text + L - E inside the text, and it
  // stops the two parts from sharing characters. With Start "ab" and End "bc", the text "abc" has
  // length 3, less than 4, and is refused.
  return L >= S + E && SameText (Text + L - E, End);
}

// The driver's debug messages and assertion reports as the listener counted them. The default
// platform gives no assertion; without a HOB list the HOB library reports its two.
void
CheckStatusCodes (const volatile CHAR8 *Variant)
{
  volatile CommPage *C = Comm ();
  Print ("status codes: %u debug %s, %u assertion %s\n", C->DebugMessages, C->DebugMessages == 1 ? "message" : "messages",
         C->AssertionReports, C->AssertionReports == 1 ? "report" : "reports");
  // A planted fault's run starts the real driver on the default platform.
  if (Variant[0] == 0 || StartsWith (Variant, "planted-")) {
    Check (C->AssertionReports == 0, "%u assertion reports on the default platform, the first: %s", C->AssertionReports,
           (const CHAR8 *)C->FirstAssertion);
    Check (C->DebugMessages == 1, "%u debug messages, expected the hook address only", C->DebugMessages);
  } else if (SameText (Variant, "no-smram-lock") || SameText (Variant, "region-lock-ignored")) {
    Check (C->AssertionReports == 0, "%u assertion reports, the first: %s", C->AssertionReports, (const CHAR8 *)C->FirstAssertion);
  } else if (SameText (Variant, "unlock-fails") || SameText (Variant, "unlock-fails-earlier-copy")) {
    Check (C->AssertionReports == 0 && C->DebugMessages == 2,
           "%u assertion reports and %u debug messages, expected the unlock failure and the hook address", C->AssertionReports,
           C->DebugMessages);
  } else if (SameText (Variant, "room-on-the-bios") || SameText (Variant, "smi-in-entry")) {
    Check (C->AssertionReports == 0 && C->DebugMessages == 1, "%u assertion reports and %u debug messages, expected the hook address only",
           C->AssertionReports, C->DebugMessages);
  } else if (SameText (Variant, "bios-call-hangs") || SameText (Variant, "hook-encapsulated")) {
    Check (C->AssertionReports == 0 && C->DebugMessages == 0, "%u assertion reports and %u debug messages, expected none", C->AssertionReports,
           C->DebugMessages);
  } else if (StartsWith (Variant, "refused:")) {
    // A generated platform the driver must refuse: it asserts nothing on the way out.
    Check (C->AssertionReports == 0, "%u assertion reports, the first: %s", C->AssertionReports, (const CHAR8 *)C->FirstAssertion);
  } else if (SameText (Variant, "no-hob-list")) {
    Check (C->AssertionReports == 2, "%u assertion reports without a HOB list, expected 2", C->AssertionReports);
    Check (TextBetween (C->FirstAssertion, "ASSERT [Tarvelo] MdePkg/Library/DxeHobLib/HobLib(", "): !EFI_ERROR (Status)"),
           "the first assertion report reads \"%s\"", (const CHAR8 *)C->FirstAssertion);
  } else {
    Check (FALSE, "unknown platform variant \"%s\"", (const CHAR8 *)Variant);
  }
}

// E0000h-FFFFFh and the INT 15h vector before the boot SMI, for CheckLegacyBlock.
constexpr UINT32 kLegacyStart = 0xE0000;
// 128 KiB, a multiple of 8, as the 8-byte steps of the copying and comparing loops need.
constexpr UINT32 kLegacySize = 0x20000;
// Slot 0 holds the block from before the boot SMI, slot 1 the block as the boot left it. The slots
// lie back to back, each kLegacySize bytes long.
volatile UINT8 *
LegacyCopy (UINT32 Which)
{
  return (volatile UINT8 *)(UINTN)(Q35_LEGACY_COPY_BASE + Which * kLegacySize);
}
volatile UINT8 *
LegacyBlock ()
{
  return (volatile UINT8 *)(UINTN)kLegacyStart;
}
// Vector 15h sits at 15h * 4 = 54h: the offset in the low word, the segment in the high word.
volatile UINT32 *
Int15Vector ()
{
  return (volatile UINT32 *)(UINTN)(0x15 * 4);
}
// Set by KeepLegacyBlock. CheckLegacyBlock restores it for its replay, and CheckUnlockFailure
// expects to find it unchanged.
UINT32 mVectorBefore;

// When To is the legacy block itself, the region must be unlocked first, or the writes are dropped
// and the copy has no effect.
void
CopyBlock (volatile UINT8 *To, const volatile UINT8 *From)
{
  for (UINT32 I = 0; I < kLegacySize; I += 8) {
    *(volatile UINT64 *)(To + I) = *(const volatile UINT64 *)(From + I);
  }
}

// Must run right before the boot SMI: after it, the original state can no longer be read from the
// block.
void
KeepLegacyBlock ()
{
  CopyBlock (LegacyCopy (0), LegacyBlock ());
  mVectorBefore = *Int15Vector ();
}

// The BIOS's own answer to the allocation the driver makes (the region unlocked by the caller):
// TRUE when it gave room (AX 0, carry clear), DS:BX in Regs.
BOOLEAN
AskBiosForRoom (UINT32 Contents, EFI_IA32_REGISTER_SET *Regs)
{
  const EFI_COMPATIBILITY16_TABLE *Table = TableWhereTheDriverSearches ();
  *Regs = {};
  Regs->X.AX = Legacy16GetTableAddress;
  Regs->X.BX = 0x0002;  // E0000h block
  Regs->X.CX = (UINT16)Contents;
  Regs->X.DX = 0x0001;  // any alignment
  if (Table == nullptr) {
    return FALSE;
  }
  CallReal (Regs, ((UINT32)Table->Compatibility16CallSegment << 16) | Table->Compatibility16CallOffset, Q35_THUNK_FAR_CALL);
  return Regs->X.AX == 0 && (Regs->X.Flags & EFI_FLAGS_CARRY) == 0;
}

// The variant whose room already holds the image: before the boot, the image of the volume's hook
// file is put where the BIOS will answer the driver (asked here, then the block put back, so that the
// BIOS answers the same again), an earlier copy that was never started.
void
PlaceEarlierCopy ()
{
  format::Bytes Volume{ (const UINT8 *)(UINTN)RomPiece (Q35_ROM_FV), Rom ()->VolumeSize };
  format::VolumeFile File;
  format::VolumeRefusal Refusal;
  if (!Check (format::findFile (Volume, format::kPlatformVolumes, &gInt15HookFileGuid, 0, &File, &Refusal), "the volume holds no hook file")) {
    return;
  }
  format::Bytes Contents = format::fileData (Volume, File);
  ChangeLegacyRegion (kLegacyStart, kLegacySize, RegionUnlock, nullptr);
  CopyBlock (LegacyCopy (1), LegacyBlock ());
  EFI_IA32_REGISTER_SET Regs;
  BOOLEAN Answered = AskBiosForRoom ((UINT32)Contents.size, &Regs);
  UINT32 Room = (UINT32)Regs.X.DS * 16 + Regs.X.BX;
  CopyBlock (LegacyBlock (), LegacyCopy (1));
  if (Check (Answered && Room >= kLegacyStart && Room + Contents.size - 4 <= 0xF0000, "the BIOS gave no room for an earlier copy (AX=%04X)",
             Regs.X.AX)) {
    for (UINTN I = 4; I < Contents.size; I++) {
      LegacyBlock ()[Room - kLegacyStart + I - 4] = Contents.data[I];
    }
    Print ("an earlier copy of the hook image (%u bytes, never started) at %05X, where the BIOS answers\n", (UINT32)Contents.size - 4, Room);
  }
  ChangeLegacyRegion (kLegacyStart, kLegacySize, RegionLock, nullptr);
}

// The whole legacy block after the start: what the BIOS had, plus exactly the hook image from the
// volume's file, initialised, with its four parameter bytes at the address the BIOS answers. The
// expectation is made here, on the BIOS as it was before the boot: the same allocation, the file's
// image copied there and started, the bytes written. Then the block is put back as the boot left it.
void
CheckLegacyBlock (UINT32 Image)
{
  volatile CommPage *C = Comm ();
  UINT32 Contents = C->HookFileSize;
  const volatile UINT8 *File = (const volatile UINT8 *)(UINTN)C->HookFile;
  if (!Check (File != nullptr && Contents > 14, "the volume holds no hook file")) {
    return;
  }
  UINT32 VectorAfter = *Int15Vector ();
  CopyBlock (LegacyCopy (1), LegacyBlock ());
  ChangeLegacyRegion (kLegacyStart, kLegacySize, RegionUnlock, nullptr);
  CopyBlock (LegacyBlock (), LegacyCopy (0));
  *Int15Vector () = mVectorBefore;

  EFI_IA32_REGISTER_SET Regs = {};
  BOOLEAN Answered = AskBiosForRoom (Contents, &Regs);
  UINT32 Expected = (UINT32)Regs.X.DS * 16 + Regs.X.BX;
  BOOLEAN Allocated = Answered && Expected >= kLegacyStart && Expected + Contents - 4 <= kLegacyStart + kLegacySize;
  UINT32 Differences = 0, First = 0;
  if (Allocated) {
    for (UINT32 I = 0; I < Contents - 4; I++) {
      LegacyBlock ()[Expected - kLegacyStart + I] = File[4 + I];
    }
    Regs = {};
    Regs.X.AX = HOOK_SW_SMI_VALUE;
    Regs.X.DX = PCD_SW_SMI_COMMAND_PORT;
    CallReal (&Regs, ((Expected >> 4) << 16) | ((Expected & 0xF) + 3), Q35_THUNK_FAR_CALL);
    const UINT8 Parameters[4] = { PCD_HOOK_PARAMETER_BYTE6, 0x3C, 0x5A, PCD_HOOK_PARAMETER_BYTE9 };
    for (UINT32 I = 0; I < 4; I++) {
      LegacyBlock ()[Expected - kLegacyStart + 6 + I] = Parameters[I];
    }
    for (UINT32 I = 0; I < kLegacySize; I += 8) {
      if (*(const volatile UINT64 *)(LegacyBlock () + I) == *(const volatile UINT64 *)(LegacyCopy (1) + I)) {
        continue;
      }
      for (UINT32 B = I; B < I + 8; B++) {
        if (LegacyBlock ()[B] != LegacyCopy (1)[B] && Differences++ == 0) {
          First = B;
        }
      }
    }
  }
  UINT32 VectorExpected = *Int15Vector ();
  UINT8 Had = LegacyCopy (1)[First], Wanted = LegacyBlock ()[First];
  CopyBlock (LegacyBlock (), LegacyCopy (1));
  *Int15Vector () = VectorAfter;
  ChangeLegacyRegion (kLegacyStart, kLegacySize, RegionLock, nullptr);

  Print (
      "legacy block E0000-FFFFF against the BIOS's own answer (%05X) plus the volume's hook image (%u bytes), started,"
      " and its parameter bytes: %u differing byte%s\n",
      Expected, Contents - 4, Differences, Differences == 1 ? "" : "s");
  if (!Check (Allocated, "the BIOS gave no room for the hook image on its own request (AX=%04X)", Regs.X.AX)) {
    return;
  }
  Check (Expected == Image, "the hook image is at %05X, the BIOS answers %05X for it", Image, Expected);
  Check (Differences == 0, "E0000-FFFFF differs from the BIOS's own state plus the hook in %u byte%s, the first at %05X (%02X, expected %02X)",
         Differences, Differences == 1 ? "" : "s", kLegacyStart + First, Had, Wanted);
  Check (VectorAfter == VectorExpected, "the INT 15h vector is %08X, the hook sets %08X", VectorAfter, VectorExpected);
}

// The hook as normal mode finds it: through INT 15h 5F11h, the vector, its bytes; the region read-only.
void
CheckLegacyRegion ()
{
  // PAM_READ alone means that reads come from RAM and writes do not reach it. One attribute is
  // read for each 64 KiB half.
  UINT8 E = LegacyRegionAttribute (0xE0000), F = LegacyRegionAttribute (0xF0000);
  Print ("legacy region E0000-FFFFF: %s (PAM E0000 %u, F0000 %u)\n", E == PAM_READ && F == PAM_READ ? "locked" : "not locked", E, F);
  Check (E == PAM_READ && F == PAM_READ, "E0000-FFFFF is not read-only after the start (PAM %u/%u)", E, F);

  EFI_IA32_REGISTER_SET Regs = {};
  Regs.X.AX = 0x5F11;
  // For the INT kind of thunk, the second argument is the interrupt number instead of a far
  // address.
  CallReal (&Regs, 0x15, Q35_THUNK_INT);
  // The hook answers with its own image address as segment BX and offset CX, here made linear.
  UINT32 Image = (UINT32)Regs.X.BX * 16 + Regs.X.CX;
  UINT32 Vector = *(volatile UINT32 *)(UINTN)(0x15 * 4);
  // A vector of E0010034h means E001:0034, linear E0044h.
  UINT32 VectorLinear = (Vector >> 16) * 16 + (Vector & 0xFFFF);
  Print ("  INT 15h 5F11h: AX=%04X DX=%04X, image at %04X:%04X; INT 15h vector %04X:%04X\n", Regs.X.AX, Regs.X.DX, Regs.X.BX, Regs.X.CX,
         Vector >> 16, Vector & 0xFFFF);
  Check ((Regs.X.Flags & EFI_FLAGS_CARRY) == 0 && Regs.X.AX == HOOK_SW_SMI_VALUE && Regs.X.DX == PCD_SW_SMI_COMMAND_PORT,
         "INT 15h 5F11h: AX=%04X DX=%04X CF=%u, expected the hook's %04X/%04X", Regs.X.AX, Regs.X.DX, Regs.X.Flags & EFI_FLAGS_CARRY,
         HOOK_SW_SMI_VALUE, PCD_SW_SMI_COMMAND_PORT);
  // The vector must point past the image's first byte and within 256 bytes of its start. Without a
  // plausible address the dump and the write test below would touch unrelated memory, so the
  // function stops here.
  if (!Check (Image >= 0xE0000 && Image < 0xF0000 && VectorLinear > Image && VectorLinear < Image + 0x100,
              "the hook image is not at E0000-EFFFF with the INT 15h vector in it (image %X, vector %X)", Image, VectorLinear)) {
    return;
  }
  volatile UINT8 *Bytes = (volatile UINT8 *)(UINTN)Image;
  for (UINT32 Row = 0; Row < 32; Row += 16) {
    Print ("    %05X ", Image + Row);
    for (UINT32 I = 0; I < 16; I++) {
      Print (" %02X", Bytes[Row + I]);
    }
    Print ("\n");
  }
  Check (Bytes[6] == PCD_HOOK_PARAMETER_BYTE6 && Bytes[7] == 0x3C && Bytes[8] == 0x5A && Bytes[9] == PCD_HOOK_PARAMETER_BYTE9,
         "hook bytes 6-9 are %02X %02X %02X %02X, expected %02X 3C 5A %02X", Bytes[6], Bytes[7], Bytes[8], Bytes[9], PCD_HOOK_PARAMETER_BYTE6,
         PCD_HOOK_PARAMETER_BYTE9);
  UINT8 Before = Bytes[6];
  // The complement differs from the old value in every bit, so a write that lands cannot go
  // unseen. The volatile pointer forces a real read back.
  Bytes[6] = (UINT8)~Before;
  UINT8 After = Bytes[6];
  Print ("  a write of %02X to %05X from normal mode: reads back %02X\n", (UINT8)~Before, Image + 6, After);
  Check (After == Before, "a write to the locked legacy region from normal mode was not dropped");
  // Left to the end because it rewrites the whole block for a while; the image address found here
  // is what it compares with the BIOS's answer.
  CheckLegacyBlock (Image);
}

// A refused installation: the driver's error, no far call into the block (the allocation only, when
// it got that far), the region locked, no handler, and E0000h-FFFFFh and the INT 15h vector as they
// were, but for the BIOS's own bookkeeping when it allocated in a writable region (made here again on
// the block as it was before the boot, as CheckLegacyBlock does).
//   unlock-fails (and -earlier-copy): UnLock fails and leaves the PAM registers read-only; the BIOS
//     still answers (its own writes dropped too), the chipset drops the driver's copy, and the driver
//     must see that its image did not land, also when the room held the image's bytes already.
//   room-on-the-bios: the allocation answers F000:E010, the BIOS's dispatcher: not in the block asked for.
//   hook-encapsulated: the hook file's first section is a compression section: nothing is unlocked.
void
CheckRefusedInstall (UINT32 FarCallsExpected, BOOLEAN BiosAllocated, BOOLEAN ImageCopied = FALSE)
{
  volatile CommPage *C = Comm ();
  Print ("far calls by the driver: %u", C->FarCalls);
  UINT32 IntoBlock = 0;
  for (UINT32 I = 0; I < C->FarCalls && I < Q35_FAR_CALLS_KEPT; I++) {
    UINT32 Target = C->FarCallTargets[I];
    Print (" %04X:%04X", Target >> 16, Target & 0xFFFF);
    UINT32 Linear = (Target >> 16) * 16 + (Target & 0xFFFF);
    IntoBlock += Linear >= kLegacyStart && Linear < kLegacyStart + 0x10000 ? 1 : 0;
  }
  Print ("\n");
  // An image copied in and far-called, whose start failed, had that one call into the block.
  const UINT32 IntoBlockExpected = ImageCopied ? 1 : 0;
  Check (C->FarCalls == FarCallsExpected && IntoBlock == IntoBlockExpected, "%u far calls, %u into the E0000h block: expected %u, %u into it",
         C->FarCalls, IntoBlock, FarCallsExpected, IntoBlockExpected);

  UINT8 E = LegacyRegionAttribute (0xE0000), F = LegacyRegionAttribute (0xF0000);
  Print ("legacy region E0000-FFFFF: %s (PAM E0000 %u, F0000 %u)\n", E == PAM_READ && F == PAM_READ ? "locked" : "not locked", E, F);
  Check (E == PAM_READ && F == PAM_READ, "E0000-FFFFF is not read-only after the start (PAM %u/%u)", E, F);

  CopyBlock (LegacyCopy (1), LegacyBlock ());
  if (BiosAllocated) {
    ChangeLegacyRegion (kLegacyStart, kLegacySize, RegionUnlock, nullptr);
    CopyBlock (LegacyBlock (), LegacyCopy (0));
    EFI_IA32_REGISTER_SET Regs;
    BOOLEAN Answered = AskBiosForRoom (C->HookFileSize, &Regs);
    UINT32 Room = (UINT32)Regs.X.DS * 16 + Regs.X.BX;
    const volatile UINT8 *File = (const volatile UINT8 *)(UINTN)C->HookFile;
    if (ImageCopied && Check (Answered && File != nullptr && Room >= kLegacyStart && Room + C->HookFileSize - 4 <= kLegacyStart + 0x10000,
                              "the BIOS gave no room for the hook image on its own request (AX=%04X)", Regs.X.AX)) {
      for (UINT32 I = 4; I < C->HookFileSize; I++) {
        LegacyBlock ()[Room - kLegacyStart + I - 4] = File[I];
      }
    }
    CopyBlock (LegacyCopy (2), LegacyBlock ());
    CopyBlock (LegacyBlock (), LegacyCopy (1));
    ChangeLegacyRegion (kLegacyStart, kLegacySize, RegionLock, nullptr);
  } else {
    CopyBlock (LegacyCopy (2), LegacyCopy (0));
  }
  UINT32 Differences = 0, First = 0;
  for (UINT32 I = 0; I < kLegacySize; I++) {
    if (LegacyCopy (1)[I] != LegacyCopy (2)[I] && Differences++ == 0) {
      First = I;
    }
  }
  Print ("legacy block E0000-FFFFF against its state before the boot%s: %u differing byte%s; INT 15h vector %08X (before %08X)\n",
         ImageCopied ? ", the BIOS's own allocation and the image copied there" : BiosAllocated ? " and the BIOS's own allocation" : "", Differences, Differences == 1 ? "" : "s", *Int15Vector (), mVectorBefore);
  Check (Differences == 0, "E0000-FFFFF changed in %u byte%s, the first at %05X", Differences, Differences == 1 ? "" : "s",
         kLegacyStart + First);
  Check (*Int15Vector () == mVectorBefore, "the INT 15h vector changed to %08X", *Int15Vector ());
}

// A generated platform's refusal, "refused:STATUS:FARCALLS:ALLOCATED" (ALLOCATED 0 no room, 1 the BIOS
// allocated, 2 besides the image was copied there and its start failed) with the status named without
// its EFI_ (the variant has room for 31 characters; testbed/q35/generated.py): FALSE when the text
// names no status.
BOOLEAN
ParseRefusal (const volatile CHAR8 *Variant, EFI_STATUS *Status, UINT32 *FarCalls, BOOLEAN *Allocated, BOOLEAN *ImageCopied)
{
  CHAR8 Name[Q35_VARIANT_SIZE + 4] = { 'E', 'F', 'I', '_' };
  UINTN Length = 0;
  for (const volatile CHAR8 *Text = Variant + 8; Text[Length] != 0 && Text[Length] != ':'; Length++) {
    Name[4 + Length] = Text[Length];
  }
  const volatile CHAR8 *Rest = Variant + 8 + Length;
  if (Rest[0] != ':' || Rest[1] < '0' || Rest[1] > '9' || Rest[2] != ':' || Rest[3] < '0' || Rest[3] > '2') {
    return FALSE;
  }
  *FarCalls = (UINT32)(Rest[1] - '0');
  *Allocated = Rest[3] != '0';
  *ImageCopied = Rest[3] == '2';
  return format::StatusFromName (Name, Status) && EFI_ERROR (*Status);
}

// The boot side as a platform leaves it: every boot object in normal RAM outside TSEG, the system
// table readable from normal mode, so that an SMI handler's use of any of them faults.
void
CheckBootObjects ()
{
  volatile CommPage *C = Comm ();
  // The recorded count may exceed the array, so it is capped before it is used as an index limit.
  UINT32 Count = C->BootObjectCount < Q35_BOOT_OBJECTS ? C->BootObjectCount : Q35_BOOT_OBJECTS;
  Print ("boot objects:");
  for (UINT32 I = 0; I < Count; I++) {
    Print ("%s%s %llx", I % 4 == 0 ? "\n  " : ", ", (const CHAR8 *)C->BootObjects[I].Name, C->BootObjects[I].Address);
  }
  Print ("\n");
  for (UINT32 I = 0; I < Count; I++) {
    const volatile BootObject &O = C->BootObjects[I];
    // An object is outside TSEG if it ends at or before TSEG's base or starts at or after its end;
    // touching the border is allowed.
    Check (O.Address + O.Size <= Q35_TSEG_BASE || O.Address >= Q35_TSEG_BASE + Q35_TSEG_SIZE, "the %s at %llx lies in TSEG",
           (const CHAR8 *)O.Name, O.Address);
  }
  // Without a minimum, an empty list would pass the loop above with nothing checked.
  Check (Count >= 10, "only %u boot objects named", Count);
  // Entry 0 is taken to be the system table; the signature test confirms it.
  const volatile EFI_SYSTEM_TABLE *Table = Count != 0 ? (const volatile EFI_SYSTEM_TABLE *)(UINTN)C->BootObjects[0].Address : nullptr;
  // The order of the tests matters: the table's signature and a non-null BootServices are
  // established before that pointer is followed.
  Check (Table != nullptr && Table->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE && Table->BootServices != nullptr &&
             ((const volatile EFI_BOOT_SERVICES *)Table->BootServices)->Hdr.Signature == EFI_BOOT_SERVICES_SIGNATURE,
         "the system table and boot services do not read from normal mode");
}

// TSEG from normal mode: the driver's image must not be visible.
void
CheckTsegHidden ()
{
  // The image base comes from the shared page, since normal mode cannot find the image by looking
  // into TSEG.
  UINT64 Base = Comm ()->ImageBase;
  volatile UINT8 *Image = (volatile UINT8 *)(UINTN)Base;
  UINT32 First = Image[0];
  BOOLEAN Uniform = TRUE;
  // Reads 4 KiB and notes whether each byte equals the first. A real image page would vary; hidden
  // memory reads as one repeated value.
  for (UINTN I = 0; I < 0x1000; I++) {
    Uniform = Uniform && Image[I] == (UINT8)First;
  }
  // QEMU's TSEG hole answers a byte read with all 32 bits set: keep the byte the CPU asked for.
  __asm__(""
          : "+r"(First));
  // The empty asm above makes the compiler forget that First came from a byte. Otherwise it could
  // treat this mask as redundant and print FFFFFFFF instead of FF.
  First &= 0xFF;
  Print ("TSEG from normal mode: the driver's image at %llx reads as %s%02X (its first 4 KiB)\n", Base, Uniform ? "all " : "", First);
  Check (Base >= Q35_TSEG_BASE && Base < Q35_TSEG_BASE + Q35_TSEG_SIZE, "the driver's image at %llx is not in TSEG", Base);
  Check (Uniform && !(Image[0] == 'M' && Image[1] == 'Z'), "the driver's image in TSEG is readable from normal mode");
}

// A software SMI raised directly from 64-bit normal mode with the given AL, BX, RSI and R8.
SMI_RESULT
DirectSmi (UINT8 Value, UINT16 Bx, UINT64 Rsi, UINT64 R8Value = 0)
{
  // Taken before the OUT, as LastSmi needs the count from before this SMI.
  UINT32 Before = Comm ()->SmiCount;
  // The inline assembler has no constraint letter for R8, so a variable bound to that register
  // carries the value in. The memory clobber below makes the compiler reload the shared page
  // afterwards.
  register UINT64 R8 __asm__("r8") = R8Value;
  // The chipset's APM command port, whatever port the driver was built with: BX carries that one.
  __asm__ volatile("outb %%al, $0xB2\n\tjmp 1f\n1:"
                   :
                   : "a"((UINT64)Value), "b"((UINT64)Bx), "S"(Rsi), "r"(R8)
                   : "memory");
  return LastSmi (Before);
}

// A software SMI raised directly from 64-bit normal mode with the whole of RAX (AL the SMI's value)
// and RBX as given.
SMI_RESULT
RegisterSmi (UINT64 Rax, UINT64 Rbx)
{
  UINT32 Before = Comm ()->SmiCount;
  __asm__ volatile("outb %%al, $0xB2\n\tjmp 1f\n1:"
                   :
                   : "a"(Rax), "b"(Rbx)
                   : "memory");
  return LastSmi (Before);
}

UINT64
ReadHex (const CHAR8 **Text)
{
  UINT64 Value = 0;
  for (; **Text == ' '; (*Text)++) {
  }
  for (;; (*Text)++) {
    CHAR8 C = **Text;
    UINT32 Digit = C >= '0' && C <= '9' ? (UINT32)(C - '0') : C >= 'A' && C <= 'F' ? (UINT32)(C - 'A' + 10) : 16;
    if (Digit == 16) {
      return Value;
    }
    Value = Value << 4 | Digit;
  }
}

// A generated platform's further SMIs (fw_cfg opt/tarvelo/smis, run.sh --smis: one "RAX RBX" in hex
// a line), each raised on CPU 0 with those registers while the other CPUs hold zeros: the handler
// must answer as the matching rule says, AL = C1h and BX = B2h in the raising CPU's save state
// (higher bytes of either not looked at), and no handler serves another value.
void
CheckGeneratedSmis (UINT32 Cpus)
{
  static CHAR8 Text[1024];
  UINT32 Size = FwCfgReadFile ("opt/tarvelo/smis", Text, sizeof (Text) - 1);
  Text[Size < sizeof (Text) ? Size : sizeof (Text) - 1] = 0;
  for (const CHAR8 *At = Text; *At != 0;) {
    UINT64 Rax = ReadHex (&At), Rbx = ReadHex (&At);
    for (; *At == '\n' || *At == ' '; At++) {
    }
    Print ("SMI 0x%02X raised on CPU 0 with RAX=%llX RBX=%llX: ", (unsigned)(Rax & 0xFF), Rax, Rbx);
    SMI_RESULT R = RegisterSmi (Rax, Rbx);
    PrintSmi (R, Cpus);
    BOOLEAN Ours = (UINT8)Rax == HOOK_SW_SMI_VALUE, Matches = Ours && (UINT16)Rbx == PCD_SW_SMI_COMMAND_PORT;
    if (!Ours) {
      Check (R.Count == 1 && R.Dispatched == 0, "SMI 0x%02X was dispatched to %u handlers", (unsigned)(Rax & 0xFF), R.Dispatched);
    } else if (Matches) {
      Check (R.Count == 1 && R.Status == EFI_SUCCESS && R.Matched == 0, "SMI with RAX=%llX RBX=%llX: handler %s, matched CPU %d, expected CPU 0",
             Rax, Rbx, Name (R.Status), (int)R.Matched);
    } else {
      Check (R.Count == 1 && R.Status == EFI_NOT_FOUND && R.Matched == ~0U,
             "SMI with RAX=%llX RBX=%llX: handler %s, matched CPU %d, expected EFI_NOT_FOUND and none", Rax, Rbx, Name (R.Status),
             (int)R.Matched);
    }
  }
}

// A function the hook does not serve goes on to the BIOS's handler with every 32-bit register, the
// segments and the flags as they came: the BIOS refuses it (CF set, AH = 86h) and changes nothing else.
void
CheckChainedCall ()
{
  // Each register gets its own pattern, with the upper halves of the 32-bit ones filled too, so
  // that a swap or a loss of the upper 16 bits shows.
  EFI_IA32_REGISTER_SET In = {};
  In.E.EAX = 0xA1A21234;
  In.E.EBX = 0xB1B2B3B4;
  In.E.ECX = 0xC1C2C3C4;
  In.E.EDX = 0xD1D2D3D4;
  In.E.ESI = 0x51525354;
  In.E.EDI = 0xE1E2E3E4;
  In.E.EBP = 0xF1F2F3F4;
  In.E.EFlags = 0x08D6;  // OF SF ZF AF PF
  In.E.DS = 0x4000;
  In.E.ES = 0x5000;
  In.E.FS = 0x6000;
  In.E.GS = 0x7000;
  // Out starts as a copy, so In remains as the reference for the comparison.
  EFI_IA32_REGISTER_SET Out = In;
  UINT32 Before = Comm ()->SmiCount;
  CallReal (&Out, 0x15, Q35_THUNK_INT);
  Print (
      "INT 15h 1234h on CPU 0 (chained to the BIOS): EAX=%08X EBX=%08X ECX=%08X EDX=%08X ESI=%08X EDI=%08X EBP=%08X"
      " DS=%04X ES=%04X FS=%04X GS=%04X EFLAGS=%03X\n",
      Out.E.EAX, Out.E.EBX, Out.E.ECX, Out.E.EDX, Out.E.ESI, Out.E.EDI, Out.E.EBP, Out.E.DS, Out.E.ES, Out.E.FS, Out.E.GS,
      Out.E.EFlags & 0xFFF);
  // AX=1234h comes back as 8634h: AH becomes 86h and AL stays 34h. The flags go from 8D6h to 8D7h,
  // the carry being bit 0. The unchanged SMI count shows that the hook raised nothing for this
  // function.
  Check (Out.E.EAX == 0xA1A28634 && Out.E.EBX == In.E.EBX && Out.E.ECX == In.E.ECX && Out.E.EDX == In.E.EDX && Out.E.ESI == In.E.ESI &&
             Out.E.EDI == In.E.EDI && Out.E.EBP == In.E.EBP && Out.E.DS == In.E.DS && Out.E.ES == In.E.ES && Out.E.FS == In.E.FS &&
             Out.E.GS == In.E.GS && (Out.E.EFlags & 0xFFF) == (In.E.EFlags | EFI_FLAGS_CARRY) && Comm ()->SmiCount == Before,
         "INT 15h 1234h through the hook came back changed: expected only CF set and AH 86h from the BIOS");
}

// The hook's 5F12h raises its SMI with exactly one byte-wide write to the command port and touches no
// other port (a word OUT would also write AH to the data port B3h).
void
CheckPortAccesses ()
{
  const volatile PortLog *Log = (const volatile PortLog *)(UINTN)Q35_PORT_LOG;
  // Count may run past the entries shown, so the listing stops at 15 while the check below uses
  // the full count.
  UINT32 Logged = Log->Count < 15 ? Log->Count : 15;
  Print (" port accesses: %u", Log->Count);
  for (UINT32 I = 0; I < Logged; I++) {
    Print ("%s %s %X (%u byte%s)", I == 0 ? ":" : ",", Log->Entries[I].Out ? "out" : "in", Log->Entries[I].Port, Log->Entries[I].Width,
           Log->Entries[I].Width == 1 ? "" : "s");
  }
  Print ("\n");
  const volatile PortAccess &A = Log->Entries[0];
  // Count is tested first, so entry 0 decides the result only when it was really logged; the
  // message prints "none" for an empty log.
  Check (Log->Count == 1 && A.Out == 1 && A.Port == PCD_SW_SMI_COMMAND_PORT && A.Width == 1,
         "INT 15h 5F12h made %u port access%s, the first %s %X of %u byte%s; expected one byte-wide write to %X", Log->Count,
         Log->Count == 1 ? "" : "es", Log->Count == 0 ? "none" : (A.Out ? "out" : "in"), A.Port, A.Width, A.Width == 1 ? "" : "s",
         PCD_SW_SMI_COMMAND_PORT);
}

// INT 15h 5F12h run in real mode by application processor Cpu, told so through the mailbox: the
// SMI its hook raises must be matched to it. Normal mode waits with AL and BX clear, so that this
// CPU's own save state matches nothing; the other APs poll the mailbox with theirs clear.
void
CheckSmiFromAp (UINT32 Cpu, UINT32 Cpus)
{
  Print ("INT 15h 5F12h on CPU %u (real mode)\n", Cpu);
  volatile ApMailbox *M = Mailbox ();
  M->Ax = 0x5F12;
  M->Bx = 0;
  M->Cx = 0;
  M->Dx = 0;
  M->Cpu = (UINT16)Cpu;
  M->Served = 0xFFFF;
  UINT32 Before = Comm ()->SmiCount;
  volatile UINT32 *Left = StartDeadline (kWaitMilliseconds);
  // The command is given only once AL and BX are clear: the AP's SMI may come at once.
  __asm__ volatile("xor %%eax, %%eax\n\txor %%ebx, %%ebx\n\tmovw $1, (%0)\n1:\tpause\n\tcmpw $2, (%0)\n\tje 2f\n\tcmpl $0, (%1)\n\tjne 1b\n2:"
                   :
                   : "r"(&M->Command), "r"(Left)
                   : "rax", "rbx", "memory", "cc");
  SMI_RESULT R = LastSmi (Before);
  Print ("  out 0x%X: SMI 0x%02X from CPU %u at %04llX:%04llX: ", PCD_SW_SMI_COMMAND_PORT, HOOK_SW_SMI_VALUE, Cpu, Comm ()->SavedCs[Cpu],
         Comm ()->SavedRip[Cpu]);
  PrintSmi (R, Cpus);
  Print ("  after  AX=%04X BX=%04X CX=%04X DX=%04X CF=%u\n", M->Ax, M->Bx, M->Cx, M->Dx, M->Flags & EFI_FLAGS_CARRY);
  if (!Check (M->Command == 2, "CPU %u did not finish its INT 15h call", Cpu)) {
    M->Command = 0;
    return;
  }
  Check (M->Served == Cpu, "INT 15h 5F12h for CPU %u was run by CPU %u", Cpu, M->Served);
  Check (M->Ax == HOOK_SW_SMI_VALUE && M->Bx == PCD_SW_SMI_COMMAND_PORT && M->Dx == PCD_SW_SMI_COMMAND_PORT && (M->Flags & EFI_FLAGS_CARRY) == 0,
         "INT 15h 5F12h on CPU %u: AX=%04X BX=%04X", Cpu, M->Ax, M->Bx);
  Check (R.Count == 1 && R.Status == EFI_SUCCESS && R.Matched == Cpu, "INT 15h 5F12h on CPU %u: %u SMIs, handler %s, matched CPU %d", Cpu,
         R.Count, Name (R.Status), (int)R.Matched);
}

// The application processors that raise an SMI from real mode: the first, the middle and the last
// (each once), or the one fw_cfg opt/tarvelo/smi-cpu names (run.sh --smi-cpu).
UINT32
SmiCpus (UINT32 Cpus, UINT32 Raising[3])
{
  if (Cpus < 2) {
    return 0;
  }
  CHAR8 Text[12] = {};
  if (FwCfgReadFile ("opt/tarvelo/smi-cpu", Text, sizeof (Text) - 1) != 0) {
    UINT32 Chosen = 0;
    UINTN I = 0;
    for (; Text[I] >= '0' && Text[I] <= '9' && I < 4; I++) {
      Chosen = Chosen * 10 + (UINT32)(Text[I] - '0');
    }
    if (!Check (I != 0 && Text[I] == 0 && Chosen >= 1 && Chosen < Cpus,
                "SMI CPU \"%s\": the application processors are CPUs 1 to %u (CPU 0 raises its own SMIs)", Text, Cpus - 1)) {
      return 0;
    }
    Raising[0] = Chosen;
    return 1;
  }
  UINT32 Count = 0;
  const UINT32 Candidates[] = { 1, Cpus / 2, Cpus - 1 };  // in order: a repeat is the one before
  for (UINT32 Cpu : Candidates) {
    if (Count == 0 || Raising[Count - 1] != Cpu) {
      Raising[Count++] = Cpu;
    }
  }
  return Count;
}

// The thunk gives the caller's stack back untouched. It runs the 16-bit code on its own stack below
// Q35_THUNK_BASE; the way back must not push onto that SP joined to the upper half the caller's ESP
// kept, which lands in the caller's frames (in SMM: the SMM core's, above the driver's). Called here
// on a stack whose 64 KiB block holds a canary just above the stack pointer, where such pushes land.
void
CheckThunkKeepsTheStack ()
{
  const UINT64 Block = Q35_LEGACY_COPY_BASE + 0x100000;  // free normal RAM, 64 KiB aligned
  const UINT64 RealStack = Q35_THUNK_BASE - 0x100;        // the thunk's REAL_STACK
  volatile UINT64 *Canary = (volatile UINT64 *)(UINTN)(Block + RealStack - 0x20);
  for (UINTN I = 0; I < 4; I++) {
    Canary[I] = 0x5AFE5AFE5AFE5AF0ULL + I;
  }
  EFI_IA32_REGISTER_SET Regs = {};
  Regs.X.AX = 0x5F10;
  UINT64 Rdi = (UINT64)(UINTN)&Regs, Rsi = 0x15, Rdx = Q35_THUNK_INT, Rcx = 0;
  __asm__ volatile("mov %%rsp, %%rbx\n\t"
                   "mov %[Stack], %%rsp\n\t"
                   "call *%[Thunk]\n\t"
                   "mov %%rbx, %%rsp"
                   : "+D"(Rdi), "+S"(Rsi), "+d"(Rdx), "+c"(Rcx)
                   : [Stack] "r"(Block + RealStack - 0x100), [Thunk] "r"((UINT64)Q35_THUNK_BASE)
                   : "rax", "rbx", "r8", "r9", "r10", "r11", "memory", "cc");
  UINT32 Changed = 0;
  for (UINTN I = 0; I < 4; I++) {
    Changed += Canary[I] != 0x5AFE5AFE5AFE5AF0ULL + I ? 1 : 0;
  }
  Print ("thunk on a stack at %llx: INT 15h 5F10h answered BX=%04X; the caller's stack where the 16-bit SP lands: %u of 4 words changed\n",
         Block + RealStack - 0x100, Regs.X.BX, Changed);
  Check (Changed == 0, "the thunk wrote the caller's stack at %llx (the 16-bit SP joined to the upper half of the caller's ESP)",
         Block + RealStack - 0x20);
}

void
CheckSmis (UINT32 Cpus)
{
  Print ("SMI 0x%02X raised on CPU 0 (AL=%02X, BX=%04X, RSI=0500, R8=0600): ", HOOK_SW_SMI_VALUE, HOOK_SW_SMI_VALUE, PCD_SW_SMI_COMMAND_PORT);
  SMI_RESULT R = DirectSmi (HOOK_SW_SMI_VALUE, PCD_SW_SMI_COMMAND_PORT, 0x500, 0x600);
  PrintSmi (R, Cpus);
  Check (R.Count == 1 && R.Dispatched == 1 && R.Status == EFI_SUCCESS && R.Matched == 0,
         "direct SMI 0x%02X on CPU 0: %u SMIs, handler %s, matched CPU %d", HOOK_SW_SMI_VALUE, R.Count, Name (R.Status), (int)R.Matched);
  Check (R.InSmm == Cpus, "%u of %u CPUs took part in the SMI", R.InSmm, Cpus);

  CheckChainedCall ();

  Print ("INT 15h 5F10h on CPU 0\n");
  EFI_IA32_REGISTER_SET Regs = {};
  Regs.X.AX = 0x5F10;
  PrintRegisters ("before", Regs, FALSE);
  UINT32 Before = Comm ()->SmiCount;
  CallReal (&Regs, 0x15, Q35_THUNK_INT);
  PrintRegisters ("after ", Regs, TRUE);
  const UINT16 Bx = 0x3C00 | PCD_HOOK_PARAMETER_BYTE6, Cx = (PCD_HOOK_PARAMETER_BYTE9 << 8) | 0x5A;
  Check (Regs.X.AX == 0 && Regs.X.BX == Bx && Regs.X.CX == Cx && (Regs.X.Flags & EFI_FLAGS_CARRY) == 0 && Comm ()->SmiCount == Before,
         "INT 15h 5F10h: AX=%04X BX=%04X CX=%04X, expected 0000 %04X %04X and no SMI", Regs.X.AX, Regs.X.BX, Regs.X.CX, Bx, Cx);

  Print ("INT 15h 5F12h on CPU 0\n");
  Regs = {};
  Regs.X.AX = 0x5F12;
  PrintRegisters ("before", Regs, FALSE);
  Before = Comm ()->SmiCount;
  CallReal (&Regs, 0x15, Q35_THUNK_INT);
  R = LastSmi (Before);
  Print ("  out 0x%X: SMI 0x%02X from %04llX:%04llX: ", PCD_SW_SMI_COMMAND_PORT, HOOK_SW_SMI_VALUE, Comm ()->SavedCs[0], Comm ()->SavedRip[0]);
  PrintSmi (R, Cpus);
  PrintRegisters ("after ", Regs, TRUE);
  Check (Regs.X.AX == HOOK_SW_SMI_VALUE && Regs.X.BX == PCD_SW_SMI_COMMAND_PORT && Regs.X.DX == PCD_SW_SMI_COMMAND_PORT &&
             (Regs.X.Flags & EFI_FLAGS_CARRY) == 0,
         "INT 15h 5F12h on CPU 0: AX=%04X BX=%04X DX=%04X", Regs.X.AX, Regs.X.BX, Regs.X.DX);
  Check (R.Count == 1 && R.Status == EFI_SUCCESS && R.Matched == 0, "INT 15h 5F12h on CPU 0: %u SMIs, handler %s, matched CPU %d",
         R.Count, Name (R.Status), (int)R.Matched);

  // Once more, single-stepped: the SMI is then taken in the tracer, so this call stays out of the above.
  Print ("INT 15h 5F12h on CPU 0 again, single-stepped:");
  Regs = {};
  Regs.X.AX = 0x5F12;
  Before = Comm ()->SmiCount;
  CallReal (&Regs, 0x15, Q35_THUNK_TRACED_INT);
  CheckPortAccesses ();
  Check (Regs.X.AX == HOOK_SW_SMI_VALUE && Comm ()->SmiCount == Before + 1, "INT 15h 5F12h single-stepped: AX=%04X, %u SMIs", Regs.X.AX,
         Comm ()->SmiCount - Before);

  UINT32 Raising[3];
  UINT32 Count = SmiCpus (Cpus, Raising);
  for (UINT32 I = 0; I < Count; I++) {
    CheckSmiFromAp (Raising[I], Cpus);
  }

  Print ("SMI 0x%02X raised on CPU 0 with BX=0000 (no CPU carries the port): ", HOOK_SW_SMI_VALUE);
  R = DirectSmi (HOOK_SW_SMI_VALUE, 0x0000, 0);
  PrintSmi (R, Cpus);
  Check (R.Count == 1 && R.Dispatched == 1 && R.Status == EFI_NOT_FOUND && R.Matched == ~0U,
         "mismatched SMI: handler %s, matched CPU %d, expected EFI_NOT_FOUND and none", Name (R.Status), (int)R.Matched);

  Print ("SMI 0x42 (no handler registered): ");
  R = DirectSmi (0x42, PCD_SW_SMI_COMMAND_PORT, 0);
  PrintSmi (R, Cpus);
  Check (R.Count == 1 && R.Dispatched == 0, "SMI 0x42 was dispatched to %u handlers", R.Dispatched);
}

}  // namespace

extern "C" void
BootMain ()
{
  SerialInit ();
  InstallExceptionHandlers ("normal mode");
  if (Rom ()->Magic != Q35_ROM_MAGIC) {
    Print ("q35: FAIL: the ROM directory is missing\n");
    ExitMachine (Q35_EXIT_FAIL);
  }
  UINT32 Cpus = FwCfgCpuCount ();
  Print ("q35: QEMU q35 with SMM, %u CPU%s; SMRAM: TSEG %x-%x\n", Cpus, Cpus == 1 ? "" : "s", (unsigned)Q35_TSEG_BASE,
         (unsigned)(Q35_TSEG_BASE + Q35_TSEG_SIZE - 1));
  if (!Check (Cpus >= 1 && Cpus <= Q35_MAX_CPUS, "%u CPUs: the machine has room for 1 to %u", Cpus, (unsigned)Q35_MAX_CPUS)) {
    Verdict ();
  }
  CopyBytes (Q35_THUNK_BASE, RomPiece (Q35_ROM_LOW), Rom ()->Thunk16Size);

  EnableSmiDelivery ();
  UINT32 SmiEn = InDword (PM_SMI_EN);
  Print ("chipset: PMBASE %X, ACPI on, SMI_EN %08X; TSEG 1 MiB; PAM for C0000-FFFFF\n", PMBASE, SmiEn);
  Check ((SmiEn & SMI_EN_APMC) != 0, "APMC_EN did not stay set in SMI_EN (%08X)", SmiEn);
  StartCompatibility16 ();

  InstallSmram (Cpus);
  UINT32 Relocated = RelocateSmbases (Cpus);
  Print ("SMBASE: %u of %u CPUs relocated from %X into TSEG:", Relocated, Cpus, (unsigned)Q35_DEFAULT_SMBASE);
  for (UINT32 Cpu = 0; Cpu < Cpus; Cpu++) {
    Print (" CPU %u %X", Cpu, (unsigned)(Q35_TSEG_BASE + Cpu * Q35_SMBASE_STRIDE));
  }
  Print ("\n");
  Check (Relocated == Cpus, "%u of %u CPUs relocated their SMBASE", Relocated, Cpus);
  if (Cpus > 1) {
    BOOLEAN Broadcast = NegotiateSmiBroadcast ();
    Print ("SMI broadcast: %s\n", Broadcast ? "negotiated through fw_cfg, every SMI reaches every CPU" : "refused");
    Check (Broadcast, "SMI broadcast could not be negotiated");
  }

  Comm ()->NumberOfCpus = Cpus;
  CHAR8 Variant[Q35_VARIANT_SIZE] = {};
  FwCfgReadFile ("opt/tarvelo/variant", Variant, sizeof (Variant) - 1);
  for (UINTN I = 0; I < sizeof (Variant); I++) {
    Comm ()->Variant[I] = Variant[I];
  }
  // The variants the driver must refuse: its status, its far calls, whether the BIOS allocated.
  struct Refusal {
    const CHAR8 *Variant;
    EFI_STATUS Status;
    UINT32 FarCalls;
    BOOLEAN BiosAllocated;
  };
  static const Refusal Refusals[] = {
    { "unlock-fails", EFI_WRITE_PROTECTED, 1, FALSE },
    { "unlock-fails-earlier-copy", EFI_WRITE_PROTECTED, 1, FALSE },
    { "room-on-the-bios", EFI_PROTOCOL_ERROR, 1, TRUE },
    { "hook-encapsulated", EFI_UNSUPPORTED, 0, FALSE },
    { "bios-call-hangs", EFI_OUT_OF_RESOURCES, 1, FALSE },
  };
  const Refusal *Refused = nullptr;
  for (const Refusal &R : Refusals) {
    Refused = SameText (Variant, R.Variant) ? &R : Refused;
  }
  Refusal Generated = { nullptr, EFI_SUCCESS, 0, FALSE };
  BOOLEAN ImageCopied = FALSE;
  if (StartsWith (Variant, "refused:")) {
    if (!Check (ParseRefusal (Variant, &Generated.Status, &Generated.FarCalls, &Generated.BiosAllocated, &ImageCopied),
                "the variant \"%s\" names no refusal (refused:STATUS:FARCALLS:ALLOCATED)", Variant)) {
      Verdict ();
    }
    Refused = &Generated;
  }
  if (SameText (Variant, "unlock-fails-earlier-copy")) {
    PlaceEarlierCopy ();
  }
  KeepLegacyBlock ();
  Print ("boot SMI 0x%02X: the SMM core starts its environment and the driver out of the volume\n", Q35_SMI_BOOT);
  UINT32 Before = Comm ()->SmiCount;
  RaiseSmi (Q35_SMI_BOOT);
  if (Refused != nullptr) {
    CheckEntry (Before, Refused->Status, 0);
    CheckStatusCodes (Variant);
    CheckRefusedInstall (Refused->FarCalls, Refused->BiosAllocated, ImageCopied);
  } else {
    CheckBoot (Before);
    CheckStatusCodes (Variant);
    CheckLegacyRegion ();
    CheckTsegHidden ();
    CheckBootObjects ();
    CheckSmis (Cpus);
    CheckGeneratedSmis (Cpus);
    CheckThunkKeepsTheStack ();
  }

  UINT32 Faults = Comm ()->PlatformFaults;
  Check (Faults == 0, "the SMM core saw %u misuses of its services, the first: %s", Faults, (const CHAR8 *)Comm ()->FirstFault);
  UINT32 Leaks = Comm ()->UninitialisedFindings;
  Check (Leaks == 0, "%s; %u such %s", (const CHAR8 *)Comm ()->FirstUninitialised, Leaks, Leaks == 1 ? "finding" : "findings");
  Print ("no SMM exception; %u SMIs answered after relocation\n", Comm ()->SmiCount);
  Verdict ();
}
