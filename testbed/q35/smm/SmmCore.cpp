// The SMM core: every CPU's SMI comes here. The first CPU to arrive answers the SMI once all CPUs are
// in (or a bounded wait ran out), the others wait for its release. The first SMI with value
// Q35_SMI_BOOT starts the SMM environment and the driver, then locks SMRAM; afterwards software SMIs
// go to the registered handlers, which run with page tables that map SMRAM only.
#include "smm/SmmCore.h"
#include "PiFirmwareVolume.h"
#include "format/status_names.h"
#include "dxe/BootServices.h"
#include "common/Exceptions.h"
#include "common/Io.h"
#include "common/Serial.h"
#include "format/volume.h"
#include "smm/CallLog.h"
#include "smm/Uninitialised.h"

extern "C" UINT64 gSmmCr3;
extern "C" UINT8 SmmBootPml4[];
extern "C" UINT8 BootSideLoad[], BootSideStart[], BootSideDataEnd[], BootSideEnd[];
extern "C" void SmmOnAnswerStack (void (*Function) (UINT32), UINT32 Argument);

UINTN gSmmCpuCount = 1;
BOOLEAN gSmmCpuPresent[Q35_MAX_CPUS];
UINT64 gHandlerCr3;

namespace {

const CHAR8 *
StatusText (EFI_STATUS Status)
{
  const CHAR8 *Name = format::StatusName (Status);
  return Name != nullptr ? Name : "(a status without a name)";
}

constexpr UINT64 kPresentWritable = 0x3;
// Only a CPU that never comes waits it out: 2^35 ticks, about 13 s at these hosts' 2.6 GHz (a bound
// in spins ran out on a loaded host with 64 vCPUs, and the SMI went on without a CPU that was coming).
constexpr UINT64 kArrivalTicks = 1ULL << 35;

volatile UINT32 mArrived;
volatile UINT32 mGeneration;
BOOLEAN mBooted;
BOOLEAN mIdtBuilt;
UINT64 mCoreCr3;

// Handler tables: TSEG only. Core tables: TSEG and the communication page.
alignas (4096) UINT64 mHandlerPml4[512];
alignas (4096) UINT64 mHandlerPdpt[512];
alignas (4096) UINT64 mHandlerPd[512];
alignas (4096) UINT64 mTsegPt[512];
alignas (4096) UINT64 mCorePml4[512];
alignas (4096) UINT64 mCorePdpt[512];
alignas (4096) UINT64 mCorePd[512];
alignas (4096) UINT64 mLowPt[512];

CommPage *
Comm ()
{
  return (CommPage *)(UINTN)Q35_COMM_BASE;
}

void
BuildPageTables ()
{
  static_assert ((Q35_TSEG_BASE >> 21) == ((Q35_TSEG_BASE + Q35_TSEG_SIZE - 1) >> 21), "TSEG within one 2 MiB page");
  static_assert (Q35_TSEG_BASE + Q35_TSEG_SIZE <= 0x40000000ULL && Q35_COMM_BASE < 0x200000ULL, "tables cover the first 1 GiB");
  UINT64 Region = Q35_TSEG_BASE & ~0x1FFFFFULL;
  for (UINT64 Page = Q35_TSEG_BASE; Page < Q35_TSEG_BASE + Q35_TSEG_SIZE; Page += 0x1000) {
    mTsegPt[(Page - Region) >> 12] = Page | kPresentWritable;
  }
  mHandlerPml4[0] = (UINT64)(UINTN)mHandlerPdpt | kPresentWritable;
  mHandlerPdpt[0] = (UINT64)(UINTN)mHandlerPd | kPresentWritable;
  mHandlerPd[Q35_TSEG_BASE >> 21] = (UINT64)(UINTN)mTsegPt | kPresentWritable;

  mCorePml4[0] = (UINT64)(UINTN)mCorePdpt | kPresentWritable;
  mCorePdpt[0] = (UINT64)(UINTN)mCorePd | kPresentWritable;
  mCorePd[Q35_TSEG_BASE >> 21] = (UINT64)(UINTN)mTsegPt | kPresentWritable;
  mCorePd[0] = (UINT64)(UINTN)mLowPt | kPresentWritable;
  mLowPt[Q35_COMM_BASE >> 12] = Q35_COMM_BASE | kPresentWritable;

  gHandlerCr3 = (UINT64)(UINTN)mHandlerPml4;
  mCoreCr3 = (UINT64)(UINTN)mCorePml4;
}

// A fault report must reach COM1 whatever tables the fault left behind, and names what the fault
// touched, the boot side included: the boot tables map all of it (the run ends with the report).
void
UseReportTables ()
{
  WriteCr3 ((UINT64)(UINTN)SmmBootPml4);
}

UINT64 mDriverBase;
UINT64 mDriverSize;

BOOLEAN
InDriver (UINT64 Address)
{
  return mDriverSize != 0 && Address >= mDriverBase && Address - mDriverBase < mDriverSize;
}

// Where the faulting RIP lies; for a fetch outside SMRAM (a call out of it), what was called and
// from where; for a page fault on data outside SMRAM, what it touched.
void
DescribeFault (const EXCEPTION_FRAME *Frame, UINT64 Cr2)
{
  UINT64 Rip = Frame->Rip;
  if (InDriver (Rip)) {
    Print ("  RIP is in the driver's image, at +0x%llx\n", Rip - mDriverBase);
  } else if (Rip >= Q35_SMM_CORE_BASE && Rip < Q35_SMM_POOL_BASE) {
    Print ("  RIP is in the SMM core, at +0x%llx (build/q35/smm.map)\n", Rip - Q35_SMM_CORE_BASE);
  } else if (!InSmram (Rip, 1)) {
    const CHAR8 *Entry = BootEntryName (Rip);
    const CHAR8 *Object = BootObjectName (Rip);
    Print ("  RIP is outside SMRAM: a call out of SMRAM into %s\n",
           Entry != nullptr ? Entry : (Object != nullptr ? Object : "memory of no boot object"));
    // A call pushed its return address: the caller.
    UINT64 Caller = InSmram (Frame->Rsp, 8) ? *(const UINT64 *)(UINTN)Frame->Rsp : 0;
    if (InDriver (Caller)) {
      Print ("  called from the driver's image, at +0x%llx (return address)\n", Caller - mDriverBase);
    }
  }
  if (Frame->Vector == 14 && Cr2 != Rip && !InSmram (Cr2, 1)) {
    const CHAR8 *Object = BootObjectName (Cr2);
    if (Object != nullptr) {
      Print ("  CR2 is outside SMRAM, in the %s\n", Object);
    } else {
      Print ("  CR2 is outside SMRAM%s\n", Cr2 >= 0xE0000 && Cr2 < 0x100000 ? ", in the legacy region" : "");
    }
  }
}

// The boot side is linked at its place in normal RAM and carried in the core's file after .data.
void
InstallBootSide ()
{
  for (UINTN I = 0; I < (UINTN)(BootSideDataEnd - BootSideStart); I++) {
    BootSideStart[I] = BootSideLoad[I];
  }
  for (UINT8 *P = BootSideDataEnd; P < BootSideEnd; P++) {
    *P = 0;
  }
}

void
Boot (CommPage *Page)
{
  UINT32 Cpus = Page->NumberOfCpus;
  if (Cpus == 0 || Cpus > Q35_MAX_CPUS) {
    PlatformFault ("boot request names %u CPUs", Cpus);
    Cpus = 1;
  }
  gSmmCpuCount = Cpus;
  for (UINTN I = 0; I + 1 < sizeof (gVariant); I++) {
    gVariant[I] = Page->Variant[I];
  }
  if (gVariant[0] != 0) {
    Print ("  smm: platform variant %s\n", gVariant);
  }
  Print ("  smm: core at %x, SMRAM %x-%x, %u CPUs\n", (unsigned)Q35_SMM_CORE_BASE, (unsigned)Q35_TSEG_BASE,
         (unsigned)(Q35_TSEG_BASE + Q35_TSEG_SIZE - 1), Cpus);
  InstallBootSide ();
  Print ("  smm: boot side (system table, boot and runtime services, boot protocols, their code) at %x-%x, %s\n",
         (unsigned)(UINTN)BootSideStart, (unsigned)(UINTN)(BootSideEnd - 1),
         InSmram ((UINT64)(UINTN)BootSideStart, (UINT64)(BootSideEnd - BootSideStart)) ? "in TSEG" : "in normal RAM");
  for (UINTN Cpu = 0; Cpu < Q35_MAX_CPUS; Cpu++) {
    gDebugger.Smbase[Cpu] = (UINT64)(UINTN)SaveStateOf (Cpu);
  }
  BuildPageTables ();
  InitBootServices ();
  InitSmmServiceTable ();
  InstallBootProtocols ();
  InstallSmmProtocols ();

  const RomDirectory *Directory = (const RomDirectory *)(UINTN)(Q35_ROM_BASE + Q35_ROM_DIRECTORY);
  const void *Volume = (const void *)(UINTN)(Q35_ROM_BASE + Q35_ROM_FV);
  EFI_HANDLE VolumeHandle = nullptr;
  InstallLegacyProtocols (Volume, Directory->VolumeSize, &VolumeHandle);

  format::Bytes VolumeBytes{ (const UINT8 *)Volume, Directory->VolumeSize };
  format::VolumeFile HookFile;
  format::VolumeRefusal Refusal;
  if (format::findFile (VolumeBytes, format::kPlatformVolumes, &gInt15HookFileGuid, 0, &HookFile, &Refusal)) {
    format::Bytes Contents = format::fileData (VolumeBytes, HookFile);
    Page->HookFile = (UINT64)(UINTN)Contents.data;
    Page->HookFileSize = (UINT32)Contents.size;
  } else {
    Page->HookFile = 0;
    Page->HookFileSize = 0;
  }

  ReadFaultPlan ();
  PoisonDeadStack ();
  DRIVER_START Start = StartVolumeDriver (Volume, Directory->VolumeSize, VolumeHandle);
  JudgeOutsideSmram ();
  CallLogNote ("entry returned");
  CallLogMemory (0xE0000, 0x20000);
  mDriverBase = Start.ImageBase;
  mDriverSize = Start.ImageSize;
  ReadStepPlan (mDriverBase, mDriverSize);
  Page->StepsCounted = gCountSteps;
  Page->DriverFound = Start.Found;
  Page->EntryStatus = Start.EntryStatus;
  Page->ImageBase = Start.ImageBase;
  Page->ImageSize = Start.ImageSize;
  Page->HandlersRegistered = RegisteredSwHandlers ();
  // The verdicts the generated-platform runs compare with the simulator's (testbed/q35/generated.py).
  CallLogNote ("verdict entry %s handlers %u", StatusText (Start.EntryStatus), Page->HandlersRegistered);
  ListBootObjects (Page);
  ListFarCalls (Page);

  // Nothing of the driver runs in normal mode before SMRAM is closed for good (a broken platform
  // variant forgets it, so that the run shows the check catching it).
  if (!IsVariant ("no-smram-lock")) {
    PciWrite8 (MCH_DEVICE, 0, MCH_SMRAM, SMRAM_D_LCK | SMRAM_G_SMRAME | SMRAM_C_BASE_SEG);
  }
  Page->SmramLocked = (PciRead8 (MCH_DEVICE, 0, MCH_SMRAM) & SMRAM_D_LCK) != 0;
  Page->BootSeen = 0;
  Page->HeldSmis = 0;
  gSmmCr3 = mCoreCr3;
  mBooted = TRUE;
}

void
Answer (UINT32 Monarch)
{
  CommPage *Page = Comm ();
  UINT8 Value = InByte (APM_CNT);
  UINT8 Data = InByte (APM_STS);
  SW_DISPATCH_RESULT Result = { 0, ~0U, EFI_NOT_FOUND, {} };
  if (!mBooted && Value == Q35_SMI_BOOT) {
    Boot (Page);
  } else if (mBooted) {
    // Normal mode has not run since the boot SMI: this one was raised inside it and held.
    Page->HeldSmis += Page->BootSeen == 0 ? 1 : 0;
    gSmst.CurrentlyExecutingCpu = Monarch;
    CallLogNote ("smi %02X", Value);
    PoisonDeadStack ();
    Result = DispatchSoftwareSmi (Value, Data);
    if (Result.Dispatched == 0) {
      CallLogNote ("verdict smi %02X no handler", Value);
    } else if (Result.MatchedCpu == ~0U) {
      CallLogNote ("verdict smi %02X %s matched none", Value, StatusText (Result.Status));
    } else {
      CallLogNote ("verdict smi %02X %s matched %u", Value, StatusText (Result.Status), Result.MatchedCpu);
    }
  }
  UINT32 InSmm = 0;
  for (UINTN Cpu = 0; Cpu < Q35_MAX_CPUS; Cpu++) {
    BOOLEAN Present = Cpu < gSmmCpuCount && gSmmCpuPresent[Cpu];
    InSmm += Present ? 1 : 0;
    const UINT8 *State = SaveStateOf (Cpu);
    Page->SavedRax[Cpu] = Present ? *(const UINT64 *)(State + 0xFFF8) : 0;
    Page->SavedRbx[Cpu] = Present ? *(const UINT64 *)(State + 0xFFE0) : 0;
    Page->SavedRip[Cpu] = Present ? *(const UINT64 *)(State + 0xFF78) : 0;
    Page->SavedCs[Cpu] = Present ? *(const UINT16 *)(State + 0xFE10) : 0;
  }
  Page->Value = Value;
  Page->Dispatched = Result.Dispatched;
  Page->MatchedCpu = Result.MatchedCpu;
  Page->HandlerStatus = Result.Status;
  Page->DriverSteps = Result.Steps.Driver;
  Page->AllSteps = Result.Steps.All;
  Page->CpusInSmm = InSmm;
  Page->PlatformFaults = gPlatformFaults;
  Page->DebugMessages = gDebugMessages;
  Page->AssertionReports = gAssertionReports;
  for (UINTN I = 0; I < sizeof (Page->FirstAssertion); I++) {
    Page->FirstAssertion[I] = gFirstAssertion[I];
  }
  for (UINTN I = 0; I < sizeof (Page->FirstFault); I++) {
    Page->FirstFault[I] = gFirstPlatformFault[I];
  }
  Page->UninitialisedFindings = gUninitialisedFindings;
  for (UINTN I = 0; I < sizeof (Page->FirstUninitialised); I++) {
    Page->FirstUninitialised[I] = gFirstUninitialised[I];
  }
  Page->SmiCount++;
}

}  // namespace

