// The scenario runner: composes the platform, boots, performs the steps, checks the expectations.
#include "sim/scenario/runner.h"
#include "sim/scenario/compose.h"
#include "sim/core/call_log.h"
#include "sim/core/names.h"
#include "sim/engine/emulated_image_engine.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "format/pe.h"
#include "firmware/hook/Int15Hook.h"
#include "format/volume.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/text.h"
#include "sim/diagnostics/debug_format.h"
#include "sim/diagnostics/status_code.h"
#include "sim/legacy/firmware_volume.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/scenario/audit_report.h"
#include "sim/scenario/boot_log.h"
#include "sim/scenario/legacy_adapter.h"

namespace sim::scenario {

// The verdict is a chain of vetoes: one failed gate sinks the run even when the expectations held.
// The nothingChecked flag is needed because startup() adds an entry status expectation to each
// run, so a scenario that asks for nothing would otherwise pass on that comparison alone.
bool
RunReport::passed () const
{
  if (!booted || !entryAsExpected || !platformFaults.empty () || !unfiredFaults.empty () || auditFindings != 0 || nothingChecked) {
    return false;
  }
  return std::all_of (expectations.begin (), expectations.end (), [] (const ExpectationResult &e) { return e.held; });
}

namespace {

constexpr uint32_t kHookBlockEnd = 0xF0000;  // the E0000h block the driver asks for ends here

// "1 platform fault", "13 platform faults": the result line reads as a sentence.
std::string
counted (size_t n, const char *one, const char *many)
{
  return std::to_string (n) + " " + (n == 1 ? one : many);
}

// Prints the registers in the fixed order of registerNames16(), not the map's order, so that the
// before and after lines of a call align. A register missing from the map prints as 0000, the same
// as one that holds zero. With ax = 5Fh the entry reads "AX=005F".
std::string
registersText (const std::map<std::string, uint16_t> &regs)
{
  std::string out;
  for (std::string_view view : registerNames16 ()) {
    std::string name (view);
    auto it = regs.find (name);
    char text[16];
    std::snprintf (text, sizeof text, "%s%c%c=%04X", out.empty () ? "" : " ", std::toupper (name[0]), std::toupper (name[1]),
                   it == regs.end () ? 0u : (unsigned)it->second);
    out += text;
  }
  return out;
}

// Yields the bytes in two forms: addressed rows of 16 appended to lines for reading, and one
// unaddressed string as the return value for the event's field. Twenty bytes at E8000h give a row
// E8000 with 16 bytes and a row E8010 with 4. Empty input adds no row and returns an empty string.
std::string
hexdump (uint32_t address, const std::vector<uint8_t> &bytes, std::vector<std::string> &lines)
{
  std::string all;
  for (size_t row = 0; row < bytes.size (); row += 16) {
    char text[80];
    int n = std::snprintf (text, sizeof text, "    %05X ", (unsigned)(address + row));
    std::string line (text, (size_t)n);
    for (size_t i = row; i < row + 16 && i < bytes.size (); i++) {
      std::snprintf (text, sizeof text, " %02X", bytes[i]);
      line += text;
      // The format writes a space before the two digits; text + 1 skips it, so the returned string
      // has separators between bytes but none at its start.
      all += (all.empty () ? "" : " ") + std::string (text + 1);
    }
    lines.push_back (line);
  }
  return all;
}

// The CPU the handler matched: the last save state it read before returning success.
int64_t
matchedCpu (const Platform &platform, uint64_t fromSeq, uint64_t toSeq, const SmiResult &smi)
{
  bool success = std::any_of (smi.calls.begin (), smi.calls.end (), [] (const SmiHandlerCall &c) { return c.run.returned () && c.status == EFI_SUCCESS; });
  if (!success) {
    return -1;
  }
  // From the newest record back: the SMI's calls are the last ones.
  const std::vector<CallRecord> &calls = platform.log ().calls ();
  for (auto c = calls.rbegin (); c != calls.rend () && c->seq > fromSeq; ++c) {
    if (c->seq <= toSeq && c->service == Service::SmmCpuReadSaveState && c->args.size () >= 3 && c->status == EFI_SUCCESS) {
      return (int64_t)c->args[2].value;
    }
  }
  return -1;
}

// Gives one entry per handler called, in call order: its status name, or the run's message when it
// did not return and so has no status to show.
std::string
handlerResult (const SmiResult &smi)
{
  if (smi.calls.empty ()) {
    return "no handler registered";
  }
  std::string out;
  for (const SmiHandlerCall &c : smi.calls) {
    out += (out.empty () ? "" : ", ") + (c.run.returned () ? statusName (c.status) : c.run.message);
  }
  return out;
}

// What an SMI came to, as its event line ends: "handler matched CPU 0, EFI_SUCCESS".
std::string
smiOutcome (const SmiResult &smi, int64_t cpu)
{
  std::string match = cpu >= 0 ? "handler matched CPU " + std::to_string (cpu) + ", " : smi.calls.empty () ? ""
                                                                                                         : "no CPU matched, ";
  return match + handlerResult (smi);
}

// Both sides are compared as text, so a caller must format the expected and the actual value the
// same way, with equal case and digit count. This also lets an actual value be a phrase such as
// "not run", which matches no number and so fails the expectation.
void
expect (RunReport &report, std::string what, std::string expected, std::string actual)
{
  // Must be computed before the next statement, which moves both strings away.
  bool held = expected == actual;
  report.expectations.push_back ({ std::move (what), std::move (expected), std::move (actual), held });
}

// Something the platform hands the driver malformed, which the driver uses as it stands: said, and
// counted beside the verdict, without failing the run.
void
warn (RunReport &report, const std::string &text)
{
  report.warnings.push_back (text);
  Event e;
  e.kind = "warning";
  e.add ("message", text);
  e.line ("warning: " + text);
  report.events.push_back (std::move (e));
}

// A step's expectations on one SMI: the handler's status and the CPU it matched.
void
checkSmi (RunReport &report, const Step &step, const SmiResult &smi, int64_t cpu, const std::string &what)
{
  if (step.expectStatus) {
    // Just the first handler's status is judged. The EFI_NOT_FOUND stands in when there is no
    // handler and is not shown, because the text below tests for an empty list first and prints
    // "no handler".
    EFI_STATUS got = smi.calls.empty () ? EFI_NOT_FOUND : smi.calls.front ().status;
    expect (report, what + ": handler status", statusName (*step.expectStatus),
            smi.calls.empty () ? "no handler" : smi.calls.front ().run.returned () ? statusName (got)
                                                                                   : smi.calls.front ().run.message);
  }
  if (step.expectCpu) {
    // A negative expected CPU means that no CPU may match. Both sides turn negative values into
    // "none", so an expected -1 agrees with the -1 that matchedCpu() returns.
    expect (report, what + ": matched CPU", *step.expectCpu < 0 ? "none" : std::to_string (*step.expectCpu), cpu < 0 ? "none" : std::to_string (cpu));
  }
}

}  // namespace

// Keeps the scenario and the options and builds nothing yet; the platform comes into being in
// boot(), so the other steps of run() depend on boot() having gone first.
Runner::Runner (Scenario scenario, RunOptions options) : scenario_ (std::move (scenario)), options_ (std::move (options)) {}
Runner::~Runner () = default;

std::string
imageMismatch (const settings::BuildSettings &settings, RunOptions &options)
{
  if (settings.imageSha256 ().empty ()) {
    return "";
  }
  std::string path = !options.imagePath.empty () ? options.imagePath : options.volumePath.empty () ? defaultVolumePath ()
                                                                                                   : options.volumePath;
  std::vector<uint8_t> read;
  // A file that cannot be read is the boot's to report: it reads it again.
  if (!format::readFile (path, options.imagePath.empty () ? format::kVolumeFile : format::kPeImage, read).empty ()) {
    return "";
  }
  options.bytes = std::move (read);
  std::span<const uint8_t> bytes = options.bytes;
  std::string what = "the image " + path;
  if (options.imagePath.empty ()) {
    // The driver's PE32 section in the volume; a volume that cannot be read is the boot's to report.
    format::Bytes volume{ bytes.data (), bytes.size () };
    format::VolumeFile file;
    format::FileSection pe;
    format::VolumeRefusal refusal;
    if (!format::findFile (volume, format::kPlatformVolumes, &gTarveloModuleFileGuid, 0, &file, &refusal) ||
        !format::findSection (format::fileData (volume, file), EFI_SECTION_PE32, &pe)) {
      return "";
    }
    format::Bytes data = format::sectionData (format::fileData (volume, file), pe);
    bytes = { data.data, data.size };
    what = "the driver in " + path;
  } else if (bytes.empty ()) {
    return "";
  }
  std::string digest = settings::sha256Hex (bytes.data (), bytes.size ());
  if (digest == settings.imageSha256 ()) {
    return "";
  }
  // Signing rewrites the checksum and the Security entry and appends the certificates: a signed
  // image is the one recorded when its Authenticode digest is.
  format::PeSignature signature;
  bool isSigned = format::peSignature ({ bytes.data (), bytes.size () }, &signature) && signature.isSigned ();
  std::string authenticode = settings::authenticodeSha256Hex (bytes);
  if (!settings.imageAuthenticodeSha256 ().empty () && authenticode == settings.imageAuthenticodeSha256 ()) {
    return "";
  }
  if (isSigned) {
    std::string recorded = settings.imageAuthenticodeSha256 ().empty () ? "no Authenticode digest (settings written before signed images were compared)"
                                                                        : "the Authenticode digest " + settings.imageAuthenticodeSha256 ().substr (0, 16) + "...";
    return settings.source () + " records " + recorded + ", " + what + " is signed and has " + authenticode.substr (0, 16) +
           "...: the signed image, the volume and the settings are not from one build (rebuild them with make image, " +
           "or name the settings with --settings)";
  }
  return settings.source () + " records the image with SHA-256 " + settings.imageSha256 ().substr (0, 16) + "..., " + what + " has " +
         digest.substr (0, 16) + "...: the image, the volume and the settings are not from one build (rebuild them with make image, " +
         "or name the settings with --settings)";
}

RunReport
Runner::run ()
{
  RunReport report;
  report.events.push_back (describe ());
  std::unique_ptr<BootLog> log = boot (report);
  if (!log) {
    return report;
  }
  startup (report, *log);
  if (options_.afterStartup) {
    options_.afterStartup (*platform_);
  }
  judgeStartup (report);
  auto stream = [&] {
    if (options_.streamEvents) {
      options_.streamEvents (report.events);
      report.events.clear ();
    }
  };
  stream ();
  size_t int15Count = 0;
  for (size_t i = 0; i < scenario_.steps.size (); i++) {
    const Step &step = scenario_.steps[i];
    std::string where = "step " + std::to_string (i + 1) + " (line " + std::to_string (step.line) + ")";
    for (size_t cpu = 0; cpu < step.saved.size (); cpu++) {
      CpuSaveState &state = platform_->smmCpus ().saveState (cpu);
      state.registers = step.saved[cpu].registers;
      state.readStatus = step.saved[cpu].readStatus.value_or (EFI_SUCCESS);
    }
    switch (step.kind) {
      case Step::Kind::Install: install (report, *log, step.protocol, " (line " + std::to_string (step.line) + ")", step.line, step.expectCalls); break;
      case Step::Kind::Smi: smiStep (report, *log, step, where); break;
      case Step::Kind::Int15: int15Step (report, *log, step, where, ++int15Count); break;
    }
    stream ();
  }
  judge (report);
  return report;
}

// The scenario's first event: what it is and how its platform differs from a full one.
Event
Runner::describe () const
{
  const Scenario &s = scenario_;
  Event e;
  e.kind = "scenario";
  e.add ("file", s.file).add ("title", s.title);
  e.line ("scenario " + s.file + (s.title.empty () ? "" : ": " + s.title));
  if (!s.description.empty ()) {
    e.add ("description", s.description);
    e.line ("  " + s.description);
  }
  // What differs from a full platform, in one line.
  std::string summary = std::to_string (s.numberOfCpus.value_or (s.cpus.size ())) + (s.numberOfCpus.value_or (s.cpus.size ()) == 1 ? " CPU" : " CPUs");
  std::vector<std::string> late, absent;
  // Protocols present from the start fall through both tests and are not named, so the summary
  // lists just the departures from a full platform.
  for (ProtocolId id : allProtocols ()) {
    if (s.when (id) == When::AfterBoot) late.emplace_back (protocolKey (id));
    if (s.when (id) == When::Absent) absent.emplace_back (protocolKey (id));
  }
  auto list = [] (const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &x : v) out += (out.empty () ? "" : ", ") + x;
    return out;
  };
  if (!late.empty ()) summary += "; after start-up: " + list (late);
  if (!absent.empty ()) summary += "; absent: " + list (absent);
  if (!s.csmTable) summary += "; no Compatibility16 table";
  if (!s.csm16.empty ()) summary += "; Compatibility16 BIOS " + s.csm16;
  if (!s.hobList) summary += "; no HOB list";
  // Distinguishes a missing map from an altered one. The second condition dereferences the map and
  // is reached only when there is one; a missing checksum, a patch or a flipped part is enough to
  // call it altered.
  if (!s.flashMap) {
    summary += "; no flash device map";
  } else if (!s.flashMap->checksum || !s.flashMap->patch.empty () || !s.flashMap->flip.empty ()) {
    summary += "; flash device map altered after it was built";
  }
  std::vector<std::string> variables;
  for (const ScenarioVariable &v : s.variables) {
    variables.push_back (v.name + (v.readStatus ? " (reads fail: " + statusName (*v.readStatus) + ")" : ""));
  }
  // Unlike the parts above, the variables are stated even when there are none, so the summary
  // always has this entry.
  summary += "; variables: " + (variables.empty () ? std::string ("none") : list (variables));
  if (!s.faults.empty ()) summary += "; " + std::to_string (s.faults.size ()) + " injected faults";
  e.add ("platform", summary);
  e.line ("  platform: " + summary);
  return e;
}

