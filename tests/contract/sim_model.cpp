// The service contract on the simulator's services.
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "support/case_names.h"
#include "support/platform_faults.h"
#include "support/service_contract.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/tables.h"
#include "sim/core/call_record.h"

namespace {

// Presents the simulator's services to the shared contract cases through the contract::Model
// interface. The constructor brings the platform to the state the cases start from, the overrides
// hand out the tables and protocols a case calls, and the parameterized test builds a new model
// for each case, so no case sees what another left behind.
class SimModel : public contract::Model {
 public:
  SimModel ()
  {
    platform_.protocols ().smm ().install (contract::kPresentGuid, &contract::gPresentInterface);
    platform_.protocols ().boot ().install (contract::kPresentGuid, &contract::gPresentInterface);
    for (uint64_t cpu = 0; cpu < contract::kCpus; cpu++) {
      // The two registers come from separate tables indexed by CPU, so a read that mixes up CPUs
      // or registers can be told from a right one.
      platform_.smmCpus ().saveState (cpu).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, contract::kSavedRax[cpu]);
      platform_.smmCpus ().saveState (cpu).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, contract::kSavedRbx[cpu]);
    }
    sim::variableStore (platform_).set (contract::kVariableName, gDebugMessageConfigGuid, contract::variableBytes ());
    variable_ = sim::installSmmVariable (platform_);
    sim::installRuntimeVariables (platform_);
  }
  EFI_SMM_SYSTEM_TABLE2 *smst () override { return platform_.tables ().smst (); }
  EFI_SMM_CPU_PROTOCOL *smmCpu () override { return platform_.protocols ().smmCpu (); }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch () override { return platform_.protocols ().swDispatch2 (); }
  // This goes through the pointer that installSmmVariable gave the constructor; the other
  // protocols are asked of the platform on each call.
  EFI_GET_VARIABLE getVariable () override { return variable_->SmmGetVariable; }
  EFI_BOOT_SERVICES *bootServices () override { return platform_.tables ().bootServices (); }
  EFI_GET_VARIABLE runtimeGetVariable () override { return platform_.tables ().runtimeServices ()->GetVariable; }
  // The platform is a member, so the count covers this model's faults and no earlier case's.
  unsigned faults () override { return (unsigned)platform_.log ().faults ().size (); }

 private:
  sim::Platform platform_;
  EFI_SMM_VARIABLE_PROTOCOL *variable_ = nullptr;
};

class SimContract : public testing::TestWithParam<contract::Case> {};

TEST_P (SimContract, Answers)
{
  // The refused frees, the second close and the calls outside a contract are the faults these cases expect.
  simtest::ExpectPlatformFaults ({ sim::FaultKind::DoubleFree, sim::FaultKind::FreeUnknownPointer, sim::FaultKind::UnknownEvent,
                                   sim::FaultKind::Misuse });
  SimModel model;
  contract::run (model, GetParam ());
}

INSTANTIATE_TEST_SUITE_P (Contract, SimContract, testing::ValuesIn (contract::cases ()), casenames::ByName ());

}  // namespace
