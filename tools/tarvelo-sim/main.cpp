// tarvelo-sim: boots the driver on a described platform and shows what it does.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "format/host/strings.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/scenario/audit_report.h"
#include "sim/scenario/html_report.h"
#include "sim/scenario/runner.h"
#include "tools/common/command_line.h"

namespace {

// An input the run cannot use, as events: an "error" event and the "result" event every run ends
// with, whose exit is the process's.
std::vector<sim::scenario::Event>
refusalEvents (const std::string &stage, const std::string &message, const settings::FileError *where = nullptr)
{
  sim::scenario::Event error;
  error.kind = "error";
  error.add ("stage", stage).add ("message", message);
  if (where != nullptr) {
    error.add ("file", where->file ()).add ("line", (uint64_t)where->line ()).add ("key", where->key ()).add ("problem", where->problem ());
  }
  sim::scenario::Event result;
  result.kind = "result";
  result.add ("passed", false).add ("exit", (uint64_t)tools::kExitUsage);
  return { error, result };
}

// The message on stderr, and the events too under --json.
int
refuse (bool json, const std::string &stage, const std::string &message, const settings::FileError *where = nullptr)
{
  std::fprintf (stderr, "tarvelo-sim: %s\n", message.c_str ());
  if (json) {
    sim::scenario::writeJson (stdout, refusalEvents (stage, message, where));
  }
  return tools::kExitUsage;
}

}  // namespace

