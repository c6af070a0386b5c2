// Bench driver: boots the real image on the default simulated platform and measures one thing, with
// callgrind collection switched on only around it (run under valgrind --tool=callgrind
// --collect-atstart=no; outside valgrind the toggles do nothing). Writes a JSON report that
// bench/report.py combines with the callgrind dump: the image's address range, the service calls made
// while collecting, and the results.
//
//   sim_bench [--emulated] boot [--no-debug-message-config] --json FILE
//   sim_bench [--emulated] smi --cpus N --match first|last --count K --json FILE
//
// With --emulated the image runs in the emulated engine, which counts its instructions exactly over
// the same span ("emulatedInstructions"), to set beside callgrind's count of the native run.
#include <valgrind/callgrind.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "firmware/hook/Int15Hook.h"
#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/engine/emulated_image_engine.h"
#include "sim/scenario/runner.h"
#include "sim/core/guard.h"
#include "sim/core/names.h"

namespace {

constexpr uint64_t kSwSmiValue = HOOK_SW_SMI_VALUE;
constexpr uint64_t kSwSmiPort = 0xB2;

struct Counts {
  uint64_t calls = 0;
  uint64_t statusCodes = 0;
  uint64_t allocations = 0;
  uint64_t readSaveState = 0;
  std::map<std::string, uint64_t> services;
};

// Counts the service calls since the log was last cleared, by the log's exact counts: a long run
// keeps only the newest records.
Counts
countCalls (const sim::Platform &platform)
{
  Counts c;
  for (const sim::ServiceInfo &info : sim::allServices ()) {
    uint64_t n = platform.log ().countCalls (info.id);
    if (n == 0) {
      continue;
    }
    c.calls += n;
    c.services[info.name] = n;
    if (info.id == sim::Service::SmmStatusCodeReportStatusCode || info.id == sim::Service::StatusCodeReportStatusCode) {
      c.statusCodes += n;
    }
    if (info.id == sim::Service::SmstSmmAllocatePool || info.id == sim::Service::BsAllocatePool) {
      c.allocations += n;
    }
    if (info.id == sim::Service::SmmCpuReadSaveState) {
      c.readSaveState += n;
    }
  }
  return c;
}

std::string
quoted (const std::string &s)
{
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
    }
    out += ch;
  }
  return out + "\"";
}

void
writeReport (const std::string &path, const sim::Platform &platform, const Counts &c,
             const std::map<std::string, std::string> &extra)
{
  std::ofstream out (path);
  out << "{\"imageBase\": " << platform.image ().base () << ", \"imageSize\": " << platform.image ().size ()
      << ", \"calls\": " << c.calls << ", \"statusCodes\": " << c.statusCodes
      << ", \"allocations\": " << c.allocations << ", \"readSaveState\": " << c.readSaveState;
  for (const auto &[key, value] : extra) {
    out << ", " << quoted (key) << ": " << value;
  }
  out << ", \"services\": {";
  const char *sep = "";
  for (const auto &[name, n] : c.services) {
    out << sep << quoted (name) << ": " << n;
    sep = ", ";
  }
  out << "}}\n";
}

int
fail (const std::string &why)
{
  std::fprintf (stderr, "sim_bench: %s\n", why.c_str ());
  return 1;
}

}  // namespace

