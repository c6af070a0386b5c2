// The call log: record creation, fault matching, scheduled actions, notes and platform faults.
#include "sim/core/call_log.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include "sim/core/names.h"
#include "sim/core/platform.h"
#include "sim/core/smm_phase.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

std::string
hexText (uint64_t v)
{
  // The longest text is 0x, 16 digits and the terminator, 19 bytes.
  char text[24];
  std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)v);
  return text;
}

// A UTF-16 name as printable ASCII (at most 256 characters; others as '?').
std::string
nameText (const CHAR16 *name)
{
  std::string out;
  // The name must not be null; end checks that first. The bound also stops the read of a name that
  // lacks its terminator.
  for (size_t i = 0; name[i] != 0 && i < 256; i++) {
    char16_t c = name[i];
    out += (c >= 0x20 && c < 0x7F) ? (char)c : '?';
  }
  return out;
}

// A service's name as a record keeps it, its length known without measuring it on every call.
constexpr std::string_view kNames[] = {
#define SIM_SERVICE_NAME(Id, Name, Environment, Simulated, Args, Outputs) Name,
  FORMAT_SERVICES (SIM_SERVICE_NAME)
#undef SIM_SERVICE_NAME
};

std::string_view
nameOf (Service service)
{
  size_t i = (size_t)service;
  return i < std::size (kNames) ? kNames[i] : std::string_view (serviceName (service));
}

}  // namespace

bool
CallArg::is (const EFI_GUID &g) const
{
  // A zero value marks a null GUID pointer, for which end copies nothing, so guid must not be
  // compared then.
  return kind == Arg::Kind::Guid && value != 0 && sameGuid (guid, g);
}

std::string
CallArg::text () const
{
  switch (kind) {
    case Arg::Kind::Integer: return hexText (value);
    case Arg::Kind::Pointer: return value == 0 ? "NULL" : hexText (value);
    case Arg::Kind::Guid: return value == 0 ? "NULL" : guidName (guid);
    case Arg::Kind::Name: return value == 0 ? "NULL" : "L\"" + name + "\"";
  }
  return "?";
}

CallArg &
CallArgs::spill ()
{
  if (heap_.empty ()) {
    heap_.reserve (2 * kInline);
    for (size_t i = 0; i < size_; i++) {
      heap_.push_back (std::move (inlineArgs ()[i]));
      inlineArgs ()[i].~CallArg ();
    }
  }
  size_++;
  return heap_.emplace_back ();
}

void
CallArgs::append (const CallArgs &other)
{
  for (const CallArg &a : other) {
    emplace_back () = a;
  }
}

void
CallArgs::take (CallArgs &other)
{
  if (!other.heap_.empty ()) {
    heap_ = std::move (other.heap_);
    other.heap_.clear ();
  } else {
    for (size_t i = 0; i < other.size_; i++) {
      CallArg &from = other.inlineArgs ()[i];
      if (from.name.empty ()) {
        new (inlineArgs () + i) CallArg{ from.kind, from.value, from.guid, {} };  // most have no name to move
      } else {
        new (inlineArgs () + i) CallArg (std::move (from));
      }
      from.~CallArg ();
    }
  }
  size_ = other.size_;
  other.size_ = 0;
}

std::string
CallRecord::resultText () const
{
  // status holds the raw result whatever its kind, so the kind decides how it reads: 1 is TRUE as
  // a Boolean and 0x1 as an Integer.
  switch (resultKind) {
    case ResultKind::Status: return statusName (status);
    case ResultKind::Boolean: return status != 0 ? "TRUE" : "FALSE";
    case ResultKind::Integer: return hexText (status);
  }
  return "?";
}

std::string
CallRecord::text () const
{
  std::string out = "#" + std::to_string (seq) + " " + std::string (name);
  if (isNote ()) {
    return out + " " + note;
  }
  out += "(";
  for (size_t i = 0; i < args.size (); i++) {
    out += (i != 0 ? ", " : "") + args[i].text ();
  }
  out += ")";
  // Seen when the log is printed from inside a call, or when control left the call without
  // reaching end.
  if (!completed) {
    return out + " = <did not return>";
  }
  return out + " = " + resultText () + (injected ? " [injected]" : "");
}

