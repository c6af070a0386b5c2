// What the boot program does to the platform before the SMM core exists.
#pragma once
#include "common/FwCfg.h"
#include "common/Machine.h"

UINT32 FwCfgCpuCount ();  // 0 when fw_cfg does not answer
BOOLEAN NegotiateSmiBroadcast ();                     // every SMI reaches every CPU
void EnableSmiDelivery ();                            // LPC: PMBASE, ACPI, SMI_EN with APMC_EN
void EnableTseg ();                                   // TSEG on, A-segment SMRAM closed
UINT32 StartApplicationProcessors (UINT32 Expected);  // INIT-SIPI-SIPI; APs relocated in time
void RaiseSmi (UINT8 Value);                          // out 0xB2 from this CPU
// A clock that any register, or none, can read: this CPU's LAPIC timer, one-shot and masked, whose
// count (returned) reaches 0 once the time is up. QEMU runs it with the host's clock, so that a wait
// is bounded in time however slowly a loaded host runs the machine.
volatile UINT32 *StartDeadline (UINT32 Milliseconds);
constexpr UINT32 kWaitMilliseconds = 15000;  // for another CPU: well short of run.sh's 30 s timeout
