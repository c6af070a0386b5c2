// The outputs of a call that its caller acts on, as the call record keeps them: words "name=value",
// the same the q35 machine's call log writes after "->" (testbed/q35/smm/CallLog.h), so that the two
// logs compare output by output. Never a pointer: those differ between machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols.h"

namespace sim {

std::string outputValue (std::string_view name, uint64_t value, int digits = 1);  // "size=0xe6", "value=0x000000c1"
std::string outputDigest (std::string_view name, const void *data, size_t size);  // "data=fnv1a:0a809b49"
std::string outputBoolean (std::string_view name, bool value);                    // "InSmram=TRUE"
// A real-mode call's registers after it: "AX=0000" ... "GS=0000", "CF=0" (SS:SP, CS and the other
// flags are the thunk's own).
std::vector<std::string> registerOutputs (const EFI_IA32_REGISTER_SET &regs);
// A variable read: the size it needs when the buffer was too small; after a read, the size, the data
// and the attributes when asked for. Nothing after another failure.
std::vector<std::string> variableOutputs (EFI_STATUS status, const UINT32 *attributes, const UINTN *size, const void *data);

}  // namespace sim
