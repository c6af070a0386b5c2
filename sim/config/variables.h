// Variable services over one VariableStore per platform: EFI_SMM_VARIABLE_PROTOCOL in the SMM database
// (installable after start-up, which runs the registered SMM notifications) and the runtime GetVariable.
#pragma once
#include "sim/config/variable_store.h"
#include "sim/core/platform.h"

namespace sim {

VariableStore &variableStore (Platform &platform);

// Installs the SMM protocol once (logged "SmmVariable->SmmGetVariable"); returns the instance.
EFI_SMM_VARIABLE_PROTOCOL *installSmmVariable (Platform &platform);
// The instance struct, installed or not.
EFI_SMM_VARIABLE_PROTOCOL *smmVariable (Platform &platform);
// Routes gRT->GetVariable (logged by the core) to the store.
void installRuntimeVariables (Platform &platform);

// The Setup variable (vendor A04A27F4-DF00-4D42-B552-39511302113D).
void setSetup (Platform &platform, std::vector<uint8_t> data);

}  // namespace sim
