// Protocol databases: handles, interfaces by GUID, and install notifications. The platform keeps
// two (boot services and SMM); the argument rules the services of both tables share live here too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols.h"

namespace sim {

class Platform;

class ProtocolDatabase {
 public:
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *interface;
  };
  // Notification (SMM database): called with (guid, interface, handle) after each install of the GUID.
  struct Notify {
    EFI_GUID guid;
    EFI_SMM_NOTIFY_FN function;
    void *registration;  // what was written to *Registration
    bool active;
  };

  ProtocolDatabase (Platform &platform, std::string_view name);

  // Install on *handle, or on a new handle when *handle is null (written back). The GUID already on
  // that handle, a null handle pointer or GUID: EFI_INVALID_PARAMETER. Registered notifications of the
  // GUID run afterwards (image code runs guarded; a crash is recorded as a NotificationFailure).
  EFI_STATUS install (EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  // Convenience for tests and components: installs on a new handle (or `onto`), returns the handle.
  EFI_HANDLE install (const EFI_GUID &guid, void *interface, EFI_HANDLE onto = nullptr);
  EFI_STATUS uninstall (EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  // First installed instance of the GUID, or EFI_NOT_FOUND (*interface set to null).
  EFI_STATUS locate (const EFI_GUID &guid, void **interface) const;
  void *find (const EFI_GUID &guid) const;  // nullptr when absent
  EFI_STATUS handleProtocol (EFI_HANDLE handle, const EFI_GUID &guid, void **interface) const;
  // A null function cancels the registration given in *registration (EFI_NOT_FOUND when unknown).
  EFI_STATUS registerNotify (const EFI_GUID &guid, EFI_SMM_NOTIFY_FN function, void **registration);
  EFI_HANDLE newHandle ();
  bool isHandle (EFI_HANDLE handle) const;

  const std::vector<Entry> &entries () const { return entries_; }
  const std::vector<Notify> &notifications () const { return notifies_; }
  std::string_view name () const { return name_; }
  Platform &platform () const { return platform_; }

 private:
  Platform &platform_;
  std::string name_;
  std::vector<Entry> entries_;
  std::vector<Notify> notifies_;
  std::vector<std::unique_ptr<uint64_t>> handles_;  // stable, distinct handle addresses
  std::vector<std::unique_ptr<uint64_t>> registrations_;
};

// The platform's protocols: the boot and SMM databases and the core protocol instances. SMM Base2
// and SMM Access2 go into the boot database, SW Dispatch2 and the SMM CPU protocol (which live inside
// SMRAM, as on a platform) into the SMM one, each when the platform's options ask for it.
class Protocols {
 public:
  // swDispatch2At and smmCpuAt: room for those instances among the SMM objects.
  Protocols (Platform &platform, void *swDispatch2At, void *smmCpuAt);
  Protocols (const Protocols &) = delete;
  Protocols &operator= (const Protocols &) = delete;

  ProtocolDatabase &boot () { return boot_; }
  ProtocolDatabase &smm () { return smm_; }
  EFI_SMM_BASE2_PROTOCOL *smmBase2 () { return &smmBase2_; }
  EFI_SMM_ACCESS2_PROTOCOL *smmAccess2 () { return &smmAccess2_; }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch2 () { return swDispatch2_; }
  EFI_SMM_CPU_PROTOCOL *smmCpu () { return smmCpu_; }
  // GetCapabilities override for range-table tests: when set, it answers instead of the real map.
  std::function<EFI_STATUS (UINTN *size, EFI_SMRAM_DESCRIPTOR *map)> getCapabilitiesOverride;

  // Installs the core instances the options ask for (their members filled by the platform first).
  void installCore ();

 private:
  Platform &platform_;
  ProtocolDatabase boot_;
  ProtocolDatabase smm_;
  EFI_SMM_BASE2_PROTOCOL smmBase2_{};
  EFI_SMM_ACCESS2_PROTOCOL smmAccess2_{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch2_;
  EFI_SMM_CPU_PROTOCOL *smmCpu_;
};

// The argument rules of the install, uninstall, handle and locate services, alike in gBS and gSmst.
// A registration names a notification of RegisterProtocolNotify, which this platform has no search for:
// locating with one records a Misuse fault with the given text.
EFI_STATUS installInto (ProtocolDatabase &db, EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface);
EFI_STATUS uninstallFrom (ProtocolDatabase &db, EFI_HANDLE handle, const EFI_GUID *guid, void *interface);
EFI_STATUS handleProtocolIn (ProtocolDatabase &db, EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
EFI_STATUS locateIn (ProtocolDatabase &db, const EFI_GUID *guid, void *registration, void **interface, const char *misuse);

}  // namespace sim