// Builds the platform, reads the image's map and boots the driver: out of the volume (through its
// FV2 protocol, or its bytes when the platform has none), or the image named. Returns the boot log
// that follows the rest of the run, or none when the image did not load.
std::unique_ptr<BootLog>
Runner::boot (RunReport &report)
{
  const Scenario &s = scenario_;
  platform_ = std::make_unique<Platform> (platformOptions (s));
  Platform &platform = *platform_;
  if (options_.engine == RunOptions::Engine::Emulated || options_.audit) {
    EmulatedImageEngine &engine = useEmulatedEngine (platform);
    if (options_.audit) {
      audit_ = std::make_unique<MemoryAudit> (platform, engine);
    }
  }
  rules_ = compose (platform, s);
  if (options_.beforeBoot) {
    options_.beforeBoot (platform);
  }
  // A BIOS whose table lies where the driver does not search for it: said before the boot, so that
  // the driver's "No Legacy16 table found" comes with its reason.
  if (const LegacyWorld *world = legacyWorld (platform); world != nullptr && s.csmTable) {
    uint32_t table = world->tableAddress ();
    if (table != 0 && (table < 0xFE000 || table > 0xFFFF0)) {
      std::string bios = world->options ().biosPath.empty () ? "our Compatibility16 BIOS" : std::filesystem::path (world->biosPath ()).filename ().string ();
      std::string text = formatText (
          "the Compatibility16 table of %s is at %05Xh, outside FE000h-FFFF0h where the driver searches for it: "
          "expect \"No Legacy16 table found\"",
          bios.c_str (), table);
      Event e;
      e.kind = "note";
      e.add ("compatibility16_table", (uint64_t)table).add ("message", text);
      e.line ("note: " + text);
      report.events.push_back (std::move (e));
    }
    for (const std::string &w : world->tableWarnings ()) {
      warn (report, w);
    }
  }

  // The image's symbols: the map named, or the one beside the image or the volume.
  std::string volumePath = options_.volumePath.empty () ? defaultVolumePath () : options_.volumePath;
  std::string mapPath = !options_.mapPath.empty () ? options_.mapPath : mapPathFor (options_.imagePath.empty () ? volumePath : options_.imagePath);
  if (mapPath.empty () && options_.imagePath.empty ()) {
    // A volume made from the distribution's files (fvtool add ... -o NEW.fv) sits beside the
    // driver's own map; a map of another image is dropped at the boot.
    mapPath = mapPathFor ((std::filesystem::path (volumePath).parent_path () / "Tarvelo.efi").string ());
  }
  std::string mapError;
  if (!mapPath.empty ()) {
    if (std::optional<ImageMap> map = ImageMap::read (mapPath, &mapError)) {
      platform.image ().setMap (std::move (*map));
    }
  }

  // Boot.
  std::string source;
  if (!options_.mapPath.empty () && !mapError.empty ()) {
    source = options_.imagePath.empty () ? volumePath : options_.imagePath;
    report.boot.loadError = mapError;
  } else if (!options_.imagePath.empty ()) {
    source = options_.imagePath;
    report.boot = options_.bytes.empty () ? platform.image ().bootFile (options_.imagePath) : platform.image ().bootFile (options_.imagePath, options_.bytes);
  } else {
    const std::string &path = volumePath;
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::proximate (path, ec);
    source = ec || shown.string ().rfind ("..", 0) == 0 ? path : shown.string ();
    std::vector<uint8_t> bytes = std::move (options_.bytes);
    std::string why = bytes.empty () ? format::readFile (path, format::kVolumeFile, bytes) : "";
    if (!why.empty () || bytes.empty ()) {
      report.boot.loadError = "cannot read the firmware volume " + path + ": " + (why.empty () ? "an empty file" : why) +
                              (options_.volumePath.empty () ? " (build it with make build)" : "");
    } else {
      setHookImage (platform, bytes);
      if (s.when (ProtocolId::FirmwareVolume2) != When::Absent) {
        FirmwareVolume &volume = installFirmwareVolume (platform, std::move (bytes));
        report.boot = bootFromVolume (platform, volume);
      } else {
        // No volume protocol on this platform: the image is still loaded out of the volume's bytes.
        report.boot = bootFromVolume (platform, bytes, nullptr);
      }
      if (!report.boot.loaded) {
        report.boot.loadError = path + ": " + report.boot.loadError;
      }
    }
  }

  auto log = std::make_unique<BootLog> (platform, report, options_.trace);
  {
    Event e;
    e.kind = "boot";
    e.add ("source", source).add ("loaded", report.boot.loaded);
    if (report.boot.loaded) {
      e.add ("image_base", report.boot.imageBase).add ("image_size", report.boot.imageSize).add ("signed", report.boot.signedImage);
      e.line ("boot Tarvelo.efi from " + source + (report.boot.signedImage ? " (signed)" : "") + ": " + hex (report.boot.imageSize) + " bytes at " +
              hex (report.boot.imageBase));
      if (platform.image ().map () != nullptr) {
        e.add ("map", mapPath);
        e.line ("  constructors, in their fixed order (each status as it returned):");
      } else {
        std::string why = !platform.image ().mapNote ().empty () ? platform.image ().mapNote () : !mapError.empty () ? mapError
                                                                                                                     : "no linker map beside the image";
        e.add ("map", std::string ());
        e.line ("  constructors and callers unknown: " + why);
      }
    } else {
      e.add ("error", report.boot.loadError);
      e.line ("boot failed: " + report.boot.loadError);
    }
    report.events.push_back (std::move (e));
  }
  if (!report.boot.loaded) {
    report.booted = false;
    Event r;
    r.kind = "result";
    r.add ("passed", false).add ("exit", (uint64_t)report.exitCode ());
    r.line ("result: FAIL, the driver did not boot (exit " + std::to_string (report.exitCode ()) + ")");
    report.events.push_back (std::move (r));
    return nullptr;
  }
  return log;
}

