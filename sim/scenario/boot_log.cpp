// The boot log: service calls, console output and the image's table entries, in order.
#include "sim/scenario/boot_log.h"

#include <algorithm>
#include <cstdio>

#include "sim/core/call_log.h"
#include "sim/core/names.h"
#include "sim/core/image.h"
#include "sim/core/text.h"
#include "sim/diagnostics/status_code.h"

namespace sim::scenario {

namespace {

bool
isStatusCodeReport (const CallRecord &c)
{
  return c.service == Service::SmmStatusCodeReportStatusCode || c.service == Service::StatusCodeReportStatusCode;
}

std::string
trim (std::string text)
{
  while (!text.empty () && (text.back () == '\n' || text.back () == '\r' || text.back () == ' ')) {
    text.pop_back ();
  }
  size_t start = text.find_first_not_of ("\n\r");
  return start == std::string::npos ? std::string () : text.substr (start);
}

}  // namespace

class BootLog::Impl {
 public:
  Impl (Platform &platform, RunReport &report, bool trace) : platform_ (platform), report_ (report), trace_ (trace) {}

  // Emits the events of every call up to and including `seq`: console output in order, the service
  // calls when tracing, and (during start-up) each table entry once the calls after it begin.
  void advance (uint64_t seq, const std::string &indent, bool startup)
  {
    const std::vector<CallRecord> &calls = platform_.log ().calls ();
    const std::vector<StatusCodeRecord> &records = statusCodeListener (platform_).records ();
    // next_ counts every record ever made: the log drops its oldest ones on a long run.
    uint64_t dropped = platform_.log ().dropped ();
    next_ = std::max (next_, dropped);
    // Nothing to tell (no trace, no table entry, no status code waiting for its console line): past
    // every record up to seq at once, not one by one through an SMI's thousands of calls.
    if (!trace_ && !startup && record_ >= records.size () && !calls.empty () && calls.back ().seq <= seq) {
      next_ = dropped + calls.size ();
      return;
    }
    for (; next_ - dropped < calls.size () && calls[next_ - dropped].seq <= seq; next_++) {
      const CallRecord &c = calls[next_ - dropped];
      if (c.isNote ()) {
        continue;
      }
      if (startup) {
        flushTable (c.seq - 1);
      }
      if (trace_) {
        std::vector<std::string> args;
        for (const CallArg &a : c.args) {
          args.push_back (a.text ());
        }
        std::string caller = platform_.image ().callerOf (c.returnAddress);
        Event e;
        e.kind = "call";
        e.add ("seq", c.seq).add ("name", std::string (c.name)).add ("args", args).add ("status", c.resultText ()).add ("injected", c.injected.has_value ());
        if (!caller.empty ()) {
          e.add ("caller", caller);
        }
        // What the call handed back that the image acts on (call_outputs.h), as the q35 log writes it.
        if (!c.outputs.empty ()) {
          e.add ("out", c.outputs.words ());
        }
        // The return address as an offset in the image: what another machine's log of the same
        // image gives (testbed/q35 --call-log).
        if (platform_.image ().contains (c.returnAddress)) {
          e.add ("offset", c.returnAddress - platform_.image ().base ());
        }
        e.line (indent + "  . " + c.text () + (caller.empty () ? "" : "  from " + caller));
        report_.events.push_back (std::move (e));
      }
      if (isStatusCodeReport (c) && !c.injected && record_ < records.size ()) {
        console (records[record_++], indent);
      }
    }
  }

  // Closes start-up: the table entries that ran after the last call.
  void endStartup () { flushTable (UINT64_MAX); }

 private:
  // Reports the table entries whose calls all lie at or before `seq`, and the module entry once the
  // constructors are done.
  void flushTable (uint64_t seq)
  {
    const std::vector<TableEntryCall> &runs = platform_.image ().tableCalls ();
    for (; table_ < runs.size () && (runs[table_].returned ? runs[table_].lastSeq <= seq : seq == UINT64_MAX); table_++) {
      const TableEntryCall &t = runs[table_];
      ConstructorReport c;
      c.name = t.name;
      c.failed = !t.returned || EFI_ERROR (t.status);
      c.status = t.returned ? statusName (t.status) : "did not return";
      for (const CallRecord &r : platform_.log ().calls ()) {
        if (!r.isNote () && r.seq > t.firstSeq && (r.seq <= t.lastSeq || !t.returned)) {
          c.calls.push_back (r.seq);
        }
      }
      Event e;
      e.kind = t.destructor ? "destructor" : "constructor";
      e.add ("name", c.name).add ("status", c.status).add ("failed", c.failed).add ("calls", (uint64_t)c.calls.size ()).add ("index", (uint64_t)t.index);
      e.line (formatText ("  %s%-26s %s", t.destructor ? "destructor " : "", c.name.c_str (), c.status.c_str ()));
      report_.events.push_back (std::move (e));
      (t.destructor ? report_.destructors : report_.constructors).push_back (std::move (c));
      if (!t.destructor && t.index + 1 == platform_.image ().constructorCount () && t.returned) {
        Event entry;
        entry.kind = "entry_start";
        entry.add ("name", std::string ("HookModuleEntryPoint"));
        entry.line ("  HookModuleEntryPoint");
        report_.events.push_back (std::move (entry));
      }
    }
  }

  void console (const StatusCodeRecord &r, const std::string &indent)
  {
    Event e;
    e.kind = "console";
    e.add ("route", std::string (r.route == StatusCodeRoute::Smm ? "smm" : "runtime"));
    std::string text;
    if (r.message) {
      text = trim (r.message->text);
      e.add ("level", (uint64_t)r.message->errorLevel);
    } else if (r.assertion) {
      text = r.assertion->text;
      e.kind = "assertion";
      e.add ("file", r.assertion->file).add ("line", (uint64_t)r.assertion->line).add ("expression", r.assertion->expression);
      report_.assertions++;
    } else {
      char code[96];
      std::snprintf (code, sizeof code, "status code type 0x%08X value 0x%08X", r.type, r.value);
      e.kind = "status_code";
      e.add ("type", (uint64_t)r.type).add ("value", (uint64_t)r.value);
      if (trace_) {
        e.line (indent + "  . " + code);
      }
      report_.events.push_back (std::move (e));
      return;
    }
    e.add ("text", text);
    size_t start = 0;
    while (start <= text.size ()) {
      size_t end = text.find ('\n', start);
      std::string piece = text.substr (start, end == std::string::npos ? std::string::npos : end - start);
      if (!trim (piece).empty ()) {
        e.line (indent + "  | " + piece);
        report_.consoleLines.push_back (piece);
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    report_.events.push_back (std::move (e));
  }

  Platform &platform_;
  RunReport &report_;
  bool trace_;
  uint64_t next_ = 0;
  size_t record_ = 0;
  size_t table_ = 0;
};


BootLog::BootLog (Platform &platform, RunReport &report, bool trace) : impl_ (std::make_unique<Impl> (platform, report, trace)) {}
BootLog::~BootLog () = default;

void
BootLog::advance (uint64_t seq, const std::string &indent, bool startup)
{
  impl_->advance (seq, indent, startup);
}

void
BootLog::endStartup ()
{
  impl_->endStartup ();
}

}  // namespace sim::scenario