int
main (int argc, char **argv)
{
  CLI::App app ("Measures the driver image in the simulator for bench/report.py");
  app.require_subcommand (1);
  std::string json;
  bool noDebugConfig = false;
  uint64_t cpus = 1, count = 16;
  std::string match = "first";
  bool emulated = false;
  app.add_flag ("--emulated", emulated, "run the image in the emulated engine and count its instructions exactly");

  CLI::App *boot = app.add_subcommand ("boot", "the default boot, entry call to return");
  boot->add_flag ("--no-debug-message-config", noDebugConfig, "boot without the DebugMessageConfig variable");
  boot->add_option ("--json", json, "report file")->required ();
  CLI::App *smi = app.add_subcommand ("smi", "software SMIs 0xC1 after the default boot");
  smi->add_option ("--cpus", cpus, "number of CPUs")->check (CLI::Range (1, 4096));
  smi->add_option ("--match", match, "the CPU whose save state matches")->check (CLI::IsMember ({ "first", "last" }));
  smi->add_option ("--count", count, "SMIs to raise")->check (CLI::Range (1, 1 << 20));
  smi->add_option ("--json", json, "report file")->required ();
  CLI11_PARSE (app, argc, argv);

  // The default platform, with nothing run after the boot (its legacy client steps would raise SMIs).
  sim::scenario::Scenario scenario = sim::scenario::defaultScenario ();
  scenario.steps.clear ();
  if (noDebugConfig) {
    std::erase_if (scenario.variables, [] (const auto &v) { return v.name == "DebugMessageConfig"; });
  }
  uint64_t matchingCpu = 0;
  if (*smi) {
    matchingCpu = match == "first" ? 0 : cpus - 1;
    scenario.cpus.assign (cpus, {});
    scenario.numberOfCpus.reset ();
    scenario.cpus[matchingCpu].registers[EFI_SMM_SAVE_STATE_REGISTER_RAX] = kSwSmiValue;
    scenario.cpus[matchingCpu].registers[EFI_SMM_SAVE_STATE_REGISTER_RBX] = kSwSmiPort;
  }

  // Boot collection runs from just before the entry call until the run returns; only the image's
  // own address range is counted, so the simulator's work in between does not matter.
  bool collecting = false;
  sim::scenario::RunOptions runOptions;
  runOptions.engine = emulated ? sim::scenario::RunOptions::Engine::Emulated : sim::scenario::RunOptions::Engine::Native;
  sim::EmulatedEngine *engine = nullptr;
  uint64_t counted = 0;
  runOptions.beforeBoot = [&] (sim::Platform &p) {
    p.log ().clear ();
    if (emulated) {
      engine = &dynamic_cast<sim::EmulatedImageEngine &> (p.guard ().engine ()).engine ();
      engine->setCounting (true);
      counted = engine->instructions ();
    }
    if (*boot) {
      CALLGRIND_TOGGLE_COLLECT;
      collecting = true;
    }
  };
  sim::scenario::Runner runner (scenario, runOptions);
  sim::scenario::RunReport report = runner.run ();
  if (collecting) {
    CALLGRIND_TOGGLE_COLLECT;
  }
  sim::Platform *platformPtr = runner.platform ();
  if (platformPtr == nullptr || !report.booted) {
    return fail ("boot failed: " + (report.boot.loaded ? report.boot.run.message : report.boot.loadError));
  }
  sim::Platform &platform = *platformPtr;

  auto emulatedCount = [&] { return std::to_string (engine != nullptr ? engine->instructions () - counted : 0); };
  if (*boot) {
    writeReport (json, platform, countCalls (platform),
                 { { "entryStatus", quoted (sim::statusName (report.boot.status)) },
                   { "consoleLines", std::to_string (report.consoleLines.size ()) },
                   { "emulatedInstructions", emulatedCount () } });
    return 0;
  }

  if (report.boot.status != EFI_SUCCESS) {
    return fail ("entry returned " + sim::statusName (report.boot.status));
  }
  if (platform.smmCpus ().activeSwHandlers (kSwSmiValue).size () != 1) {
    return fail ("no single handler registered for software SMI 0xC1");
  }
  platform.log ().clear ();
  EFI_STATUS status = EFI_SUCCESS;
  counted = engine != nullptr ? engine->instructions () : 0;
  CALLGRIND_TOGGLE_COLLECT;
  for (uint64_t i = 0; i < count; i++) {
    sim::SmiResult r = platform.smmCpus ().raiseSoftwareSmi (kSwSmiValue, matchingCpu, kSwSmiPort);
    if (r.calls.size () != 1 || !r.calls[0].run.returned ()) {
      status = EFI_ABORTED;
      break;
    }
    status |= r.calls[0].status;
  }
  CALLGRIND_TOGGLE_COLLECT;
  if (status != EFI_SUCCESS) {
    return fail ("the handler did not return EFI_SUCCESS on every SMI: " + sim::statusName (status));
  }
  writeReport (json, platform, countCalls (platform),
               { { "count", std::to_string (count) },
                 { "cpus", std::to_string (cpus) },
                 { "matchedCpu", std::to_string (matchingCpu) },
                 { "handlerStatus", quoted (sim::statusName (status)) },
                 { "emulatedInstructions", emulatedCount () } });
  return 0;
}
