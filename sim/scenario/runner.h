// Runs a scenario: composes the platform it describes, boots the driver out of the firmware volume,
// performs the steps (legacy INT 15h calls, SMIs, late protocol installs), checks the expectations and
// records everything as an event stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/engine/memory_audit.h"
#include "sim/scenario/events.h"
#include "sim/scenario/scenario.h"

namespace sim::scenario {

class BootLog;

struct RunOptions {
  std::string volumePath;  // empty: the volume built with this tree (TARVELO_IMAGE_DIR/Tarvelo.fv)
  std::string imagePath;   // non-empty: boot this PE32+ file directly instead of the volume
  std::string mapPath;     // the image's linker map; empty: the .map beside the image or the volume, if any
  // The volume's or the image's bytes when already read (imageMismatch reads them); empty: the boot
  // reads the file. A pipe can be read once only.
  std::vector<uint8_t> bytes;
  bool trace = false;      // add the service call log to the events (with each call's caller when the map is known)
  enum class Engine { Native,
                      Emulated };
  Engine engine = Engine::Native;  // how image code runs: on the host CPU, or in Unicorn over the same memory
  bool audit = false;              // emulated engine with the memory audit; its access map ends the events
  // Called after compose and before boot (fault injection over the default boot, extra components).
  std::function<void (Platform &)> beforeBoot;
  // Called once start-up is over (the entry returned, after-boot protocols installed), before the steps.
  std::function<void (Platform &)> afterStartup;
  // When set, takes the events made so far once start-up is judged and after each step (the report
  // keeps only the last ones, made by the final judgement): a run of many SMIs is told as it goes,
  // in memory that does not grow with it.
  std::function<void (std::vector<Event> &events)> streamEvents;
};

struct ExpectationResult {
  std::string what;  // "entry status", "step 2 (line 40): AX"
  std::string expected;
  std::string actual;
  bool held = false;
};

// One entry of the image's constructor or destructor table as it ran (recorded by the platform's
// trampolines; none without the image's map).
struct ConstructorReport {
  std::string name;
  std::string status;  // the status it returned ("did not return" after a crash or a hang)
  bool failed = false;
  std::vector<uint64_t> calls;  // sequence numbers of the service calls it made
};

struct RunReport {
  std::vector<Event> events;
  BootResult boot;
  bool booted = false;  // the image was loaded and its entry returned
  std::vector<ConstructorReport> constructors;
  std::vector<ConstructorReport> destructors;
  std::vector<std::string> consoleLines;
  size_t assertions = 0;
  std::vector<ExpectationResult> expectations;
  std::vector<std::string> platformFaults;
  std::vector<std::string> unfiredFaults;  // "file:line: fault[0] never fired ...": a rule that named no call of the run
  std::vector<std::string> warnings;       // what the platform handed the driver that is malformed but used as it stands
  bool entryAsExpected = false;
  uint64_t auditFindings = 0;   // with the audit: SMI accesses outside SMRAM and callouts (audit_report.h)
  bool nothingChecked = false;  // the scenario states no expectation and no fault rule: a run of it proves nothing
  bool passed () const;         // entry as expected, every expectation held, no platform fault, every fault rule fired, no audit finding
  int exitCode () const { return !boot.loaded ? 2 : passed () ? 0
                                                              : 1; }  // 2: the driver could not be loaded
};

// Why the settings do not belong to the image the options boot (the driver inside the volume, or
// the PE32+ file): the SHA-256 the settings record differs from the image's. Empty when they
// belong, or when the settings record no image. The bytes it reads are kept in options.bytes for the boot.
std::string imageMismatch (const settings::BuildSettings &settings, RunOptions &options);

class Runner {
 public:
  Runner (Scenario scenario, RunOptions options = {});
  ~Runner ();
  // One run per Runner. The platform stays alive afterwards for inspection.
  RunReport run ();
  Platform *platform () { return platform_.get (); }
  MemoryAudit *audit () { return audit_.get (); }  // with RunOptions::audit
  const Scenario &scenario () const { return scenario_; }

 private:
  // The run's phases, in order: describe, boot, start-up, each step, judge.
  Event describe () const;
  std::unique_ptr<BootLog> boot (RunReport &report);
  void startup (RunReport &report, BootLog &log);
  void judgeStartup (RunReport &report);
  void install (RunReport &report, BootLog &log, ProtocolId id, const std::string &label, uint32_t line, std::optional<uint64_t> expectCalls);
  void smiStep (RunReport &report, BootLog &log, const Step &step, const std::string &where);
  void int15Step (RunReport &report, BootLog &log, const Step &step, const std::string &where, size_t int15Count);
  void judge (RunReport &report);

  Scenario scenario_;
  RunOptions options_;
  std::vector<size_t> rules_;  // the fault plan's index of each scenario fault
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<MemoryAudit> audit_;  // declared after the platform: destroyed before it
};

}  // namespace sim::scenario
