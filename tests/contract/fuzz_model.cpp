// The service contract on the fuzz environment's services. The environment stops every misuse as a
// finding, so that a case the driver must never make ends in one.
#include "fuzz_env.h"
#include "support/case_names.h"
#include "support/service_contract.h"

namespace {

class FuzzModel : public contract::Model {
 public:
  FuzzModel ()
  {
    fuzz::reset ();
    fuzz::addSmmProtocol (contract::kPresentGuid, &contract::gPresentInterface);
    fuzz::addBootProtocol (contract::kPresentGuid, &contract::gPresentInterface);
    fuzz::setNumberOfCpus (contract::kCpus);
    fuzz::env ().variables.push_back ({ contract::kVariableName, gDebugMessageConfigGuid, contract::variableBytes () });
    void *variable = nullptr;
    fuzz::smst ()->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, &variable);
    variable_ = static_cast<EFI_SMM_VARIABLE_PROTOCOL *> (variable);
  }
  EFI_SMM_SYSTEM_TABLE2 *smst () override { return fuzz::smst (); }
  EFI_SMM_CPU_PROTOCOL *smmCpu () override { return nullptr; }               // not served (below)
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch () override { return nullptr; }  // not served (below)
  EFI_GET_VARIABLE getVariable () override { return variable_->SmmGetVariable; }
  EFI_BOOT_SERVICES *bootServices () override { return fuzz::systemTable ()->BootServices; }
  EFI_GET_VARIABLE runtimeGetVariable () override { return fuzz::systemTable ()->RuntimeServices->GetVariable; }
  unsigned faults () override { return 0; }  // a fault is a finding: the case never gets here
  bool stopsMisuse () const override { return true; }

 private:
  EFI_SMM_VARIABLE_PROTOCOL *variable_ = nullptr;
};

class FuzzContract : public testing::TestWithParam<contract::Case> {};

TEST_P (FuzzContract, Answers)
{
  FuzzModel model;
  contract::run (model, GetParam ());
}

// A table entry the environment does not serve stops the input, naming the service.
TEST (FuzzEnvironment, AnUnservedEntryIsAFindingNamingIt)
{
  using Fn = EFI_STATUS (EFIAPI *) ();
  fuzz::reset ();
  EXPECT_DEATH (((Fn)fuzz::systemTable ()->BootServices->LoadImage) (),
                "gBS->LoadImage, a service the firmware has no reason to call, was called");
  EXPECT_DEATH (((Fn)fuzz::systemTable ()->BootServices->SetMem) (), "gBS->SetMem, a service");
  EXPECT_DEATH (((Fn)fuzz::systemTable ()->RuntimeServices->GetTime) (), "gRT->GetTime, a service");
  EXPECT_DEATH (((Fn)fuzz::systemTable ()->RuntimeServices->QueryVariableInfo) (), "gRT->QueryVariableInfo, a service");
}

// The environment has no SMM CPU, software SMI dispatch or SMM Base2 protocol (the SMI handler's
// harness brings its own save states; the firmware's tables are bound before each input).
INSTANTIATE_TEST_SUITE_P (Contract, FuzzContract,
                          testing::ValuesIn (contract::casesWithout ({ contract::Call::ReadSaveState, contract::Call::SwRegister,
                                                                       contract::Call::InSmm, contract::Call::GetSmstLocation })),
                          casenames::ByName ());

}  // namespace
