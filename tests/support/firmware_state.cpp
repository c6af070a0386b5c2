// Snapshot of the module-state sections taken before main, copied back on every reset.
#include "support/firmware_state.h"

#include <vector>

// Published by the linker for sections whose names are C identifiers; weak so that an empty section
// (no initialised globals, say) still links.
extern "C" {
extern uint8_t __start_tarvelo_module_data[] __attribute__ ((weak));
extern uint8_t __stop_tarvelo_module_data[] __attribute__ ((weak));
extern uint8_t __start_tarvelo_module_bss[] __attribute__ ((weak));
extern uint8_t __stop_tarvelo_module_bss[] __attribute__ ((weak));
}

namespace fwstate {
namespace {

// Under AddressSanitizer the sections also hold the globals' red zones: copy them byte by byte,
// uninstrumented, so the copy neither trips on them nor becomes an intercepted memcpy.
__attribute__ ((no_sanitize ("address"))) void
CopyBytes (volatile uint8_t *to, const volatile uint8_t *from, size_t size)
{
  for (size_t i = 0; i < size; i++) {
    to[i] = from[i];
  }
}

struct Snapshot {
  std::vector<uint8_t> data;
  std::vector<uint8_t> bss;

  static std::vector<uint8_t> Take (Range r)
  {
    std::vector<uint8_t> bytes ((size_t)(r.end - r.begin));
    CopyBytes (bytes.data (), r.begin, bytes.size ());
    return bytes;
  }
};

Snapshot &
Initial ()
{
  static Snapshot snapshot{ Snapshot::Take (ModuleData ()), Snapshot::Take (ModuleBss ()) };
  return snapshot;
}

// Taken before main, before any test or harness has run firmware code.
[[maybe_unused]] const Snapshot &gTaken = Initial ();

}  // namespace

Range
ModuleData ()
{
  return { __start_tarvelo_module_data, __stop_tarvelo_module_data };
}

Range
ModuleBss ()
{
  return { __start_tarvelo_module_bss, __stop_tarvelo_module_bss };
}

void
ResetFirmwareState ()
{
  CopyBytes (__start_tarvelo_module_data, Initial ().data.data (), Initial ().data.size ());
  CopyBytes (__start_tarvelo_module_bss, Initial ().bss.data (), Initial ().bss.size ());
}

}  // namespace fwstate
