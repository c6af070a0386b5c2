// The platform: its life, the system table and its configuration tables. Each service group has its
// own file (boot_services, runtime_services, smm_services, smm_cpu, memory, events, image, call_log,
// guard, traps).
#include <new>

#include "sim/core/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/core/call_log.h"
#include "sim/core/components.h"
#include "sim/core/events.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/pool.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"

namespace sim {

namespace {

// The platform alive now: the ms_abi thunks have no other way to reach it.
Platform *gCurrent = nullptr;
Platform::EndObserver gEndObserver = nullptr;

}  // namespace

Platform &
Platform::current ()
{
  if (gCurrent == nullptr) {
    std::fprintf (stderr, "sim: a service was called with no Platform alive\n");
    std::abort ();
  }
  return *gCurrent;
}

Platform *
Platform::currentOrNull ()
{
  return gCurrent;
}

Platform::Platform (PlatformOptions options) : options_ (std::move (options)), engine_ (std::make_unique<NativeEngine> ())
{
  if (gCurrent != nullptr) {
    std::fprintf (stderr, "sim: only one Platform may be alive at a time\n");
    std::abort ();
  }
  gCurrent = this;
  log_ = std::make_unique<CallLog> (*this);
  components_ = std::make_unique<Components> ();
  createGuard ();
  events_ = std::make_unique<Events> (*this);
  image_ = std::make_unique<Image> (*this);
  memory_ = std::make_unique<Memory> (*this);
  engine_ = std::make_unique<NativeEngine> (memory_->smmStack ());
  uint8_t *objects = memory_->smmObjects ().data ();
  smst_ = new (objects) EFI_SMM_SYSTEM_TABLE2{};
  protocols_ = std::make_unique<Protocols> (*this, objects + 0x400, objects + 0x800);
  smmCpus_ = std::make_unique<SmmCpus> (*this);
  buildBootServices ();
  buildRuntimeServices ();
  buildSystemTable ();
  buildSmmServices ();
  protocols_->installCore ();
}

void
Platform::setEndObserver (EndObserver observer)
{
  gEndObserver = observer;
}

Platform::~Platform ()
{
  if (gEndObserver != nullptr) {
    gEndObserver (*this);
  }
  components_->clear ();
  memory_.reset ();
  gCurrent = nullptr;
}

void
Platform::setHeader (EFI_TABLE_HEADER &header, uint64_t signature, uint32_t size) const
{
  header.Signature = signature;
  header.Revision = options_.systemTableRevision;
  header.HeaderSize = size;
}

void
Platform::buildSystemTable ()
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
Platform::setConfigTable (std::vector<EFI_CONFIGURATION_TABLE> &table, const EFI_GUID &guid, void *value)
{
  auto it = std::find_if (table.begin (), table.end (), [&] (const EFI_CONFIGURATION_TABLE &e) { return sameGuid (e.VendorGuid, guid); });
  if (it != table.end ()) {
    if (value == nullptr) {
      table.erase (it);
    } else {
      it->VendorTable = value;
    }
  } else if (value != nullptr) {
    table.push_back ({ guid, value });
  }
}

void
Platform::setConfigurationTable (const EFI_GUID &guid, void *table)
{
  setConfigTable (configTable_, guid, table);
  st_.NumberOfTableEntries = configTable_.size ();
  st_.ConfigurationTable = configTable_.empty () ? nullptr : configTable_.data ();
}

}  // namespace sim
