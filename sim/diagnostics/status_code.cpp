/*
 * Gives the firmware two protocol interfaces whose entry points pass what they receive to one
 * listener. The shared state is a StatusCodeComponent fetched from the platform, which the entry
 * points find through Platform::current because their signatures have no room for a context. Each
 * installer fills in the function pointer before publishing the interface, and a flag makes later
 * calls return the same one. installStatusCodeListener sets the options before it installs
 * anything, so a first report already sees them.
 */
#include "sim/diagnostics/status_code.h"

#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/components.h"
#include "sim/core/service_calls.h"

namespace sim {
namespace {

// The runtime interface is a member whose address is handed out on installation, so the component
// must stay in place while that protocol is in use. The SMM interface is a separate object, and
// smm stays null until it is installed.
struct StatusCodeComponent {
  StatusCodeListener listener;
  EFI_SMM_STATUS_CODE_PROTOCOL *smm = nullptr;  // among the SMM objects, inside SMRAM
  EFI_STATUS_CODE_PROTOCOL runtime{};
  bool smmInstalled = false;
  bool runtimeInstalled = false;
};

EFI_STATUS EFIAPI
SmmStatusCodeReportStatusCode (const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE CodeType,
                               EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                               EFI_STATUS_CODE_DATA *Data)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (Service::SmmStatusCodeReportStatusCode,
                                    { This, CodeType, Value, Instance, CallerId, static_cast<const void *> (Data) }, [&] {
                                      StatusCodeComponent &c = platform.components ().get<StatusCodeComponent> ();
                                      // A wrong This is logged as a fault, but the report still
                                      // goes through, so the status code is not lost.
                                      if (This != c.smm) {
                                        platform.log ().recordFault (FaultKind::Misuse, "SMM ReportStatusCode called with a foreign This");
                                      }
                                      // The pointers travel as plain addresses and are not
                                      // followed here. The listener reads them through its memory
                                      // view, where a bad one is a failed read.
                                      return c.listener.report (StatusCodeRoute::Smm, CodeType, Value, Instance,
                                                                reinterpret_cast<uintptr_t> (CallerId), reinterpret_cast<uintptr_t> (Data));
                                    });
}

EFI_STATUS EFIAPI
StatusCodeReportStatusCode (EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                            const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (Service::StatusCodeReportStatusCode, { CodeType, Value, Instance, CallerId, static_cast<const void *> (Data) },
                                    [&] {
                                      // This protocol's function takes no This, so there is no
                                      // identity to check.
                                      StatusCodeComponent &c = platform.components ().get<StatusCodeComponent> ();
                                      return c.listener.report (StatusCodeRoute::Runtime, CodeType, Value, Instance,
                                                                reinterpret_cast<uintptr_t> (CallerId), reinterpret_cast<uintptr_t> (Data));
                                    });
}

}  // namespace

StatusCodeListener &
statusCodeListener (Platform &platform)
{
  return platform.components ().get<StatusCodeComponent> ().listener;
}

EFI_SMM_STATUS_CODE_PROTOCOL *
installSmmStatusCode (Platform &platform)
{
  StatusCodeComponent &c = platform.components ().get<StatusCodeComponent> ();
  if (!c.smmInstalled) {
    c.smm = platform.memory ().newSmmObject<EFI_SMM_STATUS_CODE_PROTOCOL> ();
    c.smm->ReportStatusCode = SmmStatusCodeReportStatusCode;
    // Set before install, so that a nested request during installation would get this interface
    // back instead of installing a second one.
    c.smmInstalled = true;
    platform.protocols ().smm ().install (gEfiSmmStatusCodeProtocolGuid, c.smm);
  }
  return c.smm;
}

EFI_STATUS_CODE_PROTOCOL *
installRuntimeStatusCode (Platform &platform)
{
  StatusCodeComponent &c = platform.components ().get<StatusCodeComponent> ();
  if (!c.runtimeInstalled) {
    c.runtime.ReportStatusCode = StatusCodeReportStatusCode;
    c.runtimeInstalled = true;
    platform.protocols ().boot ().install (gEfiStatusCodeRuntimeProtocolGuid, &c.runtime);
  }
  return &c.runtime;
}

StatusCodeListener &
installStatusCodeListener (Platform &platform, StatusCodeOptions options)
{
  StatusCodeListener &listener = statusCodeListener (platform);
  // Copied field by field because the listener has a further option, its memory view, which
  // StatusCodeOptions lacks and which must keep its value.
  listener.options ().echo = options.echo;
  listener.options ().result = options.result;
  // A false option merely skips the installation; a protocol installed earlier stays.
  if (options.smm) {
    installSmmStatusCode (platform);
  }
  if (options.runtime) {
    installRuntimeStatusCode (platform);
  }
  return listener;
}

}  // namespace sim