// The entry's status, then the protocols that arrive after start-up.
void
Runner::startup (RunReport &report, BootLog &log)
{
  const Scenario &s = scenario_;
  Platform &platform = *platform_;
  log.advance (platform.log ().callCount (), "", true);
  log.endStartup ();
  report.booted = report.boot.run.returned ();
  EFI_STATUS wanted = s.expect.entryStatus.value_or (EFI_SUCCESS);
  {
    Event e;
    e.kind = "entry";
    if (report.booted) {
      e.add ("status", statusName (report.boot.status)).add ("value", (uint64_t)report.boot.status);
      e.line ("  entry status " + statusName (report.boot.status) + (EFI_ERROR (report.boot.status) ? " (the destructors ran)" : ""));
    } else {
      e.add ("error", report.boot.run.message);
      e.line ("  entry did not return: " + report.boot.run.message);
    }
    report.events.push_back (std::move (e));
  }
  // An SMI the 16-bit code raised while the driver ran in SMM was held by the chipset: it is taken
  // now that the entry returned, with the save state the CPU has (q35 tells the same event).
  if (LegacyWorld *world = legacyWorld (platform); world != nullptr) {
    while (world->heldSmis () != 0) {
      uint64_t before = platform.log ().callCount ();
      LegacySmi smi = *world->takeHeldSmi ();
      uint64_t after = platform.log ().callCount ();
      int64_t cpu = matchedCpu (platform, before, after, smi.result);
      Event se;
      se.kind = "smi";
      se.add ("value", (uint64_t)smi.value).add ("cpu", smi.cpuIndex).add ("from", std::string ("entry")).add ("handlers", (uint64_t)smi.result.calls.size ());
      se.add ("result", handlerResult (smi.result)).add ("matched_cpu", cpu);
      se.line (formatText (
          "SMI %s raised by 16-bit code during the entry (out 0x%X on CPU %llu): held while the driver ran in SMM, taken once the "
          "entry returned: %s",
          hex (smi.value, 2).c_str (), (unsigned)smi.port, (unsigned long long)smi.cpuIndex, smiOutcome (smi.result, cpu).c_str ()));
      report.events.push_back (std::move (se));
      log.advance (after, "", false);
    }
  }
  report.entryAsExpected = report.booted && report.boot.status == wanted;
  expect (report, "entry status", statusName (wanted), report.booted ? statusName (report.boot.status) : report.boot.run.message);

  for (ProtocolId id : allProtocols ()) {
    // An after-boot protocol that a step installs arrives at that step instead.
    bool byStep = std::any_of (s.steps.begin (), s.steps.end (), [id] (const Step &st) { return st.kind == Step::Kind::Install && st.protocol == id; });
    if (s.when (id) == When::AfterBoot && !byStep) {
      install (report, log, id, " after start-up", 0, std::nullopt);
    }
  }
}

