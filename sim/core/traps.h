// Trap thunks: one distinct ms_abi function per registered service, so that calling an entry the
// simulator does not provide logs it by name, records an UnimplementedService fault and returns
// EFI_UNSUPPORTED.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "sim/core/services.h"
#include "sim/core/call_record.h"

namespace sim {

void *trapFor (Service entry);
// The trap of a protocol member a component does not implement: calling it logs the call under the
// entry's name, records an UnimplementedService fault and returns EFI_UNSUPPORTED. The same name
// always gives the same thunk.
void *unimplementedEntry (Service entry);
void *unimplementedEntry (std::string_view name);  // by registered name (unknown: std::invalid_argument)
// Fills each null slot of a table (after its header) with the trap of the entry at that position.
void fillTraps (void *table, size_t headerBytes, std::span<const ServiceInfo> entries);

}  // namespace sim
