// Trap thunks: one distinct ms_abi function per table entry the simulator does not provide, so that
// calling one logs the entry by name, records an UnimplementedService fault and returns EFI_UNSUPPORTED.
#pragma once

#include <cstddef>

namespace sim {

// The thunk of that name (a string that lives for the program); the same name gives the same thunk.
void *trapFor (const char *name);
// Fills each null slot of a table (after its header) with the trap of its name (null names: left).
void fillTraps (void *table, size_t headerBytes, const char *const *names, size_t count);

}  // namespace sim