// A protocol installed after start-up: the notifications it runs show as the calls they make.
void
Runner::install (RunReport &report, BootLog &log, ProtocolId id, const std::string &label, uint32_t line, std::optional<uint64_t> expectCalls)
{
  Platform &platform = *platform_;
  Event e;
  e.kind = "install";
  e.add ("protocol", std::string (protocolKey (id)));
  if (line != 0) {
    e.add ("line", (uint64_t)line);
  }
  uint64_t before = platform.log ().callCount ();
  installLate (platform, id);
  uint64_t after = platform.log ().callCount ();
  std::vector<std::string> made;
  for (const CallRecord &c : platform.log ().calls ()) {
    // Takes the calls made between the two counts. Notes share the log with the calls but are not
    // service calls, so they are left out of the number that is compared with expectCalls.
    if (c.seq > before && c.seq <= after && !c.isNote ()) {
      made.push_back (c.text ());
    }
  }
  e.add ("calls", (uint64_t)made.size ());
  e.line ("install " + std::string (protocolKey (id)) + label + ": " +
          (made.empty () ? "no notification ran" : std::to_string (made.size ()) + (made.size () == 1 ? " service call" : " service calls") + " from notifications"));
  if (!options_.trace) {
    for (const std::string &m : made) {
      e.line ("  . " + m);
    }
  }
  // Pushed before the log advances, so the install line stands ahead of anything the log adds for
  // the calls it caused.
  report.events.push_back (std::move (e));
  log.advance (after, "", false);
  if (expectCalls) {
    expect (report, "install " + std::string (protocolKey (id)) + (line ? " (line " + std::to_string (line) + ")" : "") + ": calls from notifications",
            std::to_string (*expectCalls), std::to_string (made.size ()));
  }
}

