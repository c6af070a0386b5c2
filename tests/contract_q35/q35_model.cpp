// The service contract on the q35 SMM core's services, built for the host over a stand-in machine
// (machine.cpp). The services keep their state in statics of their own, so each case runs in a
// child process of its own, from the state the services start with.
#include <gtest/gtest-spi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "machine.h"
#include "dxe/BootServices.h"
#include "smm/SmmCore.h"
#include "support/case_names.h"
#include "support/service_contract.h"

namespace {

// Offsets of RAX and RBX in the AMD64 save-state map QEMU writes.
constexpr UINT16 kSavedRaxOffset = 0xFFF8;
constexpr UINT16 kSavedRbxOffset = 0xFFE0;

void *
SmmProtocol (const EFI_GUID &guid)
{
  void *interface = nullptr;
  gSmst.SmmLocateProtocol (&guid, nullptr, &interface);
  return interface;
}

class Q35Model : public contract::Model {
 public:
  Q35Model ()
  {
    gSmmCpuCount = contract::kCpus;
    for (UINTN cpu = 0; cpu < contract::kCpus; cpu++) {
      gSmmCpuPresent[cpu] = TRUE;
      q35host::SetSavedRegister (cpu, kSavedRaxOffset, contract::kSavedRax[cpu]);
      q35host::SetSavedRegister (cpu, kSavedRbxOffset, contract::kSavedRbx[cpu]);
    }
    InitBootServices ();
    InitSmmServiceTable ();
    InstallSmmProtocols ();
    EFI_HANDLE handle = nullptr;
    InstallSmmProtocol (&handle, &contract::kPresentGuid, &contract::gPresentInterface);
    InstallBootProtocols ();
    EFI_HANDLE bootHandle = nullptr;
    InstallBootProtocol (&bootHandle, &contract::kPresentGuid, &contract::gPresentInterface);
  }
  EFI_SMM_SYSTEM_TABLE2 *smst () override { return &gSmst; }
  EFI_SMM_CPU_PROTOCOL *smmCpu () override { return static_cast<EFI_SMM_CPU_PROTOCOL *> (SmmProtocol (gEfiSmmCpuProtocolGuid)); }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch () override
  {
    return static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *> (SmmProtocol (gEfiSmmSwDispatch2ProtocolGuid));
  }
  EFI_GET_VARIABLE getVariable () override
  {
    return static_cast<EFI_SMM_VARIABLE_PROTOCOL *> (SmmProtocol (gEfiSmmVariableProtocolGuid))->SmmGetVariable;
  }
  EFI_BOOT_SERVICES *bootServices () override { return gSystemTable->BootServices; }
  EFI_GET_VARIABLE runtimeGetVariable () override { return gSystemTable->RuntimeServices->GetVariable; }
  unsigned faults () override { return gPlatformFaults; }
};

// Runs the case in a child process and gives back the child's failures as text ("" when none).
std::string
RunInChild (const contract::Case &c)
{
  int pipeFds[2];
  if (pipe (pipeFds) != 0) {
    return "cannot make a pipe";
  }
  pid_t child = fork ();
  if (child == 0) {
    close (pipeFds[0]);
    std::string text;
    {
      testing::TestPartResultArray results;
      testing::ScopedFakeTestPartResultReporter reporter (testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                          &results);
      if (!q35host::MapPools ()) {
        ADD_FAILURE () << "cannot map the pools at their addresses";
      } else {
        Q35Model model;
        contract::run (model, c);
      }
      for (int i = 0; i < results.size (); i++) {
        const testing::TestPartResult &r = results.GetTestPartResult (i);
        text += std::string (r.file_name () ? r.file_name () : "?") + ":" + std::to_string (r.line_number ()) + ": " + r.message () + "\n";
      }
    }
    ssize_t written = write (pipeFds[1], text.data (), text.size ());
    _exit (written == (ssize_t)text.size () ? 0 : 2);
  }
  close (pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read (pipeFds[0], buffer, sizeof buffer)) > 0;) {
    text.append (buffer, n);
  }
  close (pipeFds[0]);
  int status = 0;
  waitpid (child, &status, 0);
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0) {
    text += "the case's process ended abnormally (status " + std::to_string (status) + ")\n";
  }
  return text;
}

class Q35Contract : public testing::TestWithParam<contract::Case> {};

TEST_P (Q35Contract, Answers)
{
  std::string failures = RunInChild (GetParam ());
  if (!failures.empty ()) {
    ADD_FAILURE () << failures;
  }
}

INSTANTIATE_TEST_SUITE_P (Contract, Q35Contract, testing::ValuesIn (contract::cases ()), casenames::ByName ());

}  // namespace
