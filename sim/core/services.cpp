// The registry of services.
#include "sim/core/services.h"

#include <array>
#include <stdexcept>

#include "sim/core/text.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

constexpr ServiceInfo kServices[] = {
#define SIM_SERVICE_INFO(id, name, served) { Service::id, name, served },
  SIM_SERVICES (SIM_SERVICE_INFO)
#undef SIM_SERVICE_INFO
};


constexpr ServiceInfo kNote = { Service::Note, "#note", true };

// The environment of each table and protocol. The SMM Base2 and Access2 protocols live in the boot
// database: their code is the SMM IPL's, outside SMRAM.
struct TableEnvironment {
  std::string_view table;
  ServiceEnvironment environment;
};
constexpr TableEnvironment kEnvironments[] = {
  { "gBS", ServiceEnvironment::Boot },
  { "gRT", ServiceEnvironment::Runtime },
  { "gSmst", ServiceEnvironment::Smm },
  { "SmmBase2", ServiceEnvironment::Boot },
  { "SmmAccess2", ServiceEnvironment::Boot },
  { "SwDispatch2", ServiceEnvironment::Smm },
  { "SmmCpu", ServiceEnvironment::Smm },
  { "SmmStatusCode", ServiceEnvironment::Smm },
  { "StatusCode", ServiceEnvironment::Runtime },
  { "SmmVariable", ServiceEnvironment::Smm },
  { "Pcd", ServiceEnvironment::Boot },
  { "SmmPcd", ServiceEnvironment::Smm },
  { "LegacyBios", ServiceEnvironment::Legacy },
  { "LegacyRegion2", ServiceEnvironment::Legacy },
  { "Fv2", ServiceEnvironment::Boot },
};

}  // namespace


std::string_view
ServiceInfo::member () const
{
  std::string_view n (name);
  size_t arrow = n.find ("->");
  return arrow == std::string_view::npos ? n : n.substr (arrow + 2);
}

namespace {

constexpr std::string_view
tableOf (std::string_view name)
{
  size_t arrow = name.find ("->");
  return arrow == std::string_view::npos ? name : name.substr (0, arrow);
}

constexpr ServiceEnvironment
environmentOf (std::string_view table)
{
  for (const TableEnvironment &e : kEnvironments) {
    if (e.table == table) {
      return e.environment;
    }
  }
  // A table added to the registry without an environment: judged as outside SMRAM, the safe side.
  return ServiceEnvironment::Boot;
}

// Every service call asks, so each service's is worked out when the program is built.
constexpr auto kServiceEnvironments = [] {
  std::array<ServiceEnvironment, std::size (kServices)> out{};
  for (size_t i = 0; i < out.size (); i++) {
    out[i] = environmentOf (tableOf (kServices[i].name));
  }
  return out;
}();

}  // namespace

std::string_view
ServiceInfo::table () const
{
  return tableOf (name);
}

ServiceEnvironment
ServiceInfo::environment () const
{
  return serviceEnvironment (id);
}

ServiceEnvironment
serviceEnvironment (Service id)
{
  size_t i = (size_t)id;
  return i < kServiceEnvironments.size () ? kServiceEnvironments[i] : ServiceEnvironment::Boot;
}

const char *
environmentName (ServiceEnvironment environment)
{
  switch (environment) {
    case ServiceEnvironment::Smm: return "SMM";
    case ServiceEnvironment::Boot: return "boot";
    case ServiceEnvironment::Runtime: return "runtime";
    case ServiceEnvironment::Legacy: return "legacy";
  }
  return "?";
}

std::span<const ServiceInfo>
allServices ()
{
  return kServices;
}

std::span<const ServiceInfo>
bootServiceEntries ()
{
  return std::span<const ServiceInfo> (kServices, kBootServiceCount);
}

std::span<const ServiceInfo>
runtimeServiceEntries ()
{
  return std::span<const ServiceInfo> (kServices + kBootServiceCount, kRuntimeServiceCount);
}

const ServiceInfo &
serviceInfo (Service id)
{
  size_t i = (size_t)id;
  return i < std::size (kServices) ? kServices[i] : kNote;
}

std::optional<Service>
findService (std::string_view name)
{
  for (const ServiceInfo &s : kServices) {
    if (name == s.name) {
      return s.id;
    }
  }
  return std::nullopt;
}

std::string
closestService (std::string_view name)
{
  std::string best;
  size_t bestDistance = 4;  // a few typos at most; farther is another name, not a misspelling
  for (const ServiceInfo &s : kServices) {
    size_t d = editDistance (name, s.name);
    if (d < bestDistance) {
      bestDistance = d;
      best = s.name;
    }
  }
  return best;
}

Service
serviceNamed (std::string_view name)
{
  if (std::optional<Service> id = findService (name)) {
    return *id;
  }
  std::string suggestion = closestService (name);
  throw std::invalid_argument ("unknown service '" + std::string (name) + "'" +
                               (suggestion.empty () ? "" : " (did you mean '" + suggestion + "'?)"));
}

std::string
serviceTableMarkdown ()
{
  std::string out = "| Table or protocol | Environment | Served | Trapped (UnimplementedService, EFI_UNSUPPORTED) |\n|---|---|---|---|\n";
  for (size_t i = 0; i < std::size (kServices);) {
    std::string_view table = kServices[i].table ();
    std::string served, trapped;
    for (; i < std::size (kServices) && kServices[i].table () == table; i++) {
      std::string &list = kServices[i].served ? served : trapped;
      list += (list.empty () ? "`" : ", `") + std::string (kServices[i].member ()) + "`";
    }
    out += "| `" + std::string (table) + "` | " + environmentName (kServices[i - 1].environment ()) + " | " + served + " | " + trapped + " |\n";
  }
  return out;
}

}  // namespace sim