// The legacy region, the hook and the handler as start-up left them.
void
Runner::judgeStartup (RunReport &report)
{
  const Scenario &s = scenario_;
  Platform &platform = *platform_;
  // The legacy region as start-up left it.
  LegacyRegionView region = legacyRegion (platform);
  {
    Event e;
    e.kind = "region";
    e.add ("present", region.present).add ("locked", region.locked);
    Event h;
    h.kind = "hook";
    h.add ("installed", region.hookAddress.has_value ());
    char text[200];
    if (!region.present) {
      e.line ("legacy region: none on this platform");
    } else {
      e.line (std::string ("legacy region E0000-FFFFF: ") + (region.locked ? "locked" : "NOT LOCKED"));
      e.add ("bios", region.bios).add ("bios_base", (uint64_t)region.biosBase);
      if (region.compatibility16Table) {
        e.add ("compatibility16_table", (uint64_t)*region.compatibility16Table);
      }
      uint32_t vector = (region.int15Vector >> 16) * 16 + (region.int15Vector & 0xFFFF);
      e.add ("int15_vector", (uint64_t)region.int15Vector);
      for (const RegionBlock &b : region.blocks) {
        std::string what = b.what;
        bool isHook = region.hookAddress && b.start == *region.hookAddress;
        if (isHook) {
          std::snprintf (text, sizeof text, " (%u bytes); INT 15h vector %04X:%04X %s", b.size, region.int15Vector >> 16, region.int15Vector & 0xFFFF,
                         vector - b.start < b.size ? "points into it" : "points elsewhere");
          what += text;
        }
        std::snprintf (text, sizeof text, "    %05X-%05X  %s", b.start, b.start + b.size - 1, what.c_str ());
        e.line (text);
        if (isHook) {
          std::vector<std::string> dump;
          h.add ("address", (uint64_t)*region.hookAddress).add ("size", (uint64_t)region.hookSize);
          h.add ("bytes", hexdump (*region.hookAddress, region.hookBytes, dump));
          for (std::string &l : dump) {
            e.line ("  " + l);
          }
        }
      }
      if (!region.hookAddress) {
        std::snprintf (text, sizeof text, "    no INT 15h hook image; INT 15h vector %04X:%04X", region.int15Vector >> 16, region.int15Vector & 0xFFFF);
        e.line (text);
      }
    }
    report.events.push_back (std::move (e));
    report.events.push_back (std::move (h));
  }
  // The driver asks the BIOS for room in the E0000h block: an image anywhere else is its fault,
  // whatever the scenario expects (q35's check says the same words).
  if (region.hookAddress && (*region.hookAddress < kLegacyRegionStart || *region.hookAddress + region.hookSize > kHookBlockEnd)) {
    platform.log ().recordFault (FaultKind::Misuse, formatText ("the hook image is not at E0000-EFFFF: it lies at %05X-%05X, outside the E0000h block "
                                                                "the driver asked the BIOS for",
                                                                *region.hookAddress, *region.hookAddress + region.hookSize - 1));
  }
  if (std::string w = hookFileWarning (platform); !w.empty ()) {
    warn (report, w);
  }
  if (s.expect.hookInstalled) {
    expect (report, "hook installed", *s.expect.hookInstalled ? "yes" : "no", region.hookAddress ? "yes" : "no");
  }
  if (s.expect.regionLocked) {
    expect (report, "legacy region locked", *s.expect.regionLocked ? "yes" : "no", region.present ? (region.locked ? "yes" : "no") : "no legacy region");
  }
  // One view reaching the last byte expected (the map is ordered), not one per byte.
  LegacyRegionView full;
  if (region.hookAddress && !s.expect.hookBytes.empty ()) {
    full = legacyRegion (platform, s.expect.hookBytes.rbegin ()->first + 1);
  }
  for (auto [offset, byte] : s.expect.hookBytes) {
    std::string actual = "not installed";
    if (region.hookAddress) {
      actual = offset < full.hookBytes.size () ? hex (full.hookBytes[offset], 2) : "past the image";
    }
    expect (report, "hook byte " + std::to_string (offset), hex (byte, 2), actual);
  }
  bool registered = !platform.smmCpus ().activeSwHandlers (HOOK_SW_SMI_VALUE).empty ();
  {
    Event e;
    e.kind = "handler";
    e.add ("registered", registered).add ("value", (uint64_t)HOOK_SW_SMI_VALUE);
    e.line ("software SMI handler for " + hex (HOOK_SW_SMI_VALUE) + ": " + (registered ? "registered" : "not registered"));
    report.events.push_back (std::move (e));
  }
  if (s.expect.handlerRegistered) {
    expect (report, "handler registered", *s.expect.handlerRegistered ? "yes" : "no", registered ? "yes" : "no");
  }
}

