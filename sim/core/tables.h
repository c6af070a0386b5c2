// The service tables: the system table with its configuration table, gBS, gRT, and the SMM system
// table (which lives inside SMRAM, as on a platform) with its own configuration table. Every entry is
// an ms_abi thunk; the ones the simulator does not serve trap. Reached as platform.tables ().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Protocols.h"

namespace sim {

class Platform;

class Tables {
 public:
  // smst: room for the SMM system table among the SMM objects.
  Tables (Platform &platform, void *smstAt);
  Tables (const Tables &) = delete;
  Tables &operator= (const Tables &) = delete;

  EFI_SYSTEM_TABLE *systemTable () { return &st_; }
  EFI_BOOT_SERVICES *bootServices () { return &bs_; }
  EFI_RUNTIME_SERVICES *runtimeServices () { return &rt_; }
  EFI_SMM_SYSTEM_TABLE2 *smst () { return smst_; }
  // Adds or replaces the entry of that GUID in the configuration table (null removes).
  void setConfigurationTable (const EFI_GUID &guid, void *table);
  void setSmmConfigurationTable (const EFI_GUID &guid, void *table);

  // gRT->GetVariable's store (the variable store component plugs in here; none: no variables).
  using GetVariableHandler = std::function<EFI_STATUS (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)>;
  void setGetVariableHandler (GetVariableHandler handler) { getVariable_ = std::move (handler); }
  EFI_STATUS getVariable (const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data);

 private:
  // One per service group, each in the group's file; the SMM one also fills the members of the SMM
  // Base2 and Access2 protocols.
  void buildBootServices ();
  void buildRuntimeServices ();
  void buildSmmServices ();
  void buildSystemTable ();
  void setHeader (EFI_TABLE_HEADER &header, uint64_t signature, uint32_t size) const;

  Platform &platform_;
  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_SMM_SYSTEM_TABLE2 *smst_ = nullptr;
  std::vector<EFI_CONFIGURATION_TABLE> configTable_;
  std::vector<EFI_CONFIGURATION_TABLE> smmConfigTable_;
  std::u16string vendor_ = u"Tarvelo simulator";
  GetVariableHandler getVariable_;
};

}  // namespace sim
