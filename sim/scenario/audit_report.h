// The memory audit as report events: the access map per phase, each finding, double fetches and the
// SMI line.
#pragma once

#include "sim/engine/memory_audit.h"
#include "sim/scenario/runner.h"

namespace sim::scenario {

// What the audit holds against the image: each region an SMI touched outside SMRAM, each call an SMI
// made out of the SMM environment (a boot, runtime or legacy service, host code that is no service),
// and in any phase each leak of uninitialised SMRAM (PoisonFinding). Any makes the run fail.
uint64_t auditFindings (const MemoryAudit &audit);
void addAuditEvents (RunReport &report, MemoryAudit &audit);
// tarvelo-sim --audit --list: every region touched outside SMRAM (phase, the span written, the first
// instruction by function) and every double fetch (phase, address, both instructions).
std::vector<Event> auditListEvents (const MemoryAudit &audit);

}  // namespace sim::scenario