void
Runner::smiStep (RunReport &report, BootLog &log, const Step &step, const std::string &where)
{
  const Scenario &s = scenario_;
  Platform &platform = *platform_;
  uint64_t before = platform.log ().callCount ();
  uint64_t smiCpu = step.cpu.value_or (0);
  // What the handler will look at: each CPU's saved AL and BX ("CPU 3 C1/00B2", "CPU 4 unreadable"),
  // written by hand: a run of many CPUs and SMIs makes this list for every CPU of every SMI.
  std::string saved;
  Rows savedRecords;
  uint64_t shown = std::min<uint64_t> (platform.smmCpus ().numberOfCpus (), s.cpus.size ());
  savedRecords.reserve (shown, 4);
  saved.reserve (shown * 18);
  for (uint64_t i = 0; i < shown; i++) {
    const CpuSaveState &state = platform.smmCpus ().saveState (i);
    char one[48];
    char *at = one;
    if (i != 0) {
      *at++ = ',';
      *at++ = ' ';
    }
    at = std::copy_n ("CPU ", 4, at);
    at = std::to_chars (at, one + sizeof one, i).ptr;
    savedRecords.add ("cpu", i);
    if (state.readStatus != EFI_SUCCESS) {
      at = std::copy_n (" unreadable", 11, at);
      savedRecords.add ("readable", false);
    } else {
      uint64_t al = state.get (EFI_SMM_SAVE_STATE_REGISTER_RAX) & 0xFF, bx = state.get (EFI_SMM_SAVE_STATE_REGISTER_RBX) & 0xFFFF;
      static constexpr char kDigits[] = "0123456789ABCDEF";
      *at++ = ' ';
      *at++ = kDigits[al >> 4];
      *at++ = kDigits[al & 0xF];
      *at++ = '/';
      for (int shift = 12; shift >= 0; shift -= 4) {
        *at++ = kDigits[(bx >> shift) & 0xF];
      }
      savedRecords.add ("readable", true);
      savedRecords.add ("al", al);
      savedRecords.add ("bx", bx);
    }
    savedRecords.endRecord ();
    saved.append (one, (size_t)(at - one));
  }
  SmiResult smi = platform.smmCpus ().raiseSoftwareSmi (step.value, smiCpu, step.data);
  uint64_t after = platform.log ().callCount ();
  int64_t cpu = matchedCpu (platform, before, after, smi);
  Event e;
  e.kind = "smi";
  e.add ("value", step.value).add ("cpu", smiCpu).add ("handlers", (uint64_t)smi.calls.size ()).add ("result", handlerResult (smi)).add ("matched_cpu", (int64_t)cpu).add ("line", (uint64_t)step.line);
  char text[200];
  std::snprintf (text, sizeof text, "SMI %s raised on CPU %llu (line %u): %s", hex (step.value, 2).c_str (), (unsigned long long)smiCpu, step.line,
                 smiOutcome (smi, cpu).c_str ());
  e.line (text);
  if (!saved.empty ()) {
    e.add ("saved", std::move (savedRecords));
    e.line ("  saved AL/BX: " + saved);
  }
  report.events.push_back (std::move (e));
  log.advance (after, "", false);
  checkSmi (report, step, smi, cpu, where);
}

