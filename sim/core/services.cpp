// The registry of services.
#include "sim/core/services.h"

#include <array>
#include <stdexcept>

#include "sim/core/text.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

// The registry, row by row from the service table.
constexpr auto kServices = [] {
  std::array<ServiceInfo, format::kServiceCount> out{};
  for (size_t i = 0; i < out.size (); i++) {
    const format::ServiceContract &c = format::kServices[i];
    out[i] = { c.Id, c.Name, c.Simulated != 0, &c };
  }
  return out;
}();

constexpr ServiceInfo kNote = { Service::Note, "#note", true, nullptr };

}  // namespace

std::string_view
ServiceInfo::member () const
{
  std::string_view n (name);
  // In "gSmst->SmmIo.Mem.Read" the arrow is at 5, so the member starts at 7 and keeps its dots. A
  // name without an arrow, such as "#note", comes back whole, here and from table ().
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
  // A note is no call; judged as outside SMRAM, the safe side.
  const format::ServiceContract *c = format::serviceContract (id);
  return c != nullptr ? c->Environment : ServiceEnvironment::Boot;
}

std::span<const ServiceInfo>
allServices ()
{
  return kServices;
}

std::span<const ServiceInfo>
bootServiceEntries ()
{
  return std::span<const ServiceInfo> (kServices.data (), kBootServiceCount);
}

std::span<const ServiceInfo>
runtimeServiceEntries ()
{
  return std::span<const ServiceInfo> (kServices.data () + kBootServiceCount, kRuntimeServiceCount);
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
    // Strictly less, so a distance of 3 is accepted and 4 is not, and among equals the earliest
    // entry wins.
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
    // Advances the outer loop's i past one table's run of entries, at least one step since the
    // first matches itself. Entries of a table that were not adjacent would give it a second row.
    for (; i < std::size (kServices) && kServices[i].table () == table; i++) {
      std::string &list = kServices[i].served ? served : trapped;
      list += (list.empty () ? "`" : ", `") + std::string (kServices[i].member ()) + "`";
    }
    // By now i is at the next table or the end, so i - 1 is this table's last entry.
    out += "| `" + std::string (table) + "` | " + environmentName (kServices[i - 1].environment ()) + " | " + served + " | " + trapped + " |\n";
  }
  return out;
}

}  // namespace sim

namespace sim {

std::string
serviceTableJson ()
{
  std::string out;
  for (const ServiceInfo &s : kServices) {
    const format::ServiceContract &c = *s.contract;
    std::string args;
    for (size_t i = 0; i < 16; i++) {
      if (c.Args.has (i)) {
        args += (args.empty () ? "" : ",") + std::to_string (i);
      }
    }
    const char *after = "";
    switch (c.Outputs) {
      case format::ServiceOutputs::None: after = ""; break;
      case format::ServiceOutputs::OnSuccess: after = "\"EFI_SUCCESS\""; break;
      case format::ServiceOutputs::OnSuccessOrTooSmall: after = "\"EFI_SUCCESS\",\"EFI_BUFFER_TOO_SMALL\""; break;
      case format::ServiceOutputs::Always: after = "\"TRUE\",\"FALSE\""; break;
    }
    // Names are identifiers and "->": nothing in them needs escaping.
    out += formatText ("{\"id\":%u,\"name\":\"%s\",\"environment\":\"%s\",\"served\":%s,\"logged\":%s,\"args\":[%s],\"outputs_after\":[%s]}\n",
                       (unsigned)s.id, s.name, environmentName (c.Environment), s.served ? "true" : "false",
                       c.Args.Logged ? "true" : "false", args.c_str (), after);
  }
  return out;
}

}  // namespace sim
