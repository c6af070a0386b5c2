// Runtime services: the gRT table and its thunks (pointer conversion, variable reads).
#include "sim/core/platform.h"
#include "sim/core/call_outputs.h"
#include "sim/core/tables.h"
#include "sim/core/traps.h"
#include "sim/core/service_calls.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

// Fills the gRT table and answers its two served entries. A call enters a thunk, which passes its
// arguments and a body to ServiceCalls::service; that logs the call and runs the body unless an
// injected fault replaces it. The GetVariable body goes on to Tables::getVariable, which checks
// the arguments before asking the getVariable_ callback.
EFI_STATUS EFIAPI
RtConvertPointer (UINTN disposition, void **address)
{
  return Platform::current ().calls ().service (Service::RtConvertPointer, { disposition, (const void *)address }, [&] {
    if (address == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A null pointer stays null and still succeeds; with an offset of 0x1000, 0x5000 becomes
    // 0x6000 in place.
    if (*address != nullptr) {
      *address = (uint8_t *)*address + Platform::current ().options ().virtualAddressOffset;
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI
RtGetVariable (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
  return Platform::current ().calls ().service (
      Service::RtGetVariable, { name, vendor, (const void *)attributes, (const void *)size, (const void *)data },
      [&] { return Platform::current ().tables ().getVariable (name, vendor, attributes, size, data); },
      [&] (EFI_STATUS status) { return variableOutputs (status, attributes, size, data); });
}


}  // namespace

void
Tables::buildRuntimeServices ()
{
  setHeader (rt_.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof (rt_));
  rt_.ConvertPointer = RtConvertPointer;
  rt_.GetVariable = RtGetVariable;
  // Stops the build when the registry and the table differ in their number of pointers; the order
  // of the entries is not checked.
  static_assert (sizeof (EFI_RUNTIME_SERVICES) == sizeof (EFI_TABLE_HEADER) + kRuntimeServiceCount * sizeof (void *));
  fillTraps (&rt_, sizeof (EFI_TABLE_HEADER), runtimeServiceEntries ());
}

EFI_STATUS
Tables::getVariable (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
  // Null attributes or data pass this check, so the callback has to cope with them.
  if (name == nullptr || vendor == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!getVariable_) {
    return EFI_NOT_FOUND;  // a platform without a variable store has no variables
  }
  return getVariable_ (name, vendor, attributes, size, data);
}

}  // namespace sim
