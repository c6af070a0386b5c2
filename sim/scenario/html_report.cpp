// The run as one HTML page (see html_report.h). Widths in the memory strips grow with the logarithm
// of a block's size, so that a 16-byte buffer and 8 MiB of free SMRAM are both visible; the page says
// so. Strip blocks and timeline phases are too narrow for their names: each carries a number, and the
// table or section below it gives the name beside the same number.
#include "sim/scenario/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/names.h"
#include "sim/core/protocols.h"
#include "sim/core/text.h"
#include "sim/engine/loaded_image.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"

namespace sim::scenario {

namespace {

// One cell of a strip and one row of a table. `start` is an absolute address, and the end that
// gets printed is start + size - 1, which is why withGaps lets no block of size 0 through.
struct Block {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string what;
  std::string detail;
  // Written into the page unescaped as a class name, and with "-row" appended in blockTable, so it
  // has to stay a plain word. "free" is also compared against there; a new kind needs its own
  // colour rule in kStyle.
  std::string kind;  // CSS class: image, stack, objects, pool, bios, hook, free
};

// For an area that went through withGaps the blocks tile it exactly: ascending, without overlap,
// from start to start + size. The boot-services pool is the exception, as renderMemory fills in
// nothing but its blocks.
struct Area {
  std::string title;
  uint64_t start = 0;
  uint64_t size = 0;
  std::vector<Block> blocks;  // by address, gaps included as "free"
};

// What the handler got from one ReadSaveState: the buffer as the call left it.
struct SavedRead {
  // Number of the call in the log; renderSmis uses it to decide which SMI the read belongs to.
  uint64_t seq = 0;
  uint64_t cpu = 0;
  uint64_t reg = 0;
  uint64_t width = 0;
  EFI_STATUS status = 0;
  std::optional<uint64_t> value;  // none: the buffer was not readable memory
};

// Usable for element text and for attribute values, but only for attributes in double quotes,
// since a single quote passes through unchanged. Working one character at a time keeps the
// inserted ampersands from being escaped again: a<b becomes a&lt;b.
std::string
esc (std::string_view text)
{
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string
hexText (uint64_t value)
{
  return formatText ("%llX", (unsigned long long)value);
}

std::string
sizeText (uint64_t size)
{
  if (size >= (1u << 20) && size % (1u << 20) == 0) {
    return formatText ("%llu MiB", (unsigned long long)(size >> 20));
  }
  if (size >= 4096 && size % 1024 == 0) {
    return formatText ("%llu KiB", (unsigned long long)(size >> 10));
  }
  return formatText ("%llu bytes", (unsigned long long)size);
}

// Blocks sorted, clipped to the area, overlaps dropped, gaps filled as free.
std::vector<Block>
withGaps (const Area &area, std::vector<Block> blocks)
{
  // The single sweep below relies on ascending starts. std::sort is not stable, so of two
  // non-empty blocks with the same start either one may be the one that is kept.
  std::sort (blocks.begin (), blocks.end (), [] (const Block &a, const Block &b) { return a.start < b.start; });
  std::vector<Block> out;
  // The first address not covered yet. For an area at 1000h of size 100h with blocks 1010h (size
  // 20h) and 1020h (size 10h), the result is free 1000h-100Fh, the first block, then free
  // 1030h-10FFh; the second block starts below 1030h and is dropped.
  uint64_t at = area.start;
  const uint64_t end = area.start + area.size;
  for (Block &b : blocks) {
    // A block that starts below `at` goes as a whole, whether it overlaps its predecessor or
    // begins before the area. Trimming happens only at the far end, and the test against `end`
    // here is what keeps the subtraction there from wrapping.
    if (b.start < at || b.start >= end || b.size == 0) {
      continue;
    }
    if (b.start > at) {
      out.push_back ({ at, b.start - at, "free", "", "free" });
    }
    b.size = std::min (b.size, end - b.start);
    at = b.start + b.size;
    out.push_back (std::move (b));
  }
  if (at < end) {
    out.push_back ({ at, end - at, "free", "", "free" });
  }
  return out;
}

}  // namespace

// Filled by the hooks during the run and read by render afterwards. It is held through a shared
// pointer because both the report and the hooks in RunOptions own it.
struct HtmlReport::State {
  // Stays false when the start-up hook never fires, which is how renderMemory tells a missing map
  // from an empty one.
  bool taken = false;
  std::vector<Area> areas;
  std::vector<Block> bootBuffers;  // outside SMRAM
  LegacyRegionView legacy;
  std::vector<SavedRead> reads;
  // Ordinal of the ReadSaveState call being waited for, counted from 1; it goes up when a watch is
  // set, not when the call arrives.
  uint64_t readsSeen = 0;

