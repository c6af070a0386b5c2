// Trap thunks for unimplemented table entries and protocol members.
#include "sim/core/traps.h"

#include <array>
#include <utility>

#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "sim/core/service_calls.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

// Gives each service a function of its own that stands in for it when it is not implemented. A
// call passes from trapThunk to trap, which records the fault and returns EFI_UNSUPPORTED; kTraps
// maps a service number to its thunk.
EFI_STATUS
trap (Service entry, uint64_t returnAddress)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (
      entry, {},
      [&] {
        platform.log ().recordFault (FaultKind::UnimplementedService, "unimplemented service " + std::string (serviceName (entry)) + " called");
        return EFI_UNSUPPORTED;
      },
      returnAddress);
}

template <size_t I>
EFI_STATUS EFIAPI
trapThunk ()
{
  // Taken here, in the function the caller entered; inside trap it would point back into this
  // thunk.
  return trap ((Service)I, (uint64_t)__builtin_return_address (0));
}

template <size_t... I>
constexpr std::array<void *, sizeof...(I)>
makeTraps (std::index_sequence<I...>)
{
  return { (void *)&trapThunk<I>... };
}

constexpr size_t kServiceCount = (size_t)Service::Note;
const std::array<void *, kServiceCount> kTraps = makeTraps (std::make_index_sequence<kServiceCount> ());

}  // namespace

void *
trapFor (Service entry)
{
  // entry must come before Service::Note, where the array ends.
  return kTraps[(size_t)entry];
}

void
fillTraps (void *table, size_t headerBytes, std::span<const ServiceInfo> entries)
{
  auto **slots = (void **)((uint8_t *)table + headerBytes);
  for (size_t i = 0; i < entries.size (); i++) {
    // Slots already filled are kept, so set the served entries first.
    if (slots[i] == nullptr) {
      slots[i] = trapFor (entries[i].id);
    }
  }
}

void *
unimplementedEntry (Service entry)
{
  return trapFor (entry);
}

void *
unimplementedEntry (std::string_view name)
{
  return trapFor (serviceNamed (name));
}

}  // namespace sim