void
Runner::int15Step (RunReport &report, BootLog &log, const Step &step, const std::string &where, size_t int15Count)
{
  const Scenario &s = scenario_;
  Platform &platform = *platform_;
  uint64_t before = platform.log ().callCount ();
  uint64_t clientCpu = step.cpu.value_or (s.legacyCpu);
  Int15Call call = runInt15 (platform, step.registers.values, clientCpu);
  uint64_t after = platform.log ().callCount ();
  Event e;
  e.kind = "int15";
  e.add ("index", (uint64_t)int15Count).add ("cpu", clientCpu).add ("line", (uint64_t)step.line).add ("ran", call.ran);
  e.line ("INT 15h #" + std::to_string (int15Count) + " on CPU " + std::to_string (clientCpu) + " (line " + std::to_string (step.line) + ")");
  for (auto &[k, v] : call.before) {
    e.add ("before_" + k, (uint64_t)v);
  }
  e.line ("  before " + registersText (call.before));
  if (!call.ran) {
    e.add ("error", call.error);
    e.line ("  could not run: " + call.error);
  }
  report.events.push_back (std::move (e));
  for (size_t i = 0; i < call.smis.size (); i++) {
    const SmiResult &smi = call.smis[i];
    int64_t cpu = matchedCpu (platform, before, after, smi);
    Event se;
    se.kind = "smi";
    se.add ("value", smi.value).add ("cpu", smi.cpuIndex).add ("from", std::string ("int15")).add ("handlers", (uint64_t)smi.calls.size ()).add ("result", handlerResult (smi)).add ("matched_cpu", cpu);
    char text[200];
    std::snprintf (text, sizeof text, "  out 0x%X: SMI %s on CPU %llu: %s", (unsigned)s.settings.swSmiCommandPort (), hex (smi.value, 2).c_str (),
                   (unsigned long long)smi.cpuIndex, smiOutcome (smi, cpu).c_str ());
    se.line (text);
    report.events.push_back (std::move (se));
    checkSmi (report, step, smi, cpu, where + " SMI " + std::to_string (i + 1));
  }
  log.advance (after, "", false);
  Event ae;
  ae.kind = "int15_return";
  ae.add ("index", (uint64_t)int15Count).add ("carry", call.carry);
  for (auto &[k, v] : call.after) {
    ae.add (k, (uint64_t)v);
  }
  if (call.ran) {
    ae.line ("  after  " + registersText (call.after) + " CF=" + (call.carry ? "1" : "0"));
  }
  report.events.push_back (std::move (ae));
  for (auto &[reg, value] : step.expectRegisters) {
    // A byte half (bl, ch, ...) is read from its register.
    bool half = reg.size () == 2 && (reg[1] == 'l' || reg[1] == 'h');
    auto it = call.after.find (half ? std::string (1, reg[0]) + "x" : reg);
    uint16_t actual = it == call.after.end () ? 0 : half ? (uint16_t)(reg[1] == 'h' ? it->second >> 8 : it->second & 0xFF)
                                                         : it->second;
    expect (report, where + ": " + reg, hex (value, half ? 2 : 4), call.ran && it != call.after.end () ? hex (actual, half ? 2 : 4) : "not run");
  }
  if (step.expectCarry) {
    expect (report, where + ": CF", *step.expectCarry ? "1" : "0", call.ran ? (call.carry ? "1" : "0") : "not run");
  }
  if (step.expectSmis) {
    expect (report, where + ": SMIs raised", std::to_string (*step.expectSmis), std::to_string (call.smis.size ()));
  }
  if ((step.expectStatus || step.expectCpu) && call.smis.empty ()) {
    expect (report, where + ": SMI", "raised", "none");
  }
}

