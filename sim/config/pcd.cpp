/*
 * Serves 64-bit configuration values to boot and SMM callers from one database held by the
 * platform. Values set through pcdDatabase are read back by both Get64 services, which find the
 * platform through Platform::current(). Every accessor goes through component(), which prepares
 * the protocol objects; publishing them is a separate step, so values may be set before or after
 * it.
 */
#include "sim/config/pcd.h"

#include "Guids.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/components.h"
#include "sim/core/service_calls.h"

namespace sim {
namespace {

struct PcdComponent {
  PcdDatabase database;
  EFI_PCD_PROTOCOL boot{};
  EFI_PCD_PROTOCOL *smm = nullptr;  // among the SMM objects, inside SMRAM
  PCD_PROTOCOL pcd{};
  GET_PCD_INFO_PROTOCOL getPcdInfo{};
  EFI_GET_PCD_INFO_PROTOCOL piGetPcdInfo{};
  // Each flag is set at its first install, so repeated calls publish nothing twice.
  bool bootInstalled = false;
  bool smmInstalled = false;
  bool companionsInstalled = false;
};

// The protocol's signature has no room for a context, hence Platform::current(). The lookup is
// passed as a lambda to the call layer together with the arguments.
UINT64 EFIAPI
PcdGet64 (const EFI_GUID *Guid, UINTN TokenNumber)
{
  Platform &platform = Platform::current ();
  return platform.calls ().serviceValue<UINT64> (Service::PcdGet64, { Guid, TokenNumber }, 0, [&] () -> UINT64 {
    // Must come before *Guid is formed below; a null token space is logged as misuse and reads as
    // 0.
    if (Guid == nullptr) {
      platform.log ().recordFault (FaultKind::Misuse, "Pcd->Get64 with a null token space");
      return 0;
    }
    return platform.components ().get<PcdComponent> ().database.get64 (*Guid, TokenNumber);
  });
}

UINT64 EFIAPI
SmmPcdGet64 (const EFI_GUID *Guid, UINTN TokenNumber)
{
  Platform &platform = Platform::current ();
  return platform.calls ().serviceValue<UINT64> (Service::SmmPcdGet64, { Guid, TokenNumber }, 0, [&] () -> UINT64 {
    if (Guid == nullptr) {
      platform.log ().recordFault (FaultKind::Misuse, "SmmPcd->Get64 with a null token space");
      return 0;
    }
    return platform.components ().get<PcdComponent> ().database.get64 (*Guid, TokenNumber);
  });
}

PcdComponent &
component (Platform &platform)
{
  PcdComponent &c = platform.components ().get<PcdComponent> ();
  c.boot.Get64 = PcdGet64;
  // Allocated on first use only, so later calls hand out the same SMM pointer.
  if (c.smm == nullptr) {
    c.smm = platform.memory ().newSmmObject<EFI_PCD_PROTOCOL> ();
    c.smm->Get64 = SmmPcdGet64;
  }
  return c;
}

}  // namespace

// The GUID's 16 bytes are copied into a vector because the C struct has no comparison of its own.
// The token number completes the key, so equal numbers in two token spaces stay separate.
PcdDatabase::Key
PcdDatabase::key (const EFI_GUID &tokenSpace, UINTN token)
{
  const auto *bytes = reinterpret_cast<const uint8_t *> (&tokenSpace);
  return { std::vector<uint8_t> (bytes, bytes + sizeof (EFI_GUID)), token };
}

void
PcdDatabase::set64 (const EFI_GUID &tokenSpace, UINTN token, uint64_t value)
{
  values_[key (tokenSpace, token)] = value;
}

void
PcdDatabase::erase (const EFI_GUID &tokenSpace, UINTN token)
{
  values_.erase (key (tokenSpace, token));
}

std::optional<uint64_t>
PcdDatabase::find64 (const EFI_GUID &tokenSpace, UINTN token) const
{
  auto it = values_.find (key (tokenSpace, token));
  // An empty result tells a missing token from one stored as 0.
  if (it == values_.end ()) return std::nullopt;
  return it->second;
}

PcdDatabase &
pcdDatabase (Platform &platform)
{
  return component (platform).database;
}

EFI_PCD_PROTOCOL *
bootPcd (Platform &platform)
{
  return &component (platform).boot;
}
EFI_PCD_PROTOCOL *
smmPcd (Platform &platform)
{
  return component (platform).smm;
}

EFI_PCD_PROTOCOL *
installBootPcd (Platform &platform)
{
  PcdComponent &c = component (platform);
  if (!c.bootInstalled) {
    c.bootInstalled = true;
    platform.protocols ().boot ().install (gEfiPcdProtocolGuid, &c.boot);
  }
  return &c.boot;
}

EFI_PCD_PROTOCOL *
installSmmPcd (Platform &platform)
{
  PcdComponent &c = component (platform);
  if (!c.smmInstalled) {
    c.smmInstalled = true;
    platform.protocols ().smm ().install (gEfiPcdProtocolGuid, c.smm);
  }
  return c.smm;
}

PcdCompanions
installPcdCompanions (Platform &platform)
{
  PcdComponent &c = component (platform);
  // One flag covers all three companions, which are published together. Their members are left
  // zero-initialised here, so they can be located but offer no functions unless a caller fills
  // them in.
  if (!c.companionsInstalled) {
    c.companionsInstalled = true;
    platform.protocols ().boot ().install (gPcdProtocolGuid, &c.pcd);
    platform.protocols ().boot ().install (gGetPcdInfoProtocolGuid, &c.getPcdInfo);
    platform.protocols ().boot ().install (gEfiGetPcdInfoProtocolGuid, &c.piGetPcdInfo);
  }
  return { &c.pcd, &c.getPcdInfo, &c.piGetPcdInfo };
}

void
installPcd (Platform &platform, const PcdOptions &options)
{
  // The choices are independent, and one not selected is skipped, which does not withdraw an
  // earlier install.
  if (options.boot == Presence::Installed) installBootPcd (platform);
  if (options.smm == Presence::Installed) installSmmPcd (platform);
  if (options.companionProtocols) installPcdCompanions (platform);
}

}  // namespace sim