  void takeMemory (Platform &p);
  void watchReads (Platform &p);
};

void
HtmlReport::State::takeMemory (Platform &p)
{
  taken = true;
  auto allocatedBy = [&p] (const Allocation &a) {
    for (const CallRecord &c : p.log ().calls ()) {
      if (c.seq == a.seq && !c.isNote ()) {
        std::string caller = p.image ().callerOf (c.returnAddress);
        return "#" + std::to_string (c.seq) + " " + std::string (c.name) + (caller.empty () ? "" : " from " + caller);
      }
    }
    return std::string ("owner ") + a.owner;
  };
  std::vector<Block> inSmram;
  if (p.image ().size () != 0) {
    inSmram.push_back ({ p.image ().base (), 0x1000, "image headers", "", "image" });
    for (const LoadedSection &s : loadedSections (p.image ().base ())) {
      inSmram.push_back ({ s.start, (s.size + 0xFFF) & ~0xFFFull, "image " + s.name, std::string (s.executable ? "executable" : s.writable ? "writable"
                                                                                                                                           : "read-only"),
                           "image" });
    }
  }
  std::span<uint8_t> stack = p.memory ().smmStack ();
  inSmram.push_back ({ (uint64_t)(uintptr_t)stack.data (), stack.size (), "SMM stack", "", "stack" });
  std::span<uint8_t> objects = p.memory ().smmObjects ();
  std::string named;
  auto name = [&] (const void *object, const std::string &what) {
    if (object != nullptr && p.memory ().inSmram (object)) {
      named += (named.empty () ? "" : "; ") + what + " at " + hexText ((uint64_t)(uintptr_t)object);
    }
  };
  name (p.tables ().smst (), "SMM system table");
  name (p.protocols ().smmCpu (), "SMM CPU protocol");
  name (p.protocols ().swDispatch2 (), "software-SMI dispatch protocol");
  for (const ProtocolDatabase::Entry &e : p.protocols ().smm ().entries ()) {
    const uint64_t at = (uint64_t)(uintptr_t)e.interface;
    if (at - (uint64_t)(uintptr_t)objects.data () < objects.size () && e.interface != p.protocols ().smmCpu () && e.interface != p.protocols ().swDispatch2 ()) {
      name (e.interface, guidName (e.guid));
    }
  }
  inSmram.push_back ({ (uint64_t)(uintptr_t)objects.data (), objects.size (), "SMM objects", named, "objects" });
  for (const Allocation &a : p.memory ().liveAllocations ()) {
    // Sequence number 0: the simulator's own buffer (a component's table), made outside any call.
    Block b{ a.address, a.size, a.seq != 0 ? "pool buffer #" + std::to_string (a.seq) : "simulator's buffer (" + a.owner + ")",
             (a.seq != 0 ? allocatedBy (a) + ", " : std::string ()) + formatText ("memory type %u", (unsigned)a.type), "pool" };
    (a.pool == PoolId::Smram ? inSmram : bootBuffers).push_back (std::move (b));
  }
  size_t index = 0;
  for (const EFI_SMRAM_DESCRIPTOR &d : p.memory ().smramMap ()) {
    Area area;
    area.title = formatText ("SMRAM range %zu", index++);
    area.start = d.CpuStart;
    area.size = d.PhysicalSize;
    area.blocks = withGaps (area, inSmram);
    areas.push_back (std::move (area));
  }
  legacy = legacyRegion (p);
  if (legacy.present) {
    Area area;
    area.title = "legacy block";
    area.start = kLegacyRegionStart;
    area.size = kLegacyRegionSize;
    std::vector<Block> blocks;
    for (const RegionBlock &b : legacy.blocks) {
      const bool hook = legacy.hookAddress && b.start == *legacy.hookAddress;
      blocks.push_back ({ b.start, b.size, hook ? "INT 15h hook image" : b.what, hook ? formatText ("%u bytes", b.size) : "", hook ? "hook" : "bios" });
    }
    area.blocks = withGaps (area, blocks);
    areas.push_back (std::move (area));
  }
}

// Each read is recorded as it returns; the next one is then watched.
void
HtmlReport::State::watchReads (Platform &p)
{
  // A watch covers one call, so the callback sets the next one as its last step. The count is
  // raised before registering: 1 on the first setup, 2 from inside the first callback. The
  // callback holds plain references to this State and the platform, so both must outlive the run.
  p.log ().afterNth ("SmmCpu->ReadSaveState", ++readsSeen, [this, &p] {
    const std::vector<CallRecord> &calls = p.log ().calls ();
    // Searched from the newest entry backwards, so that the first match is the read that has just
    // returned and not an earlier one.
    for (auto it = calls.rbegin (); it != calls.rend (); ++it) {
      if (it->service == Service::SmmCpuReadSaveState && it->args.size () >= 4) {
        // The log holds the arguments in call order (width, register, CPU, buffer), while
        // SavedRead wants CPU, register, width; hence the indices 2, 1, 0.
        SavedRead r{ it->seq, it->args[2].value, it->args[1].value, it->args[0].value, it->status, std::nullopt };
        const void *buffer = (const void *)(uintptr_t)it->args[3].value;
        // The buffer pointer comes from the driver, so it is followed only when the whole width
        // lies in SMRAM or the boot pool. The limit of 8 keeps the copy inside `v`, and because
        // `v` starts at zero a one-byte read of C1h is stored as C1h. The call's status plays no
        // part: after a failed read the value is whatever the buffer held.
        if (r.width >= 1 && r.width <= 8 && (p.memory ().inSmram (buffer, r.width) || p.memory ().inBootPool (buffer, r.width))) {
          uint64_t v = 0;
          std::memcpy (&v, buffer, r.width);
          r.value = v;
        }
        reads.push_back (r);
        break;
      }
    }
    watchReads (p);
  });
}

HtmlReport::HtmlReport () : state_ (std::make_shared<State> ()) {}
HtmlReport::~HtmlReport () = default;

// Chains onto hooks that are already set instead of replacing them; the earlier hook runs first.
// Call it once per report, before the options are used: a second call would add a second watcher
// and a second memory map to the same State.
void
HtmlReport::attach (RunOptions &options)
{
  // The lambdas capture this copy and not `this`, so they remain valid even if the report object
  // is destroyed before the options.
  std::shared_ptr<State> state = state_;
  std::function<void (Platform &)> before = options.beforeBoot;
  options.beforeBoot = [state, before] (Platform &p) {
    if (before) {
      before (p);
    }
    state->watchReads (p);
  };
  std::function<void (Platform &)> after = options.afterStartup;
  options.afterStartup = [state, after] (Platform &p) {
    if (after) {
      after (p);
    }
    state->takeMemory (p);
  };
}

namespace {

const char *kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 16px 24px; color: #1d2330; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #ccd; }
h3 { font-size: 15px; margin: 16px 0 6px; }
.pass { color: #176b2c; font-weight: bold; } .fail { color: #b3261e; font-weight: bold; }
table { border-collapse: collapse; margin: 4px 0 10px; } td, th { border: 1px solid #d5d9e2; padding: 2px 6px; text-align: left; vertical-align: top; }
th { background: #eef1f6; } td.num { text-align: right; font-family: monospace; } .mono { font-family: monospace; }
.strip { display: flex; height: 34px; border: 1px solid #8890a0; margin: 4px 0 2px; }
.strip > div { overflow: hidden; white-space: nowrap; font-size: 11px; padding: 2px; border-right: 1px solid #fff; min-width: 3px; text-align: center; }
.image { background: #4f7cc9; color: #fff; } .stack { background: #8e6bbf; color: #fff; } .objects { background: #d08a2e; color: #fff; }
.pool { background: #2e9e6b; color: #fff; } .bios { background: #6b7280; color: #fff; } .hook { background: #d9363e; color: #fff; }
.free { background: #eef1f6; color: #667; }
.phases { display: flex; height: 26px; margin: 6px 0; } .phases > div { overflow: hidden; white-space: nowrap; font-size: 11px; padding: 3px; border-right: 1px solid #fff; color: #fff; text-align: center; min-width: 14px; }
td.num, td.line, .heat { white-space: nowrap; } .note { color: #4a5163; font-size: 13px; }
.key { display: inline-block; min-width: 16px; padding: 0 3px; text-align: center; font-size: 11px; color: #fff; border-radius: 2px; }
td.key { display: table-cell; border-radius: 0; } .free.key { color: #445; }
.constructor { background: #4f7cc9; } .entry { background: #2e9e6b; } .destructor { background: #d08a2e; } .after { background: #6b7280; } .smi { background: #d9363e; }
details { margin: 2px 0; } summary { cursor: pointer; }
tr.matched td { background: #e3f5e8; } tr.outside td:first-child { color: #4a5163; font-style: italic; } tr.outside.in-smi td:first-child { color: #b3261e; font-weight: bold; font-style: normal; }
tr.instructions td { border-bottom: 2px solid #8890a0; }
.heat { font-family: monospace; font-size: 11px; text-align: right; } th.phase { writing-mode: vertical-rl; transform: rotate(180deg); font-size: 11px; font-weight: normal; }
)";

// Each block carries its number in the area's table (the name seldom fits); the title holds the rest.
void
strip (std::string &out, const Area &area)
{
  out += "<div class=\"strip\" data-area=\"" + esc (area.title) + "\">";
  for (size_t i = 0; i < area.blocks.size (); i++) {
    const Block &b = area.blocks[i];
    const std::string key = std::to_string (i + 1);
    double weight = std::max (1.0, std::log2 ((double)b.size + 1.0));
    out += formatText ("<div class=\"%s\" data-size=\"%llu\" style=\"flex:%.2f 1 0\" title=\"", b.kind.c_str (), (unsigned long long)b.size, weight) +
           esc (key + ": " + b.what + ", " + hexText (b.start) + "-" + hexText (b.start + b.size - 1) + ", " + sizeText (b.size)) + "\">" + key + "</div>";
  }
  out += "</div>\n";
}

// keyed: the area's strip stands above, and each row gives the number its block carries there.
void
blockTable (std::string &out, const Area &area, bool keyed)
{
  out += std::string ("<table data-part=\"blocks\"><tr>") + (keyed ? "<th>#</th>" : "") + "<th>start</th><th>end</th><th>size</th><th>what</th><th>detail</th></tr>\n";
  for (size_t i = 0; i < area.blocks.size (); i++) {
    const Block &b = area.blocks[i];
    out += "<tr class=\"" + b.kind + "-row\">" + (keyed ? "<td class=\"num key " + b.kind + "\">" + std::to_string (i + 1) + "</td>" : std::string ()) + "<td class=\"num\">" +
           hexText (b.start) + "</td><td class=\"num\">" + hexText (b.start + b.size - 1) + "</td><td class=\"num\">" + sizeText (b.size) + "</td><td class=\"line\">" + esc (b.what) +
           "</td><td>" + esc (b.detail) + "</td></tr>\n";
  }
  out += "</table>\n";
}

struct Phase {
  std::string kind;  // constructor, entry, destructor, after, smi
  std::string title;
  std::string status;
  // Pointers into the call log, not copies: they hold only while the log is left unchanged, so
  // phases are built and rendered in one go after the run.
  std::vector<const CallRecord *> rows;  // calls and notes
  // Service calls without the notes, so it can be smaller than rows.size (). It sets the width of
  // the phase in the bar.
  size_t calls = 0;
};

// The call log cut into phases: each constructor and destructor by the calls its table entry made,
// the module entry between them, each SMI from its note to the note of its answer, and what runs
// between (notifications of protocols installed later).
std::vector<Phase>
phasesOf (Platform &p)
{
  std::vector<Phase> phases;
  const std::vector<TableEntryCall> &table = p.image ().tableCalls ();
  std::map<uint64_t, size_t> tableOf;  // seq -> index into table
  for (size_t i = 0; i < table.size (); i++) {
    for (const CallRecord &c : p.log ().calls ()) {
      if (!c.isNote () && c.seq > table[i].firstSeq && (c.seq <= table[i].lastSeq || !table[i].returned)) {
        tableOf.emplace (c.seq, i);
      }
    }
  }
  std::vector<size_t> phaseOfTable (table.size (), SIZE_MAX);
  size_t entryPhase = SIZE_MAX;
  bool inBoot = false, inSmi = false;
  size_t smis = 0;
  auto open = [&] (std::string kind, std::string title, std::string status = "") {
    phases.push_back ({ std::move (kind), std::move (title), std::move (status), {}, 0 });
    return phases.size () - 1;
  };
  // Constructors first, in the order they ran, then the entry, then destructors.
  for (size_t i = 0; i < table.size (); i++) {
    if (!table[i].destructor) {
      phaseOfTable[i] = open ("constructor", "constructor " + table[i].name, table[i].returned ? statusName (table[i].status) : "did not return");
    }
  }
  entryPhase = open ("entry", "HookModuleEntryPoint");
  for (size_t i = 0; i < table.size (); i++) {
    if (table[i].destructor) {
      phaseOfTable[i] = open ("destructor", "destructor " + table[i].name, table[i].returned ? statusName (table[i].status) : "did not return");
    }
  }
  size_t current = SIZE_MAX;
  for (const CallRecord &c : p.log ().calls ()) {
    if (c.isNote ()) {
      if (c.note.rfind ("entry 0x", 0) == 0) {
        inBoot = true;
        continue;
      }
      if (c.note.rfind ("entry returned", 0) == 0) {
        inBoot = false;
        phases[entryPhase].status = c.note.substr (15);
        current = SIZE_MAX;
        continue;
      }
      if (c.note.rfind ("software SMI", 0) == 0 && c.note.find ("answered") == std::string::npos) {
        current = open ("smi", formatText ("SMI %zu: ", ++smis) + c.note);
        inSmi = true;
        continue;
      }
      if (c.note.rfind ("software SMI", 0) == 0) {
        inSmi = false;
        current = SIZE_MAX;
        continue;
      }
    }
    size_t target;
    if (inBoot) {
      auto t = tableOf.find (c.seq);
      target = !c.isNote () && t != tableOf.end () ? phaseOfTable[t->second] : entryPhase;
    } else if (inSmi) {
      target = current;
    } else {
      if (current == SIZE_MAX || phases[current].kind != "after") {
        current = open ("after", "after start-up");
      }
      target = current;
    }
    phases[target].rows.push_back (&c);
    phases[target].calls += c.isNote () ? 0 : 1;
  }
  return phases;
}

std::string
registerName (uint64_t reg)
{
  switch (reg) {
    case EFI_SMM_SAVE_STATE_REGISTER_RAX: return "RAX";
    case EFI_SMM_SAVE_STATE_REGISTER_RBX: return "RBX";
    case EFI_SMM_SAVE_STATE_REGISTER_RCX: return "RCX";
    case EFI_SMM_SAVE_STATE_REGISTER_RDX: return "RDX";
    default: return "register " + std::to_string (reg);
  }
}

// The summary: the scenario, the image, the result and each expectation that failed.
void
renderSummary (std::string &out, const RunReport &report, Runner &runner)
{
  // Summary.
  std::string result;
  // If there are several result events, the last one with text wins. The pass or fail colour comes
  // from report.passed () and does not depend on this text.
  for (const Event &e : report.events) {
    if (e.kind == "result" && !e.lines.empty ()) {
      result = e.lines.front ();
    }
  }
  out += "<section data-part=\"summary\"><h1>" + esc (runner.scenario ().title.empty () ? runner.scenario ().file : runner.scenario ().title) + "</h1>\n";
  out += "<p>scenario <span class=\"mono\">" + esc (runner.scenario ().file) + "</span>; image " +
         (report.boot.loaded ? sizeText (report.boot.imageSize) + " at <span class=\"mono\">" + hexText (report.boot.imageBase) + "</span>" : "not loaded: " + esc (report.boot.loadError)) +
         "</p>\n<p class=\"" + (report.passed () ? "pass" : "fail") + "\" data-part=\"result\">" + esc (result) + "</p>\n";
  for (const ExpectationResult &x : report.expectations) {
    if (!x.held) {
      out += "<p class=\"fail\">expectation failed: " + esc (x.what) + ": expected " + esc (x.expected) + ", got " + esc (x.actual) + "</p>\n";
    }
  }
  out += "</section>\n";
}

void
renderMemory (std::string &out, const HtmlReport::State &s)
{
  // Memory after start-up.
  out += "<section data-part=\"memory\"><h2>Memory after start-up</h2>\n";
  if (!s.taken) {
    out += "<p>start-up did not end: no memory map.</p>\n";
  } else {
    out += "<p class=\"note\" data-part=\"scale\">The strips are drawn to a logarithmic scale: a block's width grows with the logarithm of its size, so that a "
           "16-byte buffer shows beside megabytes of free memory. Each block carries its number in the table below it, which gives its name and size.</p>\n";
  }
  for (const Area &a : s.areas) {
    const bool legacy = a.start == kLegacyRegionStart;
    out += "<div data-part=\"" + std::string (legacy ? "legacy" : "smram") + "\"><h3>" + esc (a.title) + " <span class=\"mono\">" + hexText (a.start) + "-" +
           hexText (a.start + a.size - 1) + "</span> (" + sizeText (a.size) + ")</h3>\n";
    if (legacy) {
      std::string text = std::string (s.legacy.locked ? "locked" : "NOT LOCKED") + "; INT 15h vector " + formatText ("%04X:%04X", s.legacy.int15Vector >> 16, s.legacy.int15Vector & 0xFFFF);
      if (s.legacy.compatibility16Table) {
        text += formatText ("; Compatibility16 table at %05X", *s.legacy.compatibility16Table);
      }
      out += "<p>" + esc (text) + "</p>\n";
    }
    strip (out, a);
    blockTable (out, a, true);
    out += "</div>\n";
  }
  if (!s.bootBuffers.empty ()) {
    out += "<div data-part=\"boot-pool\"><h3>boot-services pool (outside SMRAM)</h3>\n";
    Area boot;
    boot.blocks = s.bootBuffers;
    blockTable (out, boot, false);
    out += "</div>\n";
  }
  out += "</section>\n";
}

void
renderTimeline (std::string &out, const RunReport &report, Platform &p)
{
  // Boot timeline.
  std::vector<Phase> phases = report.boot.loaded ? phasesOf (p) : std::vector<Phase>{};
  out += "<section data-part=\"timeline\"><h2>Timeline</h2>\n";
  if (!report.boot.loaded) {
    out += "<p>The driver was not loaded: nothing ran.</p>\n";
  } else if (p.image ().map () == nullptr) {
    out += "<p>No linker map of the image: constructors and callers unknown.</p>\n";
  }
  if (p.log ().callCount () > 0 && !p.log ().calls ().empty () && p.log ().calls ().front ().seq > 1) {
    out += "<p>The oldest calls are no longer kept: the log starts at #" + std::to_string (p.log ().calls ().front ().seq) + ".</p>\n";
  }
  if (!phases.empty ()) {
    out += "<p class=\"note\">A phase's width grows with its service calls; it carries the number its section below begins with.</p>\n";
  }
  out += phases.empty () ? "<div>" : "<div class=\"phases\">";
  for (size_t i = 0; i < phases.size (); i++) {
    const Phase &ph = phases[i];
    out += formatText ("<div class=\"%s\" style=\"flex-grow:%zu\" title=\"", ph.kind.c_str (), ph.calls + 1) + esc (std::to_string (i + 1) + ": " + ph.title) + "\">" + std::to_string (i + 1) + "</div>";
  }
  out += "</div>\n";
  for (size_t i = 0; i < phases.size (); i++) {
    const Phase &ph = phases[i];
    out += "<details open data-phase=\"" + ph.kind + "\"><summary><span class=\"key " + ph.kind + "\">" + std::to_string (i + 1) + "</span> <b>" + esc (ph.title) + "</b>" +
           (ph.status.empty () ? "" : " " + esc (ph.status)) + " &mdash; " + std::to_string (ph.calls) + (ph.calls == 1 ? " service call" : " service calls") + "</summary>\n";
    if (!ph.rows.empty ()) {
      out += "<table><tr><th>#</th><th>service</th><th>arguments</th><th>result</th><th>caller</th></tr>\n";
      for (const CallRecord *c : ph.rows) {
        if (c->isNote ()) {
          out += "<tr><td></td><td colspan=\"4\"><i>" + esc (c->note) + "</i></td></tr>\n";
          continue;
        }
        std::string args;
        for (const CallArg &a : c->args) {
          args += (args.empty () ? "" : ", ") + a.text ();
        }
        out += "<tr data-call=\"" + std::to_string (c->seq) + "\"><td class=\"num\">" + std::to_string (c->seq) + "</td><td class=\"mono line\">" + esc (c->name) + "</td><td class=\"mono\">" +
               esc (args) + "</td><td class=\"mono line\">" + esc (c->resultText ()) + (c->injected ? " [injected]" : "") + "</td><td class=\"mono line\">" +
               esc (p.image ().callerOf (c->returnAddress)) + "</td></tr>\n";
      }
      out += "</table>\n";
    }
    out += "</details>\n";
  }
  out += "</section>\n";
}

void
renderSmis (std::string &out, const RunReport &report, Platform &p, const HtmlReport::State &s)
{
  // SMIs, each with the handler's scan: what every save-state read handed it.
  out += "<section data-part=\"smis\"><h2>SMIs</h2>\n";
  size_t smiIndex = 0;
  std::vector<uint64_t> smiStarts;
  for (const CallRecord &c : p.log ().calls ()) {
    if (c.isNote () && c.note.rfind ("software SMI", 0) == 0 && c.note.find ("answered") == std::string::npos) {
      smiStarts.push_back (c.seq);
    }
  }
  for (const Event &e : report.events) {
    if (e.kind != "smi") {
      continue;
    }
    const uint64_t from = smiIndex < smiStarts.size () ? smiStarts[smiIndex] : UINT64_MAX;
    const uint64_t to = smiIndex + 1 < smiStarts.size () ? smiStarts[smiIndex + 1] : UINT64_MAX;
    smiIndex++;
    const Field::Value *matched = e.get ("matched_cpu");
    const int64_t matchedCpu = matched && std::holds_alternative<int64_t> (*matched) ? std::get<int64_t> (*matched) : -1;
    std::string heading = e.lines.empty () ? "" : e.lines.front ();
    heading.erase (0, heading.find_first_not_of (' '));  // a step's line is indented under its step
    out += "<div data-part=\"smi\"><h3>SMI " + std::to_string (smiIndex) + ": " + esc (heading) + "</h3>\n";
    std::vector<const SavedRead *> reads;
    for (const SavedRead &r : s.reads) {
      if (r.seq > from && r.seq <= to) {
        reads.push_back (&r);
      }
    }
    if (reads.empty ()) {
      out += "<p>The handler read no save state.</p>\n";
    } else {
      out += "<table data-part=\"scan\"><tr><th>#</th><th>CPU</th><th>register</th><th>width</th><th>status</th><th>value read</th></tr>\n";
      for (const SavedRead *r : reads) {
        const bool isMatch = matchedCpu >= 0 && (uint64_t)matchedCpu == r->cpu;
        out += std::string ("<tr") + (isMatch ? " class=\"matched\"" : "") + "><td class=\"num\">" + std::to_string (r->seq) + "</td><td class=\"num\">" + std::to_string (r->cpu) +
               "</td><td>" + registerName (r->reg) + "</td><td class=\"num\">" + std::to_string (r->width) + "</td><td class=\"mono\">" + esc (statusName (r->status)) +
               "</td><td class=\"num\">" + (r->value ? formatText ("%0*llX", (int)(r->width * 2), (unsigned long long)*r->value) : std::string ("not readable")) + "</td></tr>\n";
      }
      out += "</table>\n";
    }
    out += "<p>" + (matchedCpu >= 0 ? "matched CPU " + std::to_string (matchedCpu) : std::string ("no CPU matched")) + "</p></div>\n";
  }
  if (smiIndex == 0) {
    out += "<p>No SMI was raised.</p>\n";
  }
  out += "</section>\n";
}

// The audit: instructions run and bytes read and written per phase and region, and the outside bytes
// read twice. Phases stand in the order the run went through them, as in the timeline: constructors,
// the module entry, destructors, then SMIs and notifications as they came.
void
renderAudit (std::string &out, MemoryAudit &audit)
{
  std::vector<std::string> phaseNames, regions;
  std::map<std::string, bool> inside, smiPhase, inSmi;
  std::map<std::pair<std::string, std::string>, const AuditEntry *> cell;
  std::map<std::string, uint64_t> instructions;
  for (const PhaseSummary &ph : audit.phases ()) {
    if (std::find (phaseNames.begin (), phaseNames.end (), ph.name) == phaseNames.end ()) {
      phaseNames.push_back (ph.name);
    }
    smiPhase[ph.name] = smiPhase[ph.name] || ph.smi;
  }
  auto rank = [] (const std::string &phase) { return phase.rfind ("constructor ", 0) == 0 ? 0 : phase == "entry" ? 1 : phase.rfind ("destructor ", 0) == 0 ? 2 : 3; };
  std::stable_sort (phaseNames.begin (), phaseNames.end (), [&] (const std::string &a, const std::string &b) { return rank (a) < rank (b); });
  for (const AuditEntry &a : audit.entries ()) {
    instructions[a.phase] += a.instructions;
    if (a.bytesRead == 0 && a.bytesWritten == 0) {
      continue;  // fetches alone: counted in the instructions row
    }
    if (std::find (regions.begin (), regions.end (), a.region) == regions.end ()) {
      regions.push_back (a.region);
    }
    inside[a.region] = a.insideSmram;
    inSmi[a.region] = inSmi[a.region] || (!a.insideSmram && smiPhase[a.phase]);
    cell[{ a.region, a.phase }] = &a;
  }
  std::stable_sort (regions.begin (), regions.end (), [&] (const std::string &a, const std::string &b) { return inside[a] > inside[b]; });
  out += "<section data-part=\"audit\"><h2>Accesses by phase and region</h2>\n<p data-part=\"caption\">What the image did in each phase (emulated engine): the first row counts "
         "the instructions it ran, every other row the bytes it read / wrote in one region. Inside SMRAM in blue; outside SMRAM in grey at start-up, where the driver uses the "
         "boot services, their tables and the legacy region, and in red in an SMI, where a handler must not touch it.</p>\n";
  out += "<table><tr><th>region</th>";
  for (const std::string &ph : phaseNames) {
    out += "<th class=\"phase\">" + esc (ph) + "</th>";
  }
  out += "</tr>\n<tr class=\"instructions\"><td>instructions run</td>";
  for (const std::string &ph : phaseNames) {
    out += instructions[ph] ? "<td class=\"heat\">" + std::to_string (instructions[ph]) + "</td>" : std::string ("<td></td>");
  }
  out += "</tr>\n";
  for (const std::string &r : regions) {
    out += std::string ("<tr") + (inside[r] ? "" : inSmi[r] ? " class=\"outside in-smi\"" : " class=\"outside\"") + " data-region=\"" + esc (r) + "\"><td>" + esc (r) +
           (inside[r] ? "" : " (outside SMRAM)") + "</td>";
    for (const std::string &ph : phaseNames) {
      auto it = cell.find ({ r, ph });
      if (it == cell.end ()) {
        out += "<td></td>";
        continue;
      }
      const AuditEntry &a = *it->second;
      const double total = (double)(a.bytesRead + a.bytesWritten);
      const int shade = (int)std::min (200.0, 40.0 * std::log10 (total + 1.0));
      const std::string colour = inside[r]      ? formatText ("rgb(%d,%d,255)", 255 - shade, 255 - shade / 2)
                                 : smiPhase[ph] ? formatText ("rgb(255,%d,%d)", 255 - shade, 255 - shade)
                                                : formatText ("rgb(%d,%d,%d)", 255 - shade / 2, 255 - shade / 2, 255 - shade / 2);
      out += "<td class=\"heat\" style=\"background:" + colour + "\" title=\"" + esc (ph + ": " + r + ", first " + (a.firstFunction.empty () ? hexText (a.firstPc) : a.firstFunction)) + "\">" +
             std::to_string (a.bytesRead) + "/" + std::to_string (a.bytesWritten) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  if (!audit.doubleFetches ().empty ()) {
    out += "<h3>Outside bytes read twice in one phase</h3>\n<table><tr><th>phase</th><th>region</th><th>address</th><th>bytes</th><th>first</th><th>again</th></tr>\n";
    for (const DoubleFetch &d : audit.doubleFetches ()) {
      out += "<tr><td>" + esc (d.phase) + "</td><td>" + esc (d.region) + "</td><td class=\"num\">" + hexText (d.address) + "</td><td class=\"num\">" + std::to_string (d.bytes) +
             "</td><td class=\"mono\">" + esc (audit.describe (d.firstPc)) + "</td><td class=\"mono\">" + esc (audit.describe (d.secondPc)) + "</td></tr>\n";
    }
    out += "</table>\n";
  }
  out += "</section>\n";
}

}  // namespace

// The report is passed in, but the call log, image and audit are read from the runner while
// rendering, so its platform must still exist.
std::string
HtmlReport::render (const RunReport &report, Runner &runner) const
{
  // The sections below dereference the platform, so a run that ended before one was built gets
  // this short page instead.
  if (runner.platform () == nullptr) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarvelo run</title></head><body><p>The run built no platform.</p></body></html>\n";
  }
  Platform &p = *runner.platform ();
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarvelo run: " + esc (runner.scenario ().file) + "</title>\n<style>" + kStyle +
                    "</style></head><body>\n";
  renderSummary (out, report, runner);
  renderMemory (out, *state_);
  renderTimeline (out, report, p);
  renderSmis (out, report, p, *state_);
  if (MemoryAudit *audit = runner.audit ()) {
    renderAudit (out, *audit);
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace sim::scenario
