// An IDT for the 32 exception vectors: a fault reports its vector, RIP and error code on COM1 and ends
// the run with Q35_EXIT_EXCEPTION, so that no fault resets the machine silently.
#pragma once
#include "Base.h"

struct EXCEPTION_FRAME {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rdi, Rsi, Rbp, Rbx, Rdx, Rcx, Rax;
  UINT64 Vector, ErrorCode;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;
};

// Builds the table for the code selector in use; Where names the side in the report ("SMM").
void InstallExceptionHandlers (const CHAR8 *Where);
// Loads the table built before (SMM entry: the IDTR is not the core's on entry).
void LoadExceptionHandlers ();
// Points Vector of the table built before at Handler (an interrupt routine ending in IRETQ), or back
// at the report when Handler is null.
void SetExceptionHandler (unsigned Vector, void (*Handler) ());
// Called just before the report is printed, e.g. to restore page tables the report needs.
extern void (*gBeforeExceptionReport) ();
// Called after the report's first line: names what lies at the faulting RIP (and CR2), if the side knows.
extern void (*gDescribeFault) (const EXCEPTION_FRAME *Frame, UINT64 Cr2);
