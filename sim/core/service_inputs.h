// The bytes a call hands its service to read: records, register sets, contexts, names, GUIDs and the
// values in-out sizes carry in; never a buffer handed out to be filled. The memory audit looks for
// uninitialised SMRAM in them (format/poison.h); the table of which argument of which service counts
// is in service_inputs.cpp and in docs/robustness.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/core/call_record.h"

namespace sim {

struct ServiceInput {
  std::string what;            // "record", "GUID", "name", "register set"
  uint64_t address = 0;        // where the bytes lie (0: passed by value, an integer argument)
  std::vector<uint8_t> bytes;  // as the service will read them
};

// The inputs of one call, from its arguments as the service's thunk logs them. Memory outside SMRAM
// and the boot pool is not read (a bad pointer is the service's to refuse, not the judge's to follow).
std::vector<ServiceInput> serviceInputs (Service id, std::span<const Arg> args);

}  // namespace sim
