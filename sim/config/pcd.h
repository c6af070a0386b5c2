// The platform's PCD database: a token database behind EFI_PCD_PROTOCOL, with a boot-services and an
// SMM instance, each installed at once, left out, or installed later by the test or scenario.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/core/platform.h"

namespace sim {

class PcdDatabase {
 public:
  void set64 (const EFI_GUID &tokenSpace, UINTN token, uint64_t value);
  void erase (const EFI_GUID &tokenSpace, UINTN token);
  std::optional<uint64_t> find64 (const EFI_GUID &tokenSpace, UINTN token) const;
  // What Get64 answers: the stored value, 0 for a token the database does not hold.
  uint64_t get64 (const EFI_GUID &tokenSpace, UINTN token) const { return find64 (tokenSpace, token).value_or (0); }

 private:
  using Key = std::pair<std::vector<uint8_t>, UINTN>;
  static Key key (const EFI_GUID &tokenSpace, UINTN token);
  std::map<Key, uint64_t> values_;
};

enum class Presence { Absent,
                      Installed,
                      Later };

struct PcdOptions {
  Presence boot = Presence::Installed;  // EFI_PCD_PROTOCOL in the boot-services database
  Presence smm = Presence::Installed;   // EFI_PCD_PROTOCOL in the SMM database
  // PCD_PROTOCOL, GET_PCD_INFO_PROTOCOL and EFI_GET_PCD_INFO_PROTOCOL in the boot database. The driver only
  // keeps their pointers, so they carry no working members.
  bool companionProtocols = true;
};

// The platform's token database (one per platform).
PcdDatabase &pcdDatabase (Platform &platform);

// Installs what the options mark Installed; Later and Absent install nothing (use the functions below).
void installPcd (Platform &platform, const PcdOptions &options = {});
// Each installs its instance once (a second call returns the same one). Get64 is logged as
// "Pcd->Get64" and "SmmPcd->Get64"; fault injection with a status makes Get64 answer 0.
EFI_PCD_PROTOCOL *installBootPcd (Platform &platform);
EFI_PCD_PROTOCOL *installSmmPcd (Platform &platform);
EFI_PCD_PROTOCOL *bootPcd (Platform &platform);  // the instance struct, installed or not
EFI_PCD_PROTOCOL *smmPcd (Platform &platform);
// The companion protocols (installed together by installPcd when asked for), for pointer checks.
struct PcdCompanions {
  PCD_PROTOCOL *pcd;
  GET_PCD_INFO_PROTOCOL *getPcdInfo;
  EFI_GET_PCD_INFO_PROTOCOL *piGetPcdInfo;
};
PcdCompanions installPcdCompanions (Platform &platform);

}  // namespace sim