// ---- the log ----

CallFrame
CallLog::begin (Service service, uint64_t returnAddress)
{
  CallFrame frame{};
  frame.seq = ++seq_;
  frame.nth = ++perService_[(size_t)service];
  for (Rule &rule : rules_) {
    bool hit;
    if (!rule.service) {
      hit = rule.from ? frame.seq >= rule.n : frame.seq == rule.n;
    } else {
      hit = *rule.service == service && (rule.from ? frame.nth >= rule.n : frame.nth == rule.n);
    }
    if (hit) {
      rule.hits++;
      frame.faulted = true;
      frame.runBody = rule.runBody;
      frame.faultStatus = rule.status;
      break;
    }
  }
  CallRecord &record = append (service);
  record.seq = frame.seq;
  record.name = nameOf (service);
  record.returnAddress = returnAddress;
  frame.index = dropped_ + records_.size () - 1;
  return frame;
}

CallRecord &
CallLog::append (Service service)
{
  counted_[(size_t)service]++;
  // Half the limit again before dropping, so that the copy down happens once per limit/2 records.
  if (limit_ != 0 && records_.size () >= limit_ + limit_ / 2) {
    size_t drop = records_.size () - limit_ + 1;
    records_.erase (records_.begin (), records_.begin () + (std::ptrdiff_t)drop);
    dropped_ += drop;
  }
  // Past the first few thousand records a run is a long one: room for every record it will keep, so
  // that the log is not copied again on its way to the limit.
  if (records_.size () == kGrowthStep && limit_ != 0 && records_.capacity () < limit_ + limit_ / 2) {
    records_.reserve (limit_ + limit_ / 2);
  }
  CallRecord &record = records_.emplace_back ();
  record.service = service;
  return record;
}

void
CallLog::clear ()
{
  // Adding the cleared records to dropped_ lets end recognise frames still open and ignore them.
  // The call counters are left alone, so fault rules and scheduled actions keep their numbering.
  dropped_ += records_.size ();
  records_.clear ();
  std::fill (counted_.begin (), counted_.end (), 0);
}

void
CallLog::end (const CallFrame &frame, std::initializer_list<Arg> args, uint64_t result, ResultKind kind, CallOutputs &&outputs)
{
  if (frame.index < dropped_) {
    return;  // dropped while the call ran (a long nested run, or clear())
  }
  CallRecord &record = records_[frame.index - dropped_];
  for (const Arg &a : args) {
    CallArg &c = record.args.emplace_back (a);
    if (a.name != nullptr) {
      c.name = nameText (a.name);
    }
  }
  record.outputs = std::move (outputs);
  record.status = result;
  record.resultKind = kind;
  if (frame.faulted) {
    record.injected = frame.faultStatus;
  }
  record.completed = true;
}

std::vector<std::function<void ()>>
CallLog::takeDue (const CallFrame &frame, Service service)
{
  // Actions are copied out and marked done before the caller runs them. An action may itself make
  // calls or schedule more, which could otherwise fire it twice or move the vector during the
  // loop.
  std::vector<std::function<void ()>> due;
  for (Scheduled &s : scheduled_) {
    if (!s.done && (!s.service ? frame.seq == s.n : (*s.service == service && frame.nth == s.n))) {
      s.done = true;
      due.push_back (s.fn);
    }
  }
  return due;
}

void
CallLog::note (std::string text)
{
  CallRecord &r = append (Service::Note);
  r.seq = seq_;
  r.name = nameOf (Service::Note);
  r.note = std::move (text);
  r.completed = true;
}

size_t
CallLog::addRule (std::optional<Service> service, uint64_t n, bool from, EFI_STATUS status, bool runBody)
{
  rules_.push_back ({ service, n, from, status, runBody, 0 });
  // The index stays valid until clearFaultPlan, after which numbering starts again at 0.
  return rules_.size () - 1;
}

