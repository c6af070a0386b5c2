// Trap thunks: one distinct ms_abi function per registered service, so that calling an entry the
// simulator does not provide logs it by name, records an UnimplementedService fault and returns
// EFI_UNSUPPORTED.
#pragma once

#include <cstddef>
#include <span>

#include "sim/core/services.h"

namespace sim {

void *trapFor (Service entry);
// Fills each null slot of a table (after its header) with the trap of the entry at that position.
void fillTraps (void *table, size_t headerBytes, std::span<const ServiceInfo> entries);

}  // namespace sim
