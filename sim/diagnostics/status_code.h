// The platform's status code protocols: EFI_SMM_STATUS_CODE_PROTOCOL in the SMM database and the
// runtime EFI_STATUS_CODE_PROTOCOL in the boot-services database, both feeding one listener. Either can
// be absent, or installed part-way through a run.
#pragma once
#include <cstdio>

#include "sim/core/platform.h"
#include "sim/diagnostics/status_code_listener.h"

namespace sim {

struct StatusCodeOptions {
  bool smm = true;                  // install the SMM protocol now
  bool runtime = true;              // install the runtime protocol now
  FILE *echo = nullptr;             // print the console text there as well
  EFI_STATUS result = EFI_SUCCESS;  // each protocol call answers this
};

// Creates the platform's listener (or returns it, with its options replaced) and installs the
// protocols the options ask for.
StatusCodeListener &installStatusCodeListener (Platform &platform, StatusCodeOptions options = {});
// The platform's listener; created without protocols on first use.
StatusCodeListener &statusCodeListener (Platform &platform);
// Installs one protocol now (once; later calls do nothing). Returns its interface.
EFI_SMM_STATUS_CODE_PROTOCOL *installSmmStatusCode (Platform &platform);
EFI_STATUS_CODE_PROTOCOL *installRuntimeStatusCode (Platform &platform);

}  // namespace sim
