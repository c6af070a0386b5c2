// Events: creation, closing, signalling, and event groups (ExitBootServices, virtual address change).
#include <algorithm>

#include "sim/core/events.h"

#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "sim/core/text.h"
#include "sim/core/guard.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"

namespace sim {

EFI_STATUS
Events::create (uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event)
{
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *event = nullptr;
  bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  if (signal && wait) {
    return EFI_INVALID_PARAMETER;
  }
  // An event with neither notify flag skips this check, so it may have a null notify function and
  // any TPL.
  if ((signal || wait) && (notify == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<EFI_GUID> eventGroup;
  // The whole type is compared, not a bit, because both constants also contain EVT_NOTIFY_SIGNAL,
  // which ordinary signal events share.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) {
      return EFI_INVALID_PARAMETER;  // the type already names its group
    }
    eventGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : gEfiEventVirtualAddressChangeGuid;
  } else if (group != nullptr) {
    eventGroup = *group;
  }
  auto record = std::make_unique<EventRecord> ();
  record->type = type;
  record->tpl = tpl;
  record->notify = notify;
  record->context = context;
  record->group = eventGroup;
  *event = record.get ();
  // The handle given out is the record's address. Holding records by unique_ptr keeps that address
  // valid when the vector grows.
  records_.push_back (std::move (record));
  return EFI_SUCCESS;
}

EventRecord *
Events::find (EFI_EVENT event)
{
  for (auto &e : records_) {
    if (e.get () == event) {
      return e.get ();
    }
  }
  return nullptr;
}

std::vector<const EventRecord *>
Events::live () const
{
  std::vector<const EventRecord *> live;
  for (const auto &e : records_) {
    if (!e->closed) {
      live.push_back (e.get ());
    }
  }
  return live;
}

EventRecord *
Events::liveEvent (EFI_EVENT event, const char *service)
{
  EventRecord *e = find (event);
  if (e == nullptr || e->closed) {
    platform_.log ().recordFault (FaultKind::UnknownEvent, formatText ("%s of %s event 0x%llx", service, e == nullptr ? "unknown" : "closed", (unsigned long long)(uintptr_t)event));
    return nullptr;
  }
  return e;
}

EFI_STATUS
Events::close (EFI_EVENT event)
{
  EventRecord *e = liveEvent (event, "CloseEvent");
  if (e == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The record stays in the list, so a second close is reported as a "closed" event rather than an
  // "unknown" one.
  e->closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS
Events::signal (EFI_EVENT event)
{
  EventRecord *e = liveEvent (event, "SignalEvent");
  if (e == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Signalling one member signals the whole group, even when this event has no notify function to
  // call. signalGroup does the counting, so signalCount is not raised here.
  if (e->group) {
    signalGroup (*e->group);
  } else if ((e->type & EVT_NOTIFY_SIGNAL) != 0) {
    e->signalCount++;
    platform_.guard ().callFromService ("event notify", (const void *)e->notify, { (uint64_t)(uintptr_t)event, (uint64_t)(uintptr_t)e->context });
  }
  return EFI_SUCCESS;
}

size_t
Events::signalGroup (const EFI_GUID &group)
{
  // Works on a snapshot, because a notify function may create events and so grow records_ during
  // the calls. An event created that way waits for the next signal of the group.
  std::vector<EventRecord *> members;
  for (auto &e : records_) {
    if (!e->closed && e->group && sameGuid (*e->group, group)) {
      members.push_back (e.get ());
    }
  }
  // Stable, so equal levels keep creation order: TPLs 8, 16, 8 run as 16, then the first 8, then
  // the second.
  std::stable_sort (members.begin (), members.end (), [] (const EventRecord *a, const EventRecord *b) { return a->tpl > b->tpl; });
  platform_.log ().note ("signal event group " + guidName (group));
  size_t called = 0;
  for (EventRecord *e : members) {
    if (e->closed || (e->type & EVT_NOTIFY_SIGNAL) == 0 || e->notify == nullptr) {
      continue;  // closed by an earlier notify function of the group
    }
    e->signalCount++;
    // Counted before the call, so a notify function that crashes or hangs is included.
    // callFromService turns that into a fault and returns, and the remaining members still run.
    called++;
    platform_.guard ().callFromService ("event notify", (const void *)e->notify, { (uint64_t)(uintptr_t)e, (uint64_t)(uintptr_t)e->context });
  }
  return called;
}

EFI_TPL
Events::raiseTpl (EFI_TPL tpl)
{
  // Returns the level being replaced so that the caller can hand it to restoreTpl. The level is
  // only stored: signal and signalGroup do not consult it.
  EFI_TPL old = tpl_;
  tpl_ = tpl;
  return old;
}

void
Events::restoreTpl (EFI_TPL tpl)
{
  tpl_ = tpl;
}

}  // namespace sim
