// The service tables: their construction, the system table and both configuration tables. Each
// table's entries are filled in the file of its service group (boot_services, runtime_services,
// smm_services).
#include "sim/core/tables.h"

#include <algorithm>
#include <new>

#include "sim/core/platform.h"
#include "sim/core/names.h"

namespace sim {

namespace {

// Builds the service tables and keeps both configuration tables, each a vector whose size and
// address are copied into its system table after every change. The constructor fills all tables
// once; later changes go through the two setters, which share one helper for adding, replacing and
// removing by GUID.
void
setConfigTable (std::vector<EFI_CONFIGURATION_TABLE> &table, const EFI_GUID &guid, void *value)
{
  auto it = std::find_if (table.begin (), table.end (), [&] (const EFI_CONFIGURATION_TABLE &e) { return sameGuid (e.VendorGuid, guid); });
  if (it != table.end ()) {
    // Null removes the entry; for a GUID that is not listed it does nothing.
    if (value == nullptr) {
      table.erase (it);
    } else {
      it->VendorTable = value;
    }
  } else if (value != nullptr) {
    table.push_back ({ guid, value });
  }
}

}  // namespace

// The SMM table is built in the caller's memory and not freed here, so smstAt must be large
// enough, suitably aligned and outlive this object.
Tables::Tables (Platform &platform, void *smstAt) : platform_ (platform), smst_ (new (smstAt) EFI_SMM_SYSTEM_TABLE2{})
{
  buildBootServices ();
  buildRuntimeServices ();
  buildSystemTable ();
  buildSmmServices ();
}

void
Tables::setHeader (EFI_TABLE_HEADER &header, uint64_t signature, uint32_t size) const
{
  header.Signature = signature;
  header.Revision = platform_.options ().systemTableRevision;
  header.HeaderSize = size;
}

void
Tables::buildSystemTable ()
{
  setHeader (st_.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof (st_));
  st_.FirmwareVendor = vendor_.data ();
  st_.FirmwareRevision = 0x00010000;
  st_.RuntimeServices = &rt_;
  st_.BootServices = &bs_;
  st_.NumberOfTableEntries = 0;
  st_.ConfigurationTable = nullptr;
}

void
Tables::setConfigurationTable (const EFI_GUID &guid, void *table)
{
  setConfigTable (configTable_, guid, table);
  st_.NumberOfTableEntries = configTable_.size ();
  // Adding an entry can move the vector, so the pointer must be set again each time.
  st_.ConfigurationTable = configTable_.empty () ? nullptr : configTable_.data ();
}


void
Tables::setSmmConfigurationTable (const EFI_GUID &guid, void *table)
{
  setConfigTable (smmConfigTable_, guid, table);
  smst_->NumberOfTableEntries = smmConfigTable_.size ();
  smst_->SmmConfigurationTable = smmConfigTable_.empty () ? nullptr : smmConfigTable_.data ();
}

}  // namespace sim
