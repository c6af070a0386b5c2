// The registry of services: every table entry and protocol member the simulator logs, by one id and
// one name, read from the service table both platforms share (format/services.h). It is the source
// for the call log, the fault plan, the scenario reader (a fault rule naming an unknown service is
// refused), the table of services in README.md (`tarvelo-sim --services` prints it) and the
// differential against the q35 machine (`tarvelo-sim --services --json`).
//
// The gBS, gRT and gSmst entries stand in table order, so that the tables' traps are filled from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/services.h"

namespace sim {

// The rows come from the one service table (format/services.h), which the q35 machine reads too.
constexpr size_t kBootServiceCount = format::kBootServiceCount;
constexpr size_t kRuntimeServiceCount = format::kRuntimeServiceCount;

using Service = format::Service;

// Where a service's code lives: the SMM environment inside SMRAM, or the boot, runtime and legacy
// (CSM) worlds outside it. SMM code entering one of the last three during an SMI or after the SMM
// lock makes a callout, however it came by the pointer.
using ServiceEnvironment = format::ServiceEnvironment;
using format::environmentName;  // "SMM", "boot", "runtime", "legacy"

struct ServiceInfo {
  Service id;
  const char *name;                         // "gSmst->SmmAllocatePool"; lives for the program
  bool served;                              // the simulator implements it; otherwise calling it traps
  const format::ServiceContract *contract;  // its row of the table (null for Note)
  std::string_view table () const;          // "gSmst", "SmmCpu": the part before "->"
  std::string_view member () const;         // "SmmAllocatePool"
  ServiceEnvironment environment () const;
};

std::span<const ServiceInfo> allServices ();  // in registry order, Note excluded
const ServiceInfo &serviceInfo (Service id);
ServiceEnvironment serviceEnvironment (Service id);  // serviceInfo (id).environment ()
inline const char *
serviceName (Service id)
{
  return serviceInfo (id).name;
}
std::optional<Service> findService (std::string_view name);
// The registered name closest to a misspelt one (empty when none is close).
std::string closestService (std::string_view name);
// Like findService, but an unknown name is a programming error: throws std::invalid_argument
// ("unknown service 'X' (did you mean 'Y'?)").
Service serviceNamed (std::string_view name);

// The services of one table in table order (for filling traps): names, and how many.
std::span<const ServiceInfo> bootServiceEntries ();
std::span<const ServiceInfo> runtimeServiceEntries ();

// The Markdown table of README.md's section on services.
std::string serviceTableMarkdown ();
// The table as JSON (`tarvelo-sim --services --json`), one object a service, for the differential:
// {"id":5,"name":"gBS->AllocatePool","environment":"boot","served":true,"logged":true,"args":[0,1],"outputs_after":[]}
// ("logged": the q35 machine provides it and writes "args", the positions of the logged arguments;
// "outputs_after": the results after which both logs carry its outputs).
std::string serviceTableJson ();

}  // namespace sim