int
main (int argc, char **argv)
{
  CLI::App app{
    "Boot the Tarvelo driver out of its firmware volume on the platform a scenario file describes,\n"
    "run the scenario's legacy INT 15h calls and SMIs, and check its expectations."
  };
  tools::describeTool (app, "tarvelo-sim",
                       "  0  the entry gave the expected status and every expectation held\n"
                       "  1  not so (with --audit also: an SMI touched memory outside SMRAM or made a callout)\n"
                       "  2  the command line, the scenario, the settings, the volume or the Compatibility16 BIOS\n"
                       "     could not be used, or an output file (--report, --legacy-dump) could not be written,\n"
                       "     with an error event under --json");
  std::string scenarioPath = "scenarios/default.toml";
  std::string volume;
  std::string image;
  std::string map;
  std::string csm16;
  bool json = false;
  bool trace = false;
  bool services = false;
  std::string engine = "native";
  bool audit = false;
  app.add_option ("scenario", scenarioPath, "scenario file (TOML)")->capture_default_str ();
  CLI::Option *fvOption = app.add_option ("--fv", volume, "firmware volume holding the driver and the hook image (default: the one this build wrote)");
  // One image boots: a volume and a bare image named together would leave one of them unused.
  app.add_option ("--efi", image, "boot this PE32+ image alone, from no volume (so the driver finds no hook image to install)")->excludes (fvOption);
  app.add_option ("--map", map, "the image's linker map (default: the .map beside the volume or the image)");
  std::string settingsPath;
  app.add_option ("--settings", settingsPath, "the image's build settings (TOML; default: settings.toml beside the volume or image)")
      ->check (CLI::ExistingFile);
  app.add_option ("--csm16", csm16, "boot with this Compatibility16 BIOS binary (a platform's CSM16) instead of ours");
  app.add_flag ("--json", json, "print the events as JSON lines, one object per event");
  app.add_flag ("--trace", trace, "add the service call log to the events");
  app.add_flag ("--services", services,
                "print the services the simulator logs (the names fault rules use) and exit; with --json, the service "
                "table both platforms read, one object a service");
  app.add_option ("--engine", engine, "how the image's code runs: native (on this CPU) or emulated (in Unicorn, over the same memory)")
      ->check (CLI::IsMember ({ "native", "emulated" }))
      ->capture_default_str ();
  app.add_flag ("--audit", audit,
                "run emulated and print, after the story, every access of the image by phase and region; "
                "an SMI access outside SMRAM or an SMM callout fails the run (exit 1)");
  std::string legacyDump;
  app.add_option ("--legacy-dump", legacyDump, "write the legacy region E0000h-FFFFFh as the boot left it (128 KiB) into this file");
  bool list = false;
  app.add_flag ("--list", list, "with --audit: list every access outside SMRAM and every double fetch with phase, address and caller")
      ->needs ("--audit");
  std::string reportPath;
  app.add_option ("--report", reportPath,
                  "also write the run as one self-contained HTML page: memory map, timeline, SMIs (with --audit, the accesses)");
  // A usage error is an event too when the command line asks for JSON.
  bool jsonAsked = std::any_of (argv + 1, argv + argc, [] (const char *a) { return std::string_view (a) == "--json"; });
  if (std::optional<int> done = tools::parseCommandLine (app, argc, argv, [&] (const std::string &m) {
        if (jsonAsked) {
          sim::scenario::writeJson (stdout, refusalEvents ("usage", m));
        }
      })) {
    return *done;
  }
  if (services) {
    std::fputs ((json ? sim::serviceTableJson () : sim::serviceTableMarkdown ()).c_str (), stdout);
    return 0;
  }

  sim::scenario::Scenario scenario;
  settings::BuildSettings settings;
  std::string defaultsNote;  // said when an image came without its settings
  try {
    // The scenario follows the settings the booted image was built with.
    if (!settingsPath.empty ()) {
      settings.readFile (settingsPath);
    } else if (!image.empty () || !volume.empty ()) {
      settings = settings::settingsBeside (!image.empty () ? image : volume);
    } else {
      settings = sim::scenario::buildTreeSettings ();
    }
    if (settingsPath.empty () && (!image.empty () || !volume.empty ()) && settings.source ().empty ()) {
      // The settings of another build may not fit the image: a port other than the default's fails the run.
      defaultsNote = format::formatText (
          "no settings.toml beside %s: the scenario follows the default settings (SMI command port %02Xh); "
          "name the image's settings with --settings",
          (!image.empty () ? image : volume).c_str (), settings.swSmiCommandPort ());
    }
    scenario = sim::scenario::load (scenarioPath, settings);
  } catch (const sim::scenario::ScenarioError &error) {
    return refuse (json, "scenario", error.what (), &error);
  } catch (const settings::SettingsError &error) {
    return refuse (json, "settings", error.what (), &error);
  }

  if (!csm16.empty ()) {
    scenario.csm16 = csm16;
  }

  sim::scenario::RunOptions options;
  options.volumePath = volume;
  options.imagePath = image;
  options.mapPath = map;
  options.trace = trace;
  options.audit = audit;
  options.engine = engine == "emulated" ? sim::scenario::RunOptions::Engine::Emulated : sim::scenario::RunOptions::Engine::Native;
  if (std::string mismatch = sim::scenario::imageMismatch (settings, options); !mismatch.empty ()) {
    return refuse (json, "settings", mismatch);
  }
  // Written once the boot has run (unset before: a boot that failed is told by the run itself).
  std::optional<bool> dumped;
  if (!legacyDump.empty ()) {
    options.afterStartup = [&] (sim::Platform &platform) {
      dumped = false;
      const sim::LegacyWorld *world = sim::legacyWorld (platform);
      if (world == nullptr) {
        return;
      }
      std::vector<uint8_t> region = world->read (0xE0000, 0x20000);
      std::ofstream out (legacyDump, std::ios::binary);
      dumped = (bool)out.write ((const char *)region.data (), (std::streamsize)region.size ()).flush ();
    };
  }
  sim::scenario::HtmlReport html;
  if (!reportPath.empty ()) {
    html.attach (options);
  }
  // The note on the default settings goes after the scenario, the run's first event.
  bool noted = defaultsNote.empty ();
  auto addNote = [&] (std::vector<sim::scenario::Event> &events) {
    if (noted || events.empty ()) {
      return;
    }
    sim::scenario::Event note;
    note.kind = "note";
    note.add ("settings", std::string ("defaults")).add ("message", defaultsNote);
    note.line ("note: " + defaultsNote);
    events.insert (events.begin () + 1, std::move (note));
    noted = true;
  };
  // Printed as the run makes them, so that a long run holds only the events of its last step; not
  // with a report or a dump, whose failure is said instead of the run's events.
  if (reportPath.empty () && legacyDump.empty ()) {
    options.streamEvents = [&] (std::vector<sim::scenario::Event> &events) {
      addNote (events);
      json ? sim::scenario::writeJson (stdout, events) : sim::scenario::writeHuman (stdout, events);
    };
  }
  sim::scenario::Runner runner (scenario, options);
  sim::scenario::RunReport report;
  try {
    report = runner.run ();
  } catch (const std::exception &error) {
    return refuse (json, "platform", scenarioPath + ": the platform could not be built: " + error.what ());
  }
  if (!reportPath.empty ()) {
    std::ofstream page (reportPath, std::ios::binary);
    if (!(page << html.render (report, runner)).flush ()) {
      return refuse (json, "output", "cannot write the report " + reportPath);
    }
  }
  // An image that did not load is an input that cannot be used, said as the others are.
  if (!report.boot.loaded) {
    return refuse (json, "boot", report.boot.loadError);
  }
  if (dumped == false) {
    return refuse (json, "output", "the legacy region could not be written to " + legacyDump + " (no legacy world, or the file)");
  }
  addNote (report.events);
  if (list && runner.audit () != nullptr) {
    // Before the result, which ends every run.
    std::vector<sim::scenario::Event> listed = sim::scenario::auditListEvents (*runner.audit ());
    report.events.insert (report.events.end () - 1, listed.begin (), listed.end ());
  }
  if (json) {
    sim::scenario::writeJson (stdout, report.events);
  } else {
    sim::scenario::writeHuman (stdout, report.events);
  }
  return report.exitCode ();
}