// Expectations on the whole run, the platform's faults, the rules that never fired, the result.
void
Runner::judge (RunReport &report)
{
  const Scenario &s = scenario_;
  Platform &platform = *platform_;
  // Expectations on the whole run.
  for (const std::string &m : s.expect.messages) {
    bool found = std::any_of (report.consoleLines.begin (), report.consoleLines.end (), [&] (const std::string &l) { return l.find (m) != std::string::npos; });
    expect (report, "message \"" + m + "\"", "shown", found ? "shown" : "not shown");
  }
  for (const std::string &m : s.expect.absentMessages) {
    bool found = std::any_of (report.consoleLines.begin (), report.consoleLines.end (), [&] (const std::string &l) { return l.find (m) != std::string::npos; });
    expect (report, "message \"" + m + "\"", "not shown", found ? "shown" : "not shown");
  }
  if (s.expect.assertions) {
    expect (report, "assertion reports", std::to_string (*s.expect.assertions), std::to_string (report.assertions));
  }
  if (s.expect.failedConstructors) {
    std::string wantedList, actualList;
    for (const std::string &n : *s.expect.failedConstructors) {
      wantedList += (wantedList.empty () ? "" : ", ") + n;
    }
    for (const ConstructorReport &c : report.constructors) {
      if (c.failed) {
        actualList += (actualList.empty () ? "" : ", ") + c.name;
      }
    }
    expect (report, "failed constructors", wantedList.empty () ? "none" : wantedList, actualList.empty () ? "none" : actualList);
  }

  platform.memory ().checkPools ();
  for (const Fault &f : platform.log ().faults ()) {
    report.platformFaults.push_back (std::string (faultKindName (f.kind)) + ": " + f.message);
    Event e;
    e.kind = "platform_fault";
    e.add ("fault", std::string (faultKindName (f.kind))).add ("seq", f.seq).add ("message", f.message);
    e.line ("platform fault " + std::string (faultKindName (f.kind)) + " at call #" + std::to_string (f.seq) + ": " + f.message);
    report.events.push_back (std::move (e));
  }

  // A rule that never fired tested nothing: it names a call the run did not make.
  for (size_t i = 0; i < s.faults.size (); i++) {
    if (platform.log ().ruleHits (rules_[i]) != 0) {
      continue;
    }
    const InjectedFault &f = s.faults[i];
    std::string which = f.service ? std::string (serviceName (*f.service)) + (f.from ? ", from call " : ", call ") + std::to_string (f.nth) + " of it"
                                  : "call " + std::to_string (f.nth) + " overall";
    std::string text = f.file + ":" + std::to_string (f.line) + ": fault[" + std::to_string (i) + "] never fired (" + which + ")";
    report.unfiredFaults.push_back (text);
    Event e;
    e.kind = "unfired_fault";
    e.add ("file", f.file).add ("line", (uint64_t)f.line).add ("index", (uint64_t)i).add ("message", text);
    e.line (text);
    report.events.push_back (std::move (e));
  }

  size_t held = 0;
  for (const ExpectationResult &x : report.expectations) {
    Event e;
    e.kind = "expectation";
    e.add ("what", x.what).add ("expected", x.expected).add ("actual", x.actual).add ("held", x.held);
    if (x.held) {
      held++;
    } else {
      e.line ("expectation failed: " + x.what + ": expected " + x.expected + ", got " + x.actual);
    }
    report.events.push_back (std::move (e));
  }
  // The access map after the story and before the verdict: every run ends in its result.
  if (audit_) {
    report.auditFindings = auditFindings (*audit_);
    addAuditEvents (report, *audit_);
  }
  const Expectations &x = s.expect;
  bool stepExpects = std::any_of (s.steps.begin (), s.steps.end (), [] (const Step &st) {
    return !st.expectRegisters.empty () || st.expectCarry || st.expectSmis || st.expectStatus || st.expectCpu || st.expectCalls;
  });
  report.nothingChecked = !x.entryStatus && !x.hookInstalled && x.hookBytes.empty () && !x.handlerRegistered && x.messages.empty () &&
                          x.absentMessages.empty () && !x.assertions && !x.failedConstructors && !x.regionLocked && !stepExpects && s.faults.empty ();
  Event r;
  r.kind = "result";
  r.add ("passed", report.passed ()).add ("nothing_checked", report.nothingChecked).add ("warnings", (uint64_t)report.warnings.size ()).add ("expectations", (uint64_t)report.expectations.size ()).add ("held", (uint64_t)held).add ("exit", (uint64_t)report.exitCode ());
  r.line (std::string ("result: ") + (report.passed () ? "PASS" : report.nothingChecked ? "NOTHING CHECKED"
                                                                                        : "FAIL") +
          ", " +
          (report.nothingChecked ? "the scenario states no expectation, only the entry status was compared: " : "") + std::to_string (held) +
          " of " + std::to_string (report.expectations.size ()) + " expectations held" +
          (report.platformFaults.empty () ? "" : ", " + counted (report.platformFaults.size (), "platform fault", "platform faults")) +
          (report.unfiredFaults.empty () ? "" : ", " + counted (report.unfiredFaults.size (), "fault rule never fired", "fault rules never fired")) +
          (report.auditFindings == 0 ? "" : ", " + counted (report.auditFindings, "audit finding", "audit findings")) +
          (report.warnings.empty () ? "" : ", " + counted (report.warnings.size (), "warning", "warnings")) + " (exit " + std::to_string (report.exitCode ()) + ")");
  report.events.push_back (std::move (r));
}

}  // namespace sim::scenario
