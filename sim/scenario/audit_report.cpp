// The memory audit as report events (see audit_report.h).
#include "sim/scenario/audit_report.h"

#include <cstdio>

#include "sim/core/text.h"

namespace sim::scenario {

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
                   (unsigned long long)a.instructions, a.firstFunction.empty () ? format ("0x%llx", (unsigned long long)a.firstPc).c_str () : a.firstFunction.c_str ());
    e.line (text);
    report.events.push_back (std::move (e));
  }
  uint64_t smis = 0, outside = 0, bootOutside = 0, smiDouble = 0;
  for (const PhaseSummary &s : audit.phases ()) {
    if (s.smi) {
      smis++;
      outside += s.outsideRead + s.outsideWritten + s.callsOut;
    } else {
      bootOutside += s.outsideRead + s.outsideWritten;
    }
  }
  for (const DoubleFetch &d : audit.doubleFetches ()) {
    smiDouble += d.phase.rfind ("SMI", 0) == 0;
  }
  Event sum;
  sum.kind = "audit_summary";
  sum.add ("smis", smis).add ("smi_outside", outside).add ("startup_outside_bytes", bootOutside).add ("double_fetches", (uint64_t)audit.doubleFetches ().size ()).add ("smi_double_fetches", smiDouble);
  sum.line (format ("outside SMRAM outside any SMI: %llu bytes; outside bytes read twice in one phase: %zu cases, %llu of them in SMIs",
                    (unsigned long long)bootOutside, audit.doubleFetches ().size (), (unsigned long long)smiDouble));
  sum.line (format ("SMI accesses outside SMRAM: %llu in %llu SMIs", (unsigned long long)outside, (unsigned long long)smis));
  report.events.push_back (std::move (sum));
}

}  // namespace sim::scenario
