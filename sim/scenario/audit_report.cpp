// The memory audit as report events (see audit_report.h).
#include "sim/scenario/audit_report.h"

#include <cstdio>

#include "sim/core/text.h"

namespace sim::scenario {

namespace {

// A phase counts as an SMI when its name starts with "SMI". With a start position of 0, rfind can
// match only at the front, so "SMI 2" passes and "after SMI" does not.
bool
smiPhase (const std::string &phase)
{
  return phase.rfind ("SMI", 0) == 0;
}

}  // namespace

uint64_t
auditFindings (const MemoryAudit &audit)
{
  uint64_t findings = 0;
  for (const AuditEntry &a : audit.entries ()) {
    findings += smiPhase (a.phase) && !a.insideSmram;
  }
  for (const AuditCall &c : audit.calls ()) {
    findings += smiPhase (c.phase) && !c.smmService;
  }
  // Uninitialised SMRAM leaving it is a leak in any phase, start-up included.
  return findings + audit.poisonFindings ().size ();
}

// The access map after the story: per phase, each region with bytes read and written, image
// instructions and the first instruction that touched it; then double fetches and the SMI line.
void
addAuditEvents (RunReport &report, MemoryAudit &audit)
{
  Event head;
  head.kind = "audit_map";
  head.line ("access map (emulated engine): per phase, each region with bytes read and written, image instructions, first instruction");
  report.events.push_back (std::move (head));
  std::string phase;
  for (const AuditEntry &a : audit.entries ()) {
    Event e;
    e.kind = "audit";
    e.add ("phase", a.phase).add ("region", a.region).add ("inside_smram", a.insideSmram).add ("read", a.bytesRead).add ("written", a.bytesWritten).add ("instructions", a.instructions).add ("first_pc", a.firstPc).add ("first_function", a.firstFunction);
    if (a.phase != phase) {
      phase = a.phase;
      e.line ("  " + phase);
    }
    char text[240];
    std::snprintf (text, sizeof text, "    %-52s %-8s read %7llu written %7llu instructions %7llu  first %s", a.region.c_str (),
                   a.insideSmram ? "" : "OUTSIDE", (unsigned long long)a.bytesRead, (unsigned long long)a.bytesWritten,
                   (unsigned long long)a.instructions, a.firstFunction.empty () ? formatText ("0x%llx", (unsigned long long)a.firstPc).c_str () : a.firstFunction.c_str ());
    e.line (text);
    report.events.push_back (std::move (e));
  }
  // The findings, one event each: what an SMI touched outside SMRAM, and its callouts.
  for (const AuditEntry &a : audit.entries ()) {
    if (!smiPhase (a.phase) || a.insideSmram) {
      continue;
    }
    Event e;
    e.kind = "audit_smi_outside";
    e.add ("phase", a.phase).add ("region", a.region).add ("read", a.bytesRead).add ("written", a.bytesWritten).add ("first_pc", a.firstPc).add ("first_function", a.firstFunction);
    e.line (formatText ("SMI access outside SMRAM: %s read %llu and wrote %llu bytes of %s, first at %s", a.phase.c_str (), (unsigned long long)a.bytesRead,
                        (unsigned long long)a.bytesWritten, a.region.c_str (),
                        a.firstFunction.empty () ? formatText ("0x%llx", (unsigned long long)a.firstPc).c_str () : a.firstFunction.c_str ()));
    report.events.push_back (std::move (e));
  }
  uint64_t callouts = 0;
  for (const AuditCall &c : audit.calls ()) {
    if (!smiPhase (c.phase) || c.smmService) {
      continue;
    }
    callouts++;
    const std::string target = !c.service.empty () ? c.service : formatText ("unknown target 0x%llx", (unsigned long long)c.target);
    const std::string caller = !c.caller.empty () ? c.caller : formatText ("0x%llx", (unsigned long long)c.returnAddress);
    Event e;
    e.kind = "audit_callout";
    e.add ("phase", c.phase).add ("target", target).add ("caller", caller);
    e.line ("SMM callout: " + target + " entered during " + c.phase + " from " + caller);
    report.events.push_back (std::move (e));
  }
  for (const PoisonFinding &p : audit.poisonFindings ()) {
    Event e;
    e.kind = "audit_uninitialised";
    e.add ("phase", p.phase).add ("where", p.where).add ("bytes", p.bytes).add ("times", p.times).add ("address", p.address).add ("pc", p.pc).add ("function", p.function);
    e.line (p.text ());
    report.events.push_back (std::move (e));
  }
  uint64_t smis = 0, outside = 0, bootOutside = 0, smiDouble = 0;
  for (const PhaseSummary &s : audit.phases ()) {
    if (s.smi) {
      smis++;
      outside += s.outsideRead + s.outsideWritten;
    } else {
      bootOutside += s.outsideRead + s.outsideWritten;
    }
  }
  for (const DoubleFetch &d : audit.doubleFetches ()) {
    smiDouble += d.phase.rfind ("SMI", 0) == 0;
  }
  Event sum;
  sum.kind = "audit_summary";
  sum.add ("smis", smis).add ("smi_outside", outside).add ("smi_callouts", callouts).add ("startup_outside_bytes", bootOutside).add ("double_fetches", (uint64_t)audit.doubleFetches ().size ()).add ("smi_double_fetches", smiDouble);
  sum.line (formatText ("outside SMRAM outside any SMI: %llu bytes; outside bytes read twice in one phase: %zu cases, %llu of them in SMIs",
                        (unsigned long long)bootOutside, audit.doubleFetches ().size (), (unsigned long long)smiDouble));
  sum.add ("uninitialised_findings", (uint64_t)audit.poisonFindings ().size ());
  sum.line (formatText ("SMI accesses outside SMRAM: %llu in %llu %s, %llu %s", (unsigned long long)outside, (unsigned long long)smis,
                        smis == 1 ? "SMI" : "SMIs", (unsigned long long)callouts, callouts == 1 ? "callout" : "callouts"));
  sum.line (formatText ("uninitialised SMRAM left SMRAM: %zu %s", audit.poisonFindings ().size (), audit.poisonFindings ().size () == 1 ? "finding" : "findings"));
  report.events.push_back (std::move (sum));
}

std::vector<Event>
auditListEvents (const MemoryAudit &audit)
{
  std::vector<Event> out;
  Event head;
  head.kind = "audit_list";
  head.line ("outside SMRAM, each access by phase and region; then each double fetch:");
  out.push_back (std::move (head));
  for (const AuditEntry &a : audit.entries ()) {
    if (a.insideSmram) {
      continue;
    }
    std::string first = audit.describe (a.firstPc);
    Event e;
    e.kind = "audit_outside";
    e.add ("phase", a.phase).add ("region", a.region).add ("read", a.bytesRead).add ("written", a.bytesWritten).add ("first_pc", a.firstPc).add ("first", first);
    std::string span = a.bytesWritten != 0 ? formatText (", wrote %llX-%llX", (unsigned long long)a.lowestWrite, (unsigned long long)a.highestWrite - 1) : "";
    if (a.bytesWritten != 0) {
      e.add ("write_start", a.lowestWrite).add ("write_end", a.highestWrite);
    }
    e.line (formatText ("  %s: %s, read %llu, written %llu%s, first by %s", a.phase.c_str (), a.region.c_str (), (unsigned long long)a.bytesRead,
                        (unsigned long long)a.bytesWritten, span.c_str (), first.c_str ()));
    out.push_back (std::move (e));
  }
  for (const DoubleFetch &d : audit.doubleFetches ()) {
    std::string first = audit.describe (d.firstPc), second = audit.describe (d.secondPc);
    Event e;
    e.kind = "audit_double_fetch";
    e.add ("phase", d.phase).add ("region", d.region).add ("address", d.address).add ("bytes", (uint64_t)d.bytes).add ("first", first).add ("second", second);
    e.line (formatText ("  double fetch, %s: %llX (%u bytes, %s), read by %s, again by %s", d.phase.c_str (), (unsigned long long)d.address, d.bytes,
                        d.region.c_str (), first.c_str (), second.c_str ()));
    out.push_back (std::move (e));
  }
  return out;
}

}  // namespace sim::scenario