extern "C" void
SmmCpuEntry (UINT32 CpuIndex)
{
  if (!mIdtBuilt) {
    gBeforeExceptionReport = UseReportTables;
    gDescribeFault = DescribeFault;
    InstallExceptionHandlers ("SMM");
    mIdtBuilt = TRUE;
  } else {
    LoadExceptionHandlers ();
  }
  UINT32 Generation = mGeneration;
  gSmmCpuPresent[CpuIndex] = TRUE;
  UINT32 Order = __atomic_fetch_add (&mArrived, 1, __ATOMIC_SEQ_CST);
  if (Order != 0) {
    while (__atomic_load_n (&mGeneration, __ATOMIC_SEQ_CST) == Generation) {
      CpuPause ();
    }
    return;
  }
  UINT32 Expected = mBooted ? (UINT32)gSmmCpuCount : Comm ()->NumberOfCpus;
  if (Expected == 0 || Expected > Q35_MAX_CPUS) {
    Expected = 1;
  }
  for (UINT64 Start = ReadTsc (); __atomic_load_n (&mArrived, __ATOMIC_SEQ_CST) < Expected && ReadTsc () - Start < kArrivalTicks;) {
    CpuPause ();
  }
  SmmOnAnswerStack (Answer, CpuIndex);
  for (UINTN Cpu = 0; Cpu < Q35_MAX_CPUS; Cpu++) {
    gSmmCpuPresent[Cpu] = FALSE;
  }
  __atomic_store_n (&mArrived, 0, __ATOMIC_SEQ_CST);
  __atomic_fetch_add (&mGeneration, 1, __ATOMIC_SEQ_CST);
}
