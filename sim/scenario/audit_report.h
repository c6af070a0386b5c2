// The memory audit as report events: the access map per phase, double fetches and the SMI line.
#pragma once

#include "sim/engine/memory_audit.h"
#include "sim/scenario/runner.h"

namespace sim::scenario {

void addAuditEvents (RunReport &report, MemoryAudit &audit);

}  // namespace sim::scenario
