// The two engines over every scenario in scenarios/: the real image run on the host CPU and in the
// emulator must give the same story, the same service calls with the same arguments and statuses, the
// same console lines and the same bytes in E0000h-FFFFFh. Addresses differ from run to run, so each
// is compared by the region it points into and its offset there. Faults are compared by kind: crash or
// not, the call and the SMM phase they came in, the fault address; how each engine words a crash is
// its own ("SIGSEGV" natively, the access the emulator refused), so fault texts are left out of the
// story and the faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/engine/emulated_image_engine.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/scenario/runner.h"
#include "sim/core/guard.h"
#include "sim/core/service_calls.h"

namespace {

using sim::scenario::RunOptions;

// "smram0+0x1f40", "image+0x2010", "SMM stack", "boot", "host" for an address; small values stay as
// they are. Stack addresses are not compared: natively, the host frames of a service that calls image
// code again (the constructor trampolines) lie on the SMM stack between the image's frames.
std::string
place (sim::Platform &p, uint64_t v)
{
  char text[64];
  if (v < 0x100000) {
    std::snprintf (text, sizeof text, "0x%llx", (unsigned long long)v);
    return text;
  }
  std::span<uint8_t> stack = p.memory ().smmStack ();
  if (v - (uint64_t)(uintptr_t)stack.data () < stack.size ()) {
    return "SMM stack";
  }
  if (p.image ().size () != 0 && p.image ().contains (v)) {
    std::snprintf (text, sizeof text, "image+0x%llx", (unsigned long long)(v - p.image ().base ()));
    return text;
  }
  const auto &map = p.memory ().smramMap ();
  for (size_t i = 0; i < map.size (); i++) {
    if (v - map[i].CpuStart < map[i].PhysicalSize) {
      std::snprintf (text, sizeof text, "smram%zu+0x%llx", i, (unsigned long long)(v - map[i].CpuStart));
      return text;
    }
  }
  return p.memory ().inBootPool ((const void *)(uintptr_t)v) ? "boot" : "host";
}

std::string
normalize (sim::Platform &p, const std::string &text)
{
  static const std::regex kNumber ("0x[0-9A-Fa-f]+");
  std::string out;
  auto last = text.cbegin ();
  for (std::sregex_iterator it (text.begin (), text.end (), kNumber), end; it != end; ++it) {
    out.append (last, text.cbegin () + it->position ());
    out += place (p, std::stoull (it->str ().substr (2), nullptr, 16));
    last = text.cbegin () + it->position () + it->length ();
  }
  out.append (last, text.cend ());
  return out;
}

struct RunFacts {
  bool loaded = false;
  bool passed = false;
  std::string entry;  // returned, did not return, or crashed with its fault address
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  std::vector<std::string> console;
  std::vector<uint8_t> legacy;
  std::vector<std::string> faults;
  uint64_t emulatedInstructions = 0;
  uint64_t nativeCalls = 0;
};

RunFacts
runWith (const std::string &path, RunOptions::Engine engine)
{
  RunOptions options;
  options.engine = engine;
  options.trace = true;
  sim::scenario::Runner runner (sim::scenario::load (path), options);
  sim::scenario::RunReport report = runner.run ();
  sim::Platform &p = *runner.platform ();
  auto *emulated = dynamic_cast<sim::EmulatedImageEngine *> (&p.guard ().engine ());
  RunFacts f;
  f.loaded = report.boot.loaded;
  f.passed = report.passed ();
  f.entry = report.boot.run.returned () ? "returned" : "did not return";
  if (report.boot.run.outcome == sim::RunResult::Outcome::Crashed) {
    f.entry = "crashed at fault address " + place (p, report.boot.run.faultAddress);
  }
  auto withoutFaultTexts = [&] (std::string line) {
    for (const sim::Fault &fault : p.log ().faults ()) {
      for (size_t at; !fault.message.empty () && (at = line.find (fault.message)) != std::string::npos;) {
        line.replace (at, fault.message.size (), std::string (sim::faultKindName (fault.kind)));
      }
    }
    return line;
  };
  for (const sim::scenario::Event &e : report.events) {
    for (const std::string &line : e.lines) {
      // The boot line names where the image landed, which differs between runs.
      f.lines.push_back (e.kind == "boot" ? e.kind : normalize (p, withoutFaultTexts (line)));
    }
  }
  for (const sim::CallRecord &r : p.log ().calls ()) {
    f.calls.push_back (normalize (p, r.text ()));
  }
  f.console = report.consoleLines;
  if (sim::LegacyWorld *world = sim::legacyWorld (p)) {
    const uint8_t *region = world->host (sim::kLegacyRegionStart);
    f.legacy.assign (region, region + sim::kLegacyRegionSize);
  }
  for (const sim::Fault &fault : p.log ().faults ()) {
    f.faults.push_back (std::string (sim::faultKindName (fault.kind)) + " at call #" + std::to_string (fault.seq) +
                        (fault.phase.empty () ? "" : " during " + fault.phase) +
                        (fault.kind == sim::FaultKind::ImageCrash ? ", fault address " + place (p, fault.faultAddress) : ""));
  }
  if (emulated != nullptr) {
    f.emulatedInstructions = emulated->engine ().instructions ();
    f.nativeCalls = emulated->engine ().nativeCalls ();
  }
  return f;
}

std::vector<std::string>
scenarioFiles ()
{
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator (std::string (TARVELO_SOURCE_DIR) + "/scenarios")) {
    if (entry.path ().extension () == ".toml") {
      files.push_back (entry.path ().filename ().string ());
    }
  }
  std::sort (files.begin (), files.end ());
  return files;
}

class EngineDifferential : public testing::TestWithParam<std::string> {};

TEST_P (EngineDifferential, BothEnginesTellTheSameStory)
{
  const std::string path = std::string (TARVELO_SOURCE_DIR) + "/scenarios/" + GetParam ();
  RunFacts native = runWith (path, RunOptions::Engine::Native);
  RunFacts emulated = runWith (path, RunOptions::Engine::Emulated);
  ASSERT_TRUE (native.loaded);
  ASSERT_TRUE (emulated.loaded);
  EXPECT_GT (emulated.nativeCalls, 0u) << "the image's service calls left the emulator";

  EXPECT_EQ (emulated.passed, native.passed);
  EXPECT_EQ (emulated.entry, native.entry);
  EXPECT_EQ (emulated.console, native.console);
  EXPECT_EQ (emulated.faults, native.faults);
  ASSERT_EQ (emulated.calls.size (), native.calls.size ());
  for (size_t i = 0; i < native.calls.size (); i++) {
    EXPECT_EQ (emulated.calls[i], native.calls[i]) << "call " << i;
  }
  ASSERT_EQ (emulated.lines.size (), native.lines.size ());
  for (size_t i = 0; i < native.lines.size (); i++) {
    EXPECT_EQ (emulated.lines[i], native.lines[i]) << "line " << i;
  }
  ASSERT_EQ (emulated.legacy.size (), native.legacy.size ());
  EXPECT_TRUE (emulated.legacy == native.legacy) << "E0000h-FFFFFh differ";
}

INSTANTIATE_TEST_SUITE_P (, EngineDifferential, testing::ValuesIn (scenarioFiles ()), [] (const auto &info) {
  std::string name = info.param.substr (0, info.param.size () - 5);
  std::replace (name.begin (), name.end (), '-', '_');
  return name;
});

}  // namespace
