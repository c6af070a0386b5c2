// Trap thunks for unimplemented table entries and protocol members.
#include "sim/core/traps.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/core/platform.h"

namespace sim {

namespace {

// The thunks are functions, chosen at compile time; their names are filled in as entries ask for them
// and stay for the program (a name is a program-lifetime literal).
constexpr size_t kMaxTraps = 128;
const char *gTrapNames[kMaxTraps];
size_t gTrapCount = 0;

template <size_t I>
EFI_STATUS EFIAPI
trapThunk ()
{
  return Platform::current ().trap (gTrapNames[I]);
}

template <size_t... I>
constexpr std::array<void *, sizeof... (I)>
makeTraps (std::index_sequence<I...>)
{
  return { (void *)&trapThunk<I>... };
}

const std::array<void *, kMaxTraps> gTraps = makeTraps (std::make_index_sequence<kMaxTraps> ());

}  // namespace

void *
trapFor (const char *name)
{
  for (size_t i = 0; i < gTrapCount; i++) {
    if (std::strcmp (gTrapNames[i], name) == 0) {
      return gTraps[i];
    }
  }
  if (gTrapCount == kMaxTraps) {
    std::fprintf (stderr, "sim: out of trap thunks\n");
    std::abort ();
  }
  gTrapNames[gTrapCount] = name;
  return gTraps[gTrapCount++];
}

void
fillTraps (void *table, size_t headerBytes, const char *const *names, size_t count)
{
  auto **slots = (void **)((uint8_t *)table + headerBytes);
  for (size_t i = 0; i < count; i++) {
    if (slots[i] == nullptr && names[i] != nullptr) {
      slots[i] = trapFor (names[i]);
    }
  }
}

void *
unimplementedEntry (const char *name)
{
  return trapFor (name);
}

EFI_STATUS
Platform::trap (std::string_view entryName)
{
  return service (entryName, {}, [&] {
    recordFault (FaultKind::UnimplementedService, "unimplemented service " + std::string (entryName) + " called");
    return EFI_UNSUPPORTED;
  });
}

}  // namespace sim
