// A scenario run's report as a failure message: what a test prints beside its verdict.
#pragma once

#include <algorithm>
#include <string>

#include "sim/scenario/runner.h"

namespace simtest {

// Every expectation that did not hold, every platform fault and every warning, one a line.
inline std::string
reportFailures (const sim::scenario::RunReport &report)
{
  std::string out;
  for (const sim::scenario::ExpectationResult &e : report.expectations) {
    if (!e.held) {
      out += e.what + ": expected " + e.expected + ", got " + e.actual + "\n";
    }
  }
  for (const std::string &f : report.platformFaults) {
    out += f + "\n";
  }
  for (const std::string &w : report.warnings) {
    out += "warning: " + w + "\n";
  }
  return out;
}

// The report's first event of `kind` (null when there is none).
inline const sim::scenario::Event *
reportEvent (const sim::scenario::RunReport &report, const char *kind)
{
  auto it = std::find_if (report.events.begin (), report.events.end (), [kind] (const sim::scenario::Event &e) { return e.kind == kind; });
  return it == report.events.end () ? nullptr : &*it;
}

}  // namespace simtest
