#include "common/Exceptions.h"
#include "common/Io.h"
#include "common/Machine.h"
#include "common/Serial.h"

extern "C" const UINT64 ExceptionStubTable[32];

namespace {

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert (sizeof (IDT_GATE) == 16, "IDT gate");

// Packed because lidt expects the 64-bit base directly after the 16-bit limit.
struct __attribute__ ((packed)) DESCRIPTOR_REGISTER {
  UINT16 Limit;
  UINT64 Base;
};

// The CPU reads these gates whenever an exception arrives, so the table must stay mapped and
// unchanged while loaded.
alignas (16) IDT_GATE mIdt[32];
DESCRIPTOR_REGISTER mIdtr;
const CHAR8 *mWhere = "";

const CHAR8 *const mNames[32] = {
  "#DE",
  "#DB",
  "NMI",
  "#BP",
  "#OF",
  "#BR",
  "#UD",
  "#NM",
  "#DF",
  "CSO",
  "#TS",
  "#NP",
  "#SS",
  "#GP",
  "#PF",
  "#15",
  "#MF",
  "#AC",
  "#MC",
  "#XM",
  "#VE",
  "#CP",
  "#22",
  "#23",
  "#24",
  "#25",
  "#26",
  "#27",
  "#HV",
  "#VC",
  "#SX",
  "#31",
};

}  // namespace

void (*gBeforeExceptionReport) () = nullptr;
void (*gDescribeFault) (const EXCEPTION_FRAME *Frame, UINT64 Cr2) = nullptr;

void
InstallExceptionHandlers (const CHAR8 *Where)
{
  mWhere = Where;
  UINT16 Cs;
  __asm__ volatile("mov %%cs, %0"
                   : "=r"(Cs));
  for (unsigned V = 0; V < 32; V++) {
    mIdt[V].Selector = Cs;
    mIdt[V].Ist = 0;
    mIdt[V].Type = 0x8E;  // present, ring 0, 64-bit interrupt gate
    mIdt[V].Reserved = 0;
    SetExceptionHandler (V, nullptr);
  }
  mIdtr.Limit = sizeof (mIdt) - 1;
  mIdtr.Base = (UINT64)(UINTN)mIdt;
  LoadExceptionHandlers ();
}

void
SetExceptionHandler (unsigned Vector, void (*Handler) ())
{
  UINT64 Target = Handler != nullptr ? (UINT64)(UINTN)Handler : ExceptionStubTable[Vector & 31];
  mIdt[Vector & 31].OffsetLow = (UINT16)Target;
  mIdt[Vector & 31].OffsetMiddle = (UINT16)(Target >> 16);
  mIdt[Vector & 31].OffsetHigh = (UINT32)(Target >> 32);
}

void
LoadExceptionHandlers ()
{
  __asm__ volatile("lidt %0"
                   :
                   : "m"(mIdtr));
}

extern "C" [[noreturn]] void
ExceptionReport (EXCEPTION_FRAME *Frame)
{
  // CR2 is read before the hooks and the printing, since another page fault would overwrite it.
  UINT64 Cr2 = ReadCr2 ();
  if (gBeforeExceptionReport != nullptr) {
    gBeforeExceptionReport ();
  }
  // The report starts a line of its own, whatever the interrupted side was printing.
  Print ("\nq35: FAIL: exception in %s: vector %u (%s) at RIP 0x%llx, error code 0x%llx, CR2 0x%llx\n", mWhere,
         (unsigned)Frame->Vector, mNames[Frame->Vector & 31], Frame->Rip, Frame->ErrorCode, Cr2);
  if (gDescribeFault != nullptr) {
    gDescribeFault (Frame, Cr2);
  }
  Print ("  RAX %016llx RBX %016llx RCX %016llx RDX %016llx\n  RSI %016llx RDI %016llx RSP %016llx RBP %016llx\n", Frame->Rax,
         Frame->Rbx, Frame->Rcx, Frame->Rdx, Frame->Rsi, Frame->Rdi, Frame->Rsp, Frame->Rbp);
  ExitMachine (Q35_EXIT_EXCEPTION);
}
