// Uninitialised SMRAM leaving SMRAM: the SMM stacks and fresh SMM pool blocks hold the poison pattern
// (format/poison.h), and bytes that still carry it when the driver hands them to a service as input
// (CALL_LOG's Guid, Name and Input) or that lie outside SMRAM once its entry returned are findings,
// which fail normal mode's check.
#pragma once
#include "Base.h"

// Poisons the calling CPU's SMM stack below the caller's frame, up to its return address (SmmEntry.asm).
extern "C" void PoisonDeadStack ();
// Where a service returns to through its return slot (CALL_LOG): poisons the stack below the
// driver's frame, then returns to the driver, the address taken from gServiceReturns.
extern "C" void ServiceReturned ();
constexpr UINT32 kServiceNesting = 16;  // services under way (a notification calls services too)
extern "C" UINT64 gServiceReturns[kServiceNesting];
extern "C" UINT32 gServiceReturnDepth;
// Bytes of an input the driver handed to Service (its member name is reported); inputs outside
// SMRAM are not read.
void JudgeInput (const CHAR8 *Service, const CHAR8 *What, const void *Data, UINTN Size, UINT64 ReturnAddress);
// The legacy region and the boot-services pool, once the entry returned.
void JudgeOutsideSmram ();

extern UINT32 gUninitialisedFindings;
extern CHAR8 gFirstUninitialised[120];
