// What the boot program does to the platform before the SMM core exists.
#pragma once
#include "common/Machine.h"

UINT32 FwCfgCpuCount ();  // 0 when fw_cfg does not answer
// Reads up to Size bytes of the fw_cfg file Name (-fw_cfg name=...); returns its size, 0 when absent.
UINT32 FwCfgReadFile (const CHAR8 *Name, void *Buffer, UINT32 Size);
BOOLEAN NegotiateSmiBroadcast ();                     // every SMI reaches every CPU
void EnableSmiDelivery ();                            // LPC: PMBASE, ACPI, SMI_EN with APMC_EN
void EnableTseg ();                                   // TSEG on, A-segment SMRAM closed
UINT32 StartApplicationProcessors (UINT32 Expected);  // INIT-SIPI-SIPI; APs relocated in time
void RaiseSmi (UINT8 Value);                          // out 0xB2 from this CPU
