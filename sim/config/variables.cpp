/*
 * Connects the platform's single variable store to its two readers, the SMM variable protocol and
 * the runtime GetVariable handler. Both end in VariableStore::get, so stored data, armed growth
 * and forced failures show up the same through either. The protocol struct is built on first use
 * and installed by a separate call, so its pointer can be had before the SMM database knows it.
 */
#include "sim/config/variables.h"

#include "Guids.h"
#include "sim/core/call_outputs.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/components.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"
#include "sim/core/traps.h"

namespace sim {
namespace {

struct VariableComponent {
  VariableStore store;
  EFI_SMM_VARIABLE_PROTOCOL *smm = nullptr;  // among the SMM objects, inside SMRAM
  bool smmInstalled = false;
};

// The protocol call carries no context, so the platform is found through Platform::current. Going
// through service puts the read in the call log and under the fault plan; the last lambda works
// out the outputs to record from the final status.
EFI_STATUS EFIAPI
SmmVariableSmmGetVariable (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                           UINTN *DataSize, void *Data)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (
      Service::SmmVariableSmmGetVariable,
      { VariableName, VendorGuid, static_cast<const void *> (Attributes),
        static_cast<const void *> (DataSize), static_cast<const void *> (Data) },
      [&] {
        return platform.components ().get<VariableComponent> ().store.get (VariableName, VendorGuid,
                                                                           Attributes, DataSize, Data);
      },
      [&] (EFI_STATUS status) { return variableOutputs (status, Attributes, DataSize, Data); });
}

VariableComponent &
component (Platform &platform)
{
  VariableComponent &c = platform.components ().get<VariableComponent> ();
  // The null pointer doubles as the not-yet-built mark, so the struct is made once and later
  // callers get the same address. Only SmmGetVariable reaches the store.
  if (c.smm == nullptr) {
    c.smm = platform.memory ().newSmmObject<EFI_SMM_VARIABLE_PROTOCOL> ();
    c.smm->SmmGetVariable = SmmVariableSmmGetVariable;
    c.smm->SmmGetNextVariableName = unimplementedEntry (Service::SmmVariableSmmGetNextVariableName);
    c.smm->SmmSetVariable = unimplementedEntry (Service::SmmVariableSmmSetVariable);
    c.smm->SmmQueryVariableInfo = unimplementedEntry (Service::SmmVariableSmmQueryVariableInfo);
  }
  return c;
}

}  // namespace

VariableStore &
variableStore (Platform &platform)
{
  return component (platform).store;
}

EFI_SMM_VARIABLE_PROTOCOL *
smmVariable (Platform &platform)
{
  return component (platform).smm;
}

EFI_SMM_VARIABLE_PROTOCOL *
installSmmVariable (Platform &platform)
{
  VariableComponent &c = component (platform);
  if (!c.smmInstalled) {
    // Set before install, because installing runs the registered SMM notifications, and one that
    // called back in here would otherwise install the protocol a second time.
    c.smmInstalled = true;
    platform.protocols ().smm ().install (gEfiSmmVariableProtocolGuid, c.smm);
  }
  return c.smm;
}

void
installRuntimeVariables (Platform &platform)
{
  // The handler keeps this pointer, so the component must stay at its address for as long as the
  // handler is set.
  VariableStore *store = &component (platform).store;
  platform.tables ().setGetVariableHandler ([store] (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size,
                                                     void *data) { return store->get (name, vendor, attributes, size, data); });
}

void
setSetup (Platform &platform, std::vector<uint8_t> data)
{
  // Replaces the whole variable and gives it the default attributes.
  variableStore (platform).set (u"Setup", gSetupVariableGuid, std::move (data));
}

}  // namespace sim