void
CallLog::schedule (std::optional<Service> service, uint64_t n, std::function<void ()> fn)
{
  scheduled_.push_back ({ service, n, std::move (fn), false });
}

// ---- queries, the fault plan and faults ----

std::vector<const CallRecord *>
CallLog::callsOf (Service service) const
{
  // The pointers lead into records_, so the next logged call, note or clear can invalidate them;
  // use them before the platform runs on.
  std::vector<const CallRecord *> out;
  for (const CallRecord &r : records_) {
    if (r.service == service) {
      out.push_back (&r);
    }
  }
  return out;
}

std::vector<const CallRecord *>
CallLog::callsNamed (std::string_view name) const
{
  return callsOf (serviceNamed (name));
}

std::vector<std::string>
CallLog::callNames () const
{
  std::vector<std::string> out;
  for (const CallRecord &r : records_) {
    if (!r.isNote ()) {
      out.emplace_back (r.name);
    }
  }
  return out;
}

size_t
CallLog::countCalls (Service service) const
{
  // Includes records already dropped for space, so it can exceed the size of callsOf.
  return (size_t)counted_[(size_t)service];
}

size_t
CallLog::countCalls (std::string_view name) const
{
  return countCalls (serviceNamed (name));
}

std::string
CallLog::text () const
{
  std::string out;
  for (const CallRecord &r : records_) {
    out += r.text () + "\n";
  }
  return out;
}

size_t
CallLog::failCall (uint64_t k, EFI_STATUS status, bool runBody)
{
  return addRule (std::nullopt, k, false, status, runBody);
}

size_t
CallLog::failNth (Service service, uint64_t n, EFI_STATUS status, bool runBody)
{
  return addRule (service, n, false, status, runBody);
}

size_t
CallLog::failFrom (Service service, uint64_t n, EFI_STATUS status, bool runBody)
{
  return addRule (service, n, true, status, runBody);
}

size_t
CallLog::failNth (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody)
{
  return failNth (serviceNamed (name), n, status, runBody);
}

size_t
CallLog::failFrom (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody)
{
  return failFrom (serviceNamed (name), n, status, runBody);
}

void
CallLog::afterCall (uint64_t n, std::function<void ()> fn)
{
  schedule (std::nullopt, n, std::move (fn));
}

void
CallLog::afterNth (std::string_view name, uint64_t n, std::function<void ()> fn)
{
  // n counts from the creation of the log, not from this request. After three calls of the
  // service, the next one is n = 4, and an action for n = 3 never runs. An unknown name throws
  // here, not later.
  schedule (serviceNamed (name), n, std::move (fn));
}

std::vector<Fault>
CallLog::faultsOf (FaultKind kind) const
{
  std::vector<Fault> out;
  std::copy_if (faults_.begin (), faults_.end (), std::back_inserter (out), [&] (const Fault &f) { return f.kind == kind; });
  return out;
}

Fault &
CallLog::recordFault (FaultKind kind, std::string message)
{
  // seq_ ties the fault to the call begun last, which may already have finished. The returned
  // reference holds only until the next fault is recorded.
  return faults_.emplace_back (Fault{ kind, seq_, std::move (message), platform_.smmPhase ().name () });
}

std::string
CallLog::faultText () const
{
  std::string out;
  for (const Fault &f : faults_) {
    out += "#" + std::to_string (f.seq) + " " + std::string (faultKindName (f.kind)) + ": " + f.message + "\n";
  }
  return out;
}

std::optional<Service>
CallLog::serviceEnteredAt (uint64_t seq, uint64_t returnAddress) const
{
  const std::vector<CallRecord> &records = calls ();
  // Sequence numbers never fall along the log, so searching from the newest end can stop at the
  // first smaller one. A note can carry the same number as the call before it, hence the isNote
  // test.
  for (auto it = records.rbegin (); it != records.rend () && it->seq >= seq; ++it) {
    if (it->seq == seq && !it->isNote () && it->returnAddress == returnAddress) {
      return it->service;
    }
  }
  return std::nullopt;
}

}  // namespace sim
