// sim::Events: the platform's events and task priority level. Creation, closing, signalling and
// event groups (ExitBootServices, virtual address change); the boot-service thunks call in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Protocols.h"

namespace sim {

class Platform;

struct EventRecord {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  const void *context;
  std::optional<EFI_GUID> group;
  bool closed = false;
  uint64_t signalCount = 0;
};

class Events {
 public:
  explicit Events (Platform &platform) : platform_ (platform) {}
  Events (const Events &) = delete;
  Events &operator= (const Events &) = delete;

  // Every event created, closed ones included, in creation order.
  const std::vector<std::unique_ptr<EventRecord>> &all () const { return records_; }
  std::vector<const EventRecord *> live () const;
  EventRecord *find (EFI_EVENT event);  // live or closed; null if unknown
  // Calls the notify functions of the live events of the group, higher TPL first (creation order
  // within a TPL). A notify function may close its own event. Returns how many were called.
  size_t signalGroup (const EFI_GUID &group);

  // The service bodies.
  EFI_STATUS create (uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS close (EFI_EVENT event);
  EFI_STATUS signal (EFI_EVENT event);
  EFI_TPL tpl () const { return tpl_; }
  EFI_TPL raiseTpl (EFI_TPL tpl);
  void restoreTpl (EFI_TPL tpl);

 private:
  EventRecord *liveEvent (EFI_EVENT event, const char *service);  // null (and an UnknownEvent fault) when closed or unknown

  Platform &platform_;
  std::vector<std::unique_ptr<EventRecord>> records_;
  EFI_TPL tpl_ = TPL_APPLICATION;
};

}  // namespace sim
