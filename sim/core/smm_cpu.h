// sim::SmmCpus: the platform's CPUs in SMM, their save states (EFI_SMM_CPU_PROTOCOL), the
// software-SMI handlers (EFI_SMM_SW_DISPATCH2_PROTOCOL) and the dispatch of a raised SMI to them.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "sim/core/platform_options.h"
#include "sim/core/run_result.h"

namespace sim {

class Platform;

struct SwHandler {
  EFI_SMM_HANDLER_ENTRY_POINT2 function;
  EFI_SMM_SW_REGISTER_CONTEXT context;
  EFI_HANDLE dispatchHandle;
  bool active;
};

struct SmiHandlerCall {
  EFI_HANDLE dispatchHandle;
  RunResult run;
  EFI_STATUS status = 0;  // the handler's status when run.returned()
};

struct SmiResult {
  uint64_t value = 0;
  uint64_t cpuIndex = 0;
  std::vector<SmiHandlerCall> calls;  // one per handler registered for the value, in order
};

class SmmCpus {
 public:
  // Takes the CPUs of the platform's options and fills the two protocols' members.
  explicit SmmCpus (Platform &platform);
  SmmCpus (const SmmCpus &) = delete;
  SmmCpus &operator= (const SmmCpus &) = delete;

  uint64_t numberOfCpus () const;
  CpuSaveState &saveState (uint64_t cpuIndex);  // grows the CPU list when needed (NumberOfCpus too)
  void setNumberOfCpus (uint64_t count);
  const std::vector<SwHandler> &swHandlers () const { return swHandlers_; }
  std::vector<const SwHandler *> activeSwHandlers (uint64_t value) const;
  // Sets CurrentlyExecutingCpu and calls every handler registered for the value, each guarded, with
  // Context = its registration context and CommBuffer = an EFI_SMM_SW_CONTEXT {cpuIndex, value, data}.
  SmiResult raiseSoftwareSmi (uint64_t value, uint64_t cpuIndex = 0, uint8_t dataPort = 0);
  // The SMIs under way, innermost last.
  const std::vector<uint64_t> &smisUnderWay () const { return smiValues_; }

  // The service bodies.
  EFI_STATUS readSaveState (UINTN width, uint32_t reg, UINTN cpuIndex, void *buffer);
  EFI_STATUS writeSaveState (UINTN width, uint32_t reg, UINTN cpuIndex, const void *buffer);
  EFI_STATUS swRegister (EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *handle);
  EFI_STATUS swUnregister (EFI_HANDLE handle);

 private:
  std::string saveStateMisuse (const char *service, UINTN width, UINTN cpuIndex, const void *buffer) const;
  Platform &platform_;
  std::vector<CpuSaveState> cpus_;
  bool countFixed_;  // NumberOfCpus given (options or setNumberOfCpus): saveState does not grow it
  std::vector<SwHandler> swHandlers_;
  std::vector<std::unique_ptr<uint64_t>> swHandles_;
  std::vector<uint64_t> smiValues_;
};

}  // namespace sim
