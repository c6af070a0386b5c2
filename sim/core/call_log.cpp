// The call log: record creation, fault matching, scheduled actions, notes and platform faults.
#include "sim/core/call_log.h"

#include <algorithm>
#include <iterator>

#include "sim/core/names.h"
#include "sim/core/platform.h"

namespace sim {

namespace {

std::string
formatArg (const Arg &a)
{
  char text[64];
  switch (a.kind) {
    case Arg::Kind::Unsigned:
      std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)a.value);
      return text;
    case Arg::Kind::Pointer:
      if (a.value == 0) {
        return "NULL";
      }
      std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)a.value);
      return text;
    case Arg::Kind::Guid:
      return a.guid == nullptr ? "NULL" : guidName (*a.guid);
    case Arg::Kind::Text:
      return a.text == nullptr ? "NULL" : a.text;
    case Arg::Kind::Text16: {
      if (a.text16 == nullptr) {
        return "NULL";
      }
      std::string out = "L\"";
      for (size_t i = 0; a.text16[i] != 0 && i < 256; i++) {
        char16_t c = a.text16[i];
        out += (c >= 0x20 && c < 0x7F) ? (char)c : '?';
      }
      return out + "\"";
    }
  }
  return "?";
}

}  // namespace

std::string
CallRecord::text () const
{
  std::string out = "#" + std::to_string (seq) + " " + name;
  if (name == "#note") {
    return out + " " + (args.empty () ? std::string () : args[0]);
  }
  out += "(";
  for (size_t i = 0; i < args.size (); i++) {
    out += (i != 0 ? ", " : "") + args[i];
  }
  out += ")";
  if (!completed) {
    return out + " = <did not return>";
  }
  return out + " = " + statusName (status) + (injected ? " [injected]" : "");
}

// ---- the log ----

CallLog::Frame
CallLog::begin (std::string_view name)
{
  Frame frame{};
  frame.seq = ++seq_;
  auto it = perName_.find (name);
  if (it == perName_.end ()) {
    it = perName_.emplace (std::string (name), 0).first;
  }
  frame.nth = ++it->second;
  for (const Rule &rule : rules_) {
    bool hit;
    if (rule.name.empty ()) {
      hit = rule.from ? frame.seq >= rule.n : frame.seq == rule.n;
    } else {
      hit = rule.name == name && (rule.from ? frame.nth >= rule.n : frame.nth == rule.n);
    }
    if (hit) {
      frame.faulted = true;
      frame.runBody = rule.runBody;
      frame.faultStatus = rule.status;
      break;
    }
  }
  CallRecord record;
  record.seq = frame.seq;
  record.name = std::string (name);
  frame.index = records_.size ();
  records_.push_back (std::move (record));
  return frame;
}

void
CallLog::end (const Frame &frame, std::initializer_list<Arg> args, uint64_t result)
{
  CallRecord &record = records_[frame.index];
  for (const Arg &a : args) {
    record.args.push_back (formatArg (a));
  }
  record.status = result;
  record.injected = frame.faulted;
  record.completed = true;
}

std::vector<std::function<void ()>>
CallLog::takeDue (const Frame &frame, std::string_view name)
{
  std::vector<std::function<void ()>> due;
  for (Scheduled &s : scheduled_) {
    if (!s.done && (s.name.empty () ? frame.seq == s.n : (s.name == name && frame.nth == s.n))) {
      s.done = true;
      due.push_back (s.fn);
    }
  }
  return due;
}

void
CallLog::note (std::string text)
{
  CallRecord r;
  r.seq = seq_;
  r.name = "#note";
  r.args.push_back (std::move (text));
  r.completed = true;
  records_.push_back (std::move (r));
}

void
CallLog::addRule (std::string name, uint64_t n, bool from, EFI_STATUS status, bool runBody)
{
  rules_.push_back ({ std::move (name), n, from, status, runBody });
}

void
CallLog::schedule (std::string name, uint64_t n, std::function<void ()> fn)
{
  scheduled_.push_back ({ std::move (name), n, std::move (fn), false });
}

// ---- the platform's view of it ----

std::vector<const CallRecord *>
Platform::callsNamed (std::string_view name) const
{
  std::vector<const CallRecord *> out;
  for (const CallRecord &r : log_.records ()) {
    if (r.name == name) {
      out.push_back (&r);
    }
  }
  return out;
}

std::vector<std::string>
Platform::callNames () const
{
  std::vector<std::string> out;
  for (const CallRecord &r : log_.records ()) {
    if (r.name != "#note") {
      out.push_back (r.name);
    }
  }
  return out;
}

size_t
Platform::countCalls (std::string_view name) const
{
  return (size_t)std::count_if (log_.records ().begin (), log_.records ().end (), [&] (const CallRecord &r) { return r.name == name; });
}

void
Platform::note (std::string text)
{
  log_.note (std::move (text));
}

std::string
Platform::logText () const
{
  std::string out;
  for (const CallRecord &r : log_.records ()) {
    out += r.text () + "\n";
  }
  return out;
}

void
Platform::failCall (uint64_t k, EFI_STATUS status, bool runBody)
{
  log_.addRule ("", k, false, status, runBody);
}

void
Platform::failNth (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody)
{
  log_.addRule (std::string (name), n, false, status, runBody);
}

void
Platform::failFrom (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody)
{
  log_.addRule (std::string (name), n, true, status, runBody);
}

void
Platform::afterCall (uint64_t n, std::function<void ()> fn)
{
  log_.schedule ("", n, std::move (fn));
}

void
Platform::afterNth (std::string_view name, uint64_t n, std::function<void ()> fn)
{
  log_.schedule (std::string (name), n, std::move (fn));
}

std::vector<Fault>
Platform::faultsOf (FaultKind kind) const
{
  std::vector<Fault> out;
  std::copy_if (faults_.begin (), faults_.end (), std::back_inserter (out), [&] (const Fault &f) { return f.kind == kind; });
  return out;
}

void
Platform::recordFault (FaultKind kind, std::string message)
{
  faults_.push_back ({ kind, log_.seq (), std::move (message) });
}

std::string
Platform::faultText () const
{
  std::string out;
  for (const Fault &f : faults_) {
    out += "#" + std::to_string (f.seq) + " " + std::string (faultKindName (f.kind)) + ": " + f.message + "\n";
  }
  return out;
}

}  // namespace sim
