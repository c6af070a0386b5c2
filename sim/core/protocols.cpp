// Protocol databases: handles, interfaces by GUID, and install notifications.
#include <algorithm>
#include <new>

#include "sim/core/protocols.h"

#include "Guids.h"
#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "sim/core/guard.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"

namespace sim {

// Keeps protocol interfaces by handle and GUID, and calls registered functions when a matching one
// is installed. Entries stay in installation order and lookups scan them from the front, so the
// oldest match wins. Handles and registration tokens are addresses of small heap objects, compared
// but not read. The free functions apply the argument checks before reaching a database, and
// Protocols holds two databases, boot and SMM, which installCore fills according to the options.
ProtocolDatabase::ProtocolDatabase (Platform &platform, std::string_view name) : platform_ (platform), name_ (name) {}

EFI_HANDLE
ProtocolDatabase::newHandle ()
{
  // Each number is allocated separately so that its address, which is the handle, survives growth
  // of the vector.
  handles_.push_back (std::make_unique<uint64_t> (handles_.size () + 1));
  return handles_.back ().get ();
}

bool
ProtocolDatabase::isHandle (EFI_HANDLE handle) const
{
  // Compares addresses without dereferencing, so an arbitrary value from a caller can be tested.
  return std::any_of (handles_.begin (), handles_.end (), [&] (const auto &h) { return h.get () == handle; });
}

EFI_STATUS
ProtocolDatabase::install (EFI_HANDLE *handle, const EFI_GUID &guid, void *interface)
{
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*handle != nullptr) {
    if (!isHandle (*handle)) {
      return EFI_INVALID_PARAMETER;
    }
    // A GUID may appear once per handle; the same GUID on another handle is accepted.
    for (const Entry &e : entries_) {
      if (e.handle == *handle && sameGuid (e.guid, guid)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    *handle = newHandle ();
  }
  // The local copy keeps every callback on the same handle even if one writes through the caller's
  // pointer.
  EFI_HANDLE target = *handle;
  // Entered before the notifications run, so a callback can already locate the interface.
  entries_.push_back ({ target, guid, interface });

  // Notifications registered for the GUID; the list may change while they run.
  for (size_t i = 0; i < notifies_.size (); i++) {
    // A callback may register another and move the vector's storage, hence the index and the size
    // read anew on each turn. One added for this GUID during the loop is called too.
    if (!notifies_[i].active || !sameGuid (notifies_[i].guid, guid)) {
      continue;
    }
    // A fresh copy for each callback, so one that writes to it changes neither the comparison nor
    // what the next receives.
    EFI_GUID copy = guid;
    platform_.guard ().callFromService ("protocol notify", (const void *)notifies_[i].function,
                                        { (uint64_t)(uintptr_t)&copy, (uint64_t)(uintptr_t)interface, (uint64_t)(uintptr_t)target });
  }
  return EFI_SUCCESS;
}

EFI_HANDLE
ProtocolDatabase::install (const EFI_GUID &guid, void *interface, EFI_HANDLE onto)
{
  // With a null onto, the inner install creates a handle and stores it in this local.
  EFI_HANDLE handle = onto;
  EFI_STATUS status = install (&handle, guid, interface);
  return EFI_ERROR (status) ? nullptr : handle;
}

EFI_STATUS
ProtocolDatabase::uninstall (EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
  // All three must match; the same GUID with another interface pointer is not removed. The handle
  // itself stays valid even after its last entry has gone.
  auto it = std::find_if (entries_.begin (), entries_.end (), [&] (const Entry &e) {
    return e.handle == handle && sameGuid (e.guid, guid) && e.interface == interface;
  });
  if (it == entries_.end ()) {
    return EFI_NOT_FOUND;
  }
  entries_.erase (it);
  return EFI_SUCCESS;
}

void *
ProtocolDatabase::find (const EFI_GUID &guid) const
{
  // Null can also mean an entry installed with a null interface; locate tells the two apart by its
  // status.
  for (const Entry &e : entries_) {
    if (sameGuid (e.guid, guid)) {
      return e.interface;
    }
  }
  return nullptr;
}

EFI_STATUS
ProtocolDatabase::locate (const EFI_GUID &guid, void **interface) const
{
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const Entry &e : entries_) {
    if (sameGuid (e.guid, guid)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS
ProtocolDatabase::handleProtocol (EFI_HANDLE handle, const EFI_GUID &guid, void **interface) const
{
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  // An unknown handle is an invalid parameter, while a known one lacking the protocol gives
  // EFI_UNSUPPORTED. The output is null in both cases.
  if (handle == nullptr || !isHandle (handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const Entry &e : entries_) {
    if (e.handle == handle && sameGuid (e.guid, guid)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS
ProtocolDatabase::registerNotify (const EFI_GUID &guid, EFI_SMM_NOTIFY_FN function, void **registration)
{
  if (registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null function means unregister, and *registration is then an input: the token returned
  // earlier, which must go with the same GUID.
  if (function == nullptr) {
    for (Notify &n : notifies_) {
      if (n.active && n.registration == *registration && sameGuid (n.guid, guid)) {
        // Marked rather than erased, because install may be walking this list by index and an
        // erase would shift the entries it has yet to visit.
        n.active = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Tokens stay allocated after unregistering, so an old one cannot equal a newer one.
  registrations_.push_back (std::make_unique<uint64_t> (registrations_.size () + 1));
  void *token = registrations_.back ().get ();
  notifies_.push_back ({ guid, function, token, true });
  *registration = token;
  return EFI_SUCCESS;
}

// ---- the argument rules gBS and gSmst share ----

EFI_STATUS
installInto (ProtocolDatabase &db, EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, void *interface)
{
  // Checked before the GUID is dereferenced for the call below.
  if (guid == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return db.install (handle, *guid, interface);
}

EFI_STATUS
uninstallFrom (ProtocolDatabase &db, EFI_HANDLE handle, const EFI_GUID *guid, void *interface)
{
  return guid == nullptr ? EFI_INVALID_PARAMETER : db.uninstall (handle, *guid, interface);
}

EFI_STATUS
handleProtocolIn (ProtocolDatabase &db, EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return db.handleProtocol (handle, *guid, interface);
}

EFI_STATUS
locateIn (ProtocolDatabase &db, const EFI_GUID *guid, void *registration, void **interface, const char *misuse)
{
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Lookup by registration token is not offered: the attempt is recorded as a fault and the caller
  // gets null, whether or not the protocol exists.
  if (registration != nullptr) {
    *interface = nullptr;
    db.platform ().log ().recordFault (FaultKind::Misuse, misuse);
    return EFI_NOT_FOUND;
  }
  return db.locate (*guid, interface);
}

// ---- the platform's protocols ----

Protocols::Protocols (Platform &platform, void *swDispatch2At, void *smmCpuAt)
  : platform_ (platform), boot_ (platform, "boot"), smm_ (platform, "smm"),
    swDispatch2_ (new (swDispatch2At) EFI_SMM_SW_DISPATCH2_PROTOCOL{}), smmCpu_ (new (smmCpuAt) EFI_SMM_CPU_PROTOCOL{})
{
}

void
Protocols::installCore ()
{
  // An option switched off leaves its protocol out of the database, so locating it answers
  // EFI_NOT_FOUND unless something else installs it.
  const PlatformOptions &options = platform_.options ();
  if (options.smmBase2) {
    boot_.install (gEfiSmmBase2ProtocolGuid, &smmBase2_);
  }
  if (options.smmAccess2) {
    boot_.install (gEfiSmmAccess2ProtocolGuid, &smmAccess2_);
  }
  if (options.swDispatch2) {
    // The SMM instances were constructed at the addresses given to the constructor, and the
    // database keeps just the pointer, so that memory must outlive its use.
    smm_.install (gEfiSmmSwDispatch2ProtocolGuid, swDispatch2_);
  }
  if (options.smmCpu) {
    smm_.install (gEfiSmmCpuProtocolGuid, smmCpu_);
  }
}

}  // namespace sim
