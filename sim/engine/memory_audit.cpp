#include "sim/engine/memory_audit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/poison.h"
#include "sim/core/call_log.h"
#include "sim/core/service_calls.h"
#include "sim/core/service_inputs.h"
#include "sim/core/text.h"
#include "sim/core/image.h"
#include "sim/core/image_map.h"
#include "sim/core/memory.h"
#include "sim/core/names.h"
#include "sim/core/pool.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/engine/loaded_image.h"
#include "sim/core/tables.h"

namespace sim {

std::string
PoisonFinding::text () const
{
  const std::string from = !function.empty () ? function : formatText ("0x%llx", (unsigned long long)pc);
  const bool write = where.rfind ("a write", 0) == 0;
  return formatText ("%llu %s of uninitialised SMRAM left SMRAM in %s (%llu %s %s %s, the first during %s)", (unsigned long long)bytes,
                     bytes == 1 ? "byte" : "bytes", where.c_str (), (unsigned long long)times,
                     write ? (times == 1 ? "write" : "writes") : (times == 1 ? "call" : "calls"), write ? "by" : "from", from.c_str (), phase.c_str ());
}

MemoryAudit::MemoryAudit (Platform &platform, EmulatedImageEngine &engine) : platform_ (platform), engine_ (engine)
{
  std::span<uint8_t> stack = platform_.memory ().smmStack ();
  stackLow_ = (uint64_t)(uintptr_t)stack.data ();
  stackHigh_ = stackLow_ + stack.size ();
  format::fillPoison (stack.data (), stack.size ());
  dirtyLow_ = stackHigh_;
  platform_.memory ().smramPool ().setPoisonFill (true);
  platform_.calls ().setInputHook ([this] (Service id, std::span<const Arg> args, uint64_t returnAddress) { onServiceInputs (id, args, returnAddress); });
  engine_.engine ().setObserver ([this] (const EngineAccess &a) { onAccess (a); });
  engine_.setCallHook ([this] (uint64_t function, bool begin) { onCall (function, begin); });
  engine_.setNativeCallHook ([this] (uint64_t target, uint64_t returnAddress, std::optional<Service> entered) { onNativeCall (target, returnAddress, entered); });
}

MemoryAudit::~MemoryAudit ()
{
  engine_.engine ().setObserver (nullptr);
  engine_.setCallHook (nullptr);
  engine_.setNativeCallHook (nullptr);
  platform_.calls ().setInputHook (nullptr);
  platform_.memory ().smramPool ().setPoisonFill (false);
}

bool
MemoryAudit::functionStart (uint64_t pc)
{
  if (!startsRead_ && platform_.image ().size () != 0) {
    startsRead_ = true;
    if (const ImageMap *map = platform_.image ().map ()) {
      for (const ImageSymbol &s : map->symbols ()) {
        if (s.code) {
          functionStarts_.insert (platform_.image ().base () + s.rva);
        }
      }
    }
  }
  return functionStarts_.count (pc) != 0;
}

// Everything below RSP is dead: what was written there since the last refill is poisoned again, so
// that each function finds its frame as a fresh one would be, whatever ran at that depth before.
void
MemoryAudit::refillStack ()
{
  const uint64_t rsp = engine_.engine ().stackPointer ();
  if (rsp <= stackLow_ || rsp > stackHigh_) {
    return;
  }
  if (dirtyLow_ < rsp) {
    const uint64_t low = std::max (dirtyLow_, stackLow_);
    format::fillPoison ((uint8_t *)(uintptr_t)low, rsp - low);
  }
  dirtyLow_ = rsp;
}

void
MemoryAudit::addPoison (const std::string &where, uint64_t bytes, uint64_t address, uint64_t pc)
{
  const std::string function = describe (pc);
  const std::string key = where + "|" + (function.empty () ? formatText ("0x%llx", (unsigned long long)pc) : function);
  auto it = poisonIndex_.find (key);
  if (it != poisonIndex_.end ()) {
    poison_[it->second].times++;
    return;
  }
  PoisonFinding f;
  f.phase = current_ != SIZE_MAX ? phases_[current_].name : "outside any call";
  f.where = where;
  f.bytes = bytes;
  f.address = address;
  f.pc = pc;
  f.function = function;
  poison_.push_back (std::move (f));
  poisonIndex_.emplace (key, poison_.size () - 1);
}

// A call of image code begins: its inputs (records, names, GUIDs...) must carry no poison.
void
MemoryAudit::onServiceInputs (Service id, std::span<const Arg> args, uint64_t returnAddress)
{
  if (engine_.engine ().depth () == 0) {
    return;  // the simulator's own call, not the image's
  }
  for (const ServiceInput &in : serviceInputs (id, args)) {
    const format::PoisonScan scan = format::scanPoison (in.bytes.data (), in.bytes.size ());
    if (scan.bytes != 0) {
      addPoison (std::string (serviceInfo (id).member ()) + "'s " + in.what, scan.bytes, in.address != 0 ? in.address + scan.first : 0, returnAddress);
    }
  }
}

// The bytes image code wrote outside SMRAM in this phase, as it wrote them: runs of poison among them.
void
MemoryAudit::flushOutsideWrites ()
{
  std::vector<uint8_t> run;
  uint64_t start = 0;
  auto scan = [&] {
    const format::PoisonScan s = format::scanPoison (run.data (), run.size ());
    if (s.bytes != 0) {
      const uint64_t at = start + s.first;
      addPoison ("a write to " + regionOf (at), s.bytes, at, outsideWrites_[at].second);
    }
  };
  uint64_t next = 0;
  for (const auto &[address, written] : outsideWrites_) {
    if (run.empty () || address != next) {
      if (!run.empty ()) {
        scan ();
      }
      run.clear ();
      start = address;
    }
    run.push_back (written.first);
    next = address + 1;
  }
  if (!run.empty ()) {
    scan ();
  }
  outsideWrites_.clear ();
}

// The returned index stays valid because phases are only appended. The read counts start over
// here, so a byte read once in each of two phases is no double fetch.
size_t
MemoryAudit::openPhase (std::string name, bool smi)
{
  PhaseSummary s;
  s.name = std::move (name);
  s.smi = smi;
  phases_.push_back (std::move (s));
  outsideReads_.clear ();
  return phases_.size () - 1;
}

// An engine call begins or ends: the entry, a constructor or destructor (called through the loader's
// trampolines), an SMI handler or a notify function; nested calls end back in the phase they interrupted.
void
MemoryAudit::onCall (uint64_t function, bool begin)
{
  flushOutsideWrites ();
  refillNext_ = true;
  if (!begin) {
    if (!callPhases_.empty ()) {
      callPhases_.pop_back ();
    }
    current_ = callPhases_.empty () ? SIZE_MAX : callPhases_.back ();
    outsideReads_.clear ();
    return;
  }
  std::string name;
  bool smi = false;
  const std::vector<TableEntryCall> &table = platform_.image ().tableCalls ();
  if (function == loadedEntryPoint (platform_.image ().base ())) {
    name = "entry";
  } else if (!table.empty () && !table.back ().returned && describe (function) == table.back ().name + "+0x0") {
    name = (table.back ().destructor ? "destructor " : "constructor ") + table.back ().name;
  } else {
    for (const SwHandler &h : platform_.smmCpus ().swHandlers ()) {
      if ((uint64_t)(uintptr_t)h.function == function) {
        smi = true;
      }
    }
    if (smi) {
      name = "SMI #" + std::to_string (++smiCount_);
    } else {
      name = "notification";
      std::string where = describe (function);
      if (!where.empty ()) {
        name += " " + where.substr (0, where.find ('+'));
      }
    }
  }
  current_ = openPhase (name, smi);
  callPhases_.push_back (current_);
}

// Gives an empty string without a map or for an address outside the image. The map works on
// offsets, hence the subtraction of the base.
std::string
MemoryAudit::describe (uint64_t pc) const
{
  const ImageMap *map = platform_.image ().map ();
  if (map == nullptr || !platform_.image ().contains (pc)) {
    return {};
  }
  return map->describe (pc - platform_.image ().base ());
}

void
MemoryAudit::refreshAllocations ()
{
  // Remembering the call count lets classify keep this list until the log has counted another
  // call.
  allocationsAt_ = platform_.log ().callCount ();
  allocations_.clear ();
  for (const Allocation &a : platform_.memory ().liveAllocations ()) {
    Interval i;
    i.start = a.address;
    i.end = a.address + a.size;
    i.insideSmram = a.pool == PoolId::Smram;
    i.region = std::string (a.pool == PoolId::Smram ? "SMRAM buffer #" : "boot buffer #") + std::to_string (a.seq) + " (" + a.owner + ")";
    allocations_.push_back (std::move (i));
  }
  // The binary search in classify needs the intervals in order of their start.
  std::sort (allocations_.begin (), allocations_.end (), [] (const Interval &a, const Interval &b) { return a.start < b.start; });
  // A cached interval may describe a buffer that has since been freed or replaced, so the cache
  // goes with the old list.
  for (Interval &r : recent_) {
    r = Interval{};
  }
  // The fixed regions are built once, as soon as an image is present. Their order matters, because
  // classify takes the first that matches.
  if (fixed_.empty () && platform_.image ().size () != 0) {
    const uint64_t base = platform_.image ().base ();
    fixed_.push_back ({ base, base + 4096, "image headers", true });
    for (const LoadedSection &s : loadedSections (base)) {
      // Sections are widened to whole pages, so that accesses to the padding still count as the
      // section: a size of 4097 becomes 8192.
      fixed_.push_back ({ s.start, s.start + ((s.size + 4095) & ~4095ull), "image " + s.name, true });
    }
    std::span<uint8_t> stack = platform_.memory ().smmStack ();
    fixed_.push_back ({ (uint64_t)(uintptr_t)stack.data (), (uint64_t)(uintptr_t)stack.data () + stack.size (), "SMM stack", true });
    // System objects can lie on either side of SMRAM, so each one's side is looked up instead of
    // assumed.
    auto object = [&] (const void *p, size_t size, const char *name) {
      fixed_.push_back ({ (uint64_t)(uintptr_t)p, (uint64_t)(uintptr_t)p + size, name, platform_.memory ().inSmram (p, size) });
    };
    object (platform_.tables ().smst (), sizeof (EFI_SMM_SYSTEM_TABLE2), "SMM system table");
    object (platform_.protocols ().smmCpu (), sizeof (EFI_SMM_CPU_PROTOCOL), "SMM CPU protocol");
    object (platform_.protocols ().swDispatch2 (), sizeof (EFI_SMM_SW_DISPATCH2_PROTOCOL), "SMM software-SMI dispatch protocol");
    object (platform_.tables ().systemTable (), sizeof (EFI_SYSTEM_TABLE), "system table");
    object (platform_.tables ().systemTable ()->ConfigurationTable, platform_.tables ().systemTable ()->NumberOfTableEntries * sizeof (EFI_CONFIGURATION_TABLE),
            "system configuration table");
    object (platform_.tables ().bootServices (), sizeof (EFI_BOOT_SERVICES), "boot services table");
    object (platform_.tables ().runtimeServices (), sizeof (EFI_RUNTIME_SERVICES), "runtime services table");
    object (platform_.protocols ().smmBase2 (), sizeof (EFI_SMM_BASE2_PROTOCOL), "SMM base protocol (boot database)");
    object (platform_.protocols ().smmAccess2 (), sizeof (EFI_SMM_ACCESS2_PROTOCOL), "SMM access protocol (boot database)");
    if (platform_.image ().loadedImage () != nullptr) {
      object (platform_.image ().loadedImage (), sizeof (EFI_LOADED_IMAGE_PROTOCOL), "loaded image protocol");
    }
    fixed_.push_back ({ kLegacyRegionStart, kLegacyRegionStart + kLegacyRegionSize, "E0000h-FFFFFh", false });
    fixed_.push_back ({ 0, kLegacyRegionStart, "memory below E0000h", false });
  }
}

// Tries the cached intervals, then the fixed regions, live allocations, protocol instances, the
// SMM object area and finally the bare page, so that the more specific name wins. The reference
// points into the cache and holds only until its slot is reused or a refresh resets it.
const MemoryAudit::Interval &
MemoryAudit::classify (uint64_t address)
{
  if (allocationsAt_ != platform_.log ().callCount ()) {
    refreshAllocations ();
  }
  for (const Interval &r : recent_) {
    // The unsigned subtraction checks both bounds at once: for [0x1000, 0x1100), address 0xFFF
    // wraps to a huge value and fails, while 0x1080 gives 0x80, below 0x100.
    if (address - r.start < r.end - r.start) {
      return r;
    }
  }
  Interval found;
  bool done = false;
  for (const Interval &f : fixed_) {
    if (address - f.start < f.end - f.start) {
      found = f;
      done = true;
      break;
    }
  }
  if (!done) {
    // This finds the first allocation that starts after the address, so only the one before it can
    // hold the address. With buffers at [0x1000, 0x1100) and [0x2000, 0x2040), 0x1080 lands in the
    // first, and 0x1200 fails the end check and stays unclaimed.
    auto it = std::upper_bound (allocations_.begin (), allocations_.end (), address, [] (uint64_t a, const Interval &i) { return a < i.start; });
    if (it != allocations_.begin () && address < std::prev (it)->end) {
      found = *std::prev (it);
      done = true;
    }
  }
  if (!done) {
    // A protocol instance installed by a component (size unknown: up to 256 bytes from its start, and
    // the nearest start wins, since instances among the SMM objects lie side by side: the next start
    // after the address ends it).
    const ProtocolDatabase *nearestDb = nullptr;
    const ProtocolDatabase::Entry *nearestEntry = nullptr;
    uint64_t nearest = 256, nextStart = UINT64_MAX;
    for (const ProtocolDatabase *db : { &platform_.protocols ().smm (), &platform_.protocols ().boot () }) {
      for (const ProtocolDatabase::Entry &e : db->entries ()) {
        const uint64_t start = (uint64_t)(uintptr_t)e.interface;
        if (address - start < nearest) {
          nearest = address - start;
          nearestDb = db;
          nearestEntry = &e;
        } else if (start > address) {
          nextStart = std::min (nextStart, start);
        }
      }
    }
    if (nearestEntry != nullptr) {
      const uint64_t start = address - nearest;
      // With instances at 0x5000 and 0x5040, address 0x5010 gives nearest 0x10 and the interval
      // [0x5000, 0x5040); without the second instance it would end at 0x5100.
      found = { start, std::min (start + 256, nextStart), "protocol " + guidName (nearestEntry->guid) + " (" + std::string (nearestDb->name ()) + " database)",
                platform_.memory ().inSmram (nearestEntry->interface) };
      done = true;
    }
  }
  if (!done) {
    std::span<uint8_t> objects = platform_.memory ().smmObjects ();
    const uint64_t start = (uint64_t)(uintptr_t)objects.data ();
    if (address - start < objects.size ()) {
      found = { start, start + objects.size (), "SMM objects", true };
      done = true;
    }
  }
  if (!done) {
    // Nothing more precise is known, so the result covers just this page and a neighbouring page
    // is classified on its own.
    const uint64_t page = address & ~4095ull;
    found.start = page;
    found.end = page + 4096;
    found.insideSmram = platform_.memory ().inSmram ((const void *)(uintptr_t)address);
    found.region = found.insideSmram ? "SMRAM (free pool memory)" : platform_.memory ().inBootPool ((const void *)(uintptr_t)address) ? "boot pool (free)"
                                                                                                                                      : "host memory";
  }
  // The cache is a ring: the oldest slot is overwritten, and the index wraps at the array's size.
  recent_[recentNext_] = std::move (found);
  const Interval &r = recent_[recentNext_];
  recentNext_ = (recentNext_ + 1) % std::size (recent_);
  return r;
}

std::string
MemoryAudit::regionOf (uint64_t address, bool *insideSmram)
{
  const Interval &r = classify (address);
  if (insideSmram != nullptr) {
    *insideSmram = r.insideSmram;
  }
  return r.region;
}

AuditEntry &
MemoryAudit::entryFor (const Interval &region, uint64_t pc)
{
  // The key holds the phase index, not its name, so two notifications with the same name keep
  // separate totals. The index map stores positions, since pointers would break when entries_
  // grows.
  auto key = std::make_pair (current_, region.region);
  auto it = entryIndex_.find (key);
  if (it == entryIndex_.end ()) {
    AuditEntry e;
    e.phase = phases_[current_].name;
    e.region = region.region;
    e.insideSmram = region.insideSmram;
    e.firstPc = pc;
    e.firstFunction = describe (pc);
    entries_.push_back (std::move (e));
    it = entryIndex_.emplace (key, entries_.size () - 1).first;
  }
  return entries_[it->second];
}

void
MemoryAudit::onAccess (const EngineAccess &a)
{
  if (current_ == SIZE_MAX) {
    current_ = openPhase ("outside any call", false);
  }
  const EmulatedEngine &engine = engine_.engine ();
  if (a.kind == AccessKind::Fetch) {
    if (!engine.inCode (a.address)) {
      callPc_ = a.pc;  // a native call: judged when it returns (onNativeCall)
      refillStack ();
      return;
    }
    if (refillNext_ || functionStart (a.address)) {
      refillNext_ = false;
      refillStack ();
    }
    phases_[current_].instructions++;
    if (lastFetch_.phase != current_) {
      lastFetch_ = { current_, &entryFor (classify (a.address), a.pc) };
    }
    lastFetch_.entry->instructions++;
    return;
  }
  if (a.kind == AccessKind::Write && a.address - stackLow_ < stackHigh_ - stackLow_) {
    dirtyLow_ = std::min (dirtyLow_, a.address);
  }
  const Interval &r = classify (a.address);
  AuditEntry &e = entryFor (r, a.pc);
  lastFetch_.phase = SIZE_MAX;  // entries_ may have moved
  if (a.kind == AccessKind::Write) {
    e.bytesWritten += a.size;
    e.lowestWrite = std::min (e.lowestWrite, a.address);
    e.highestWrite = std::max (e.highestWrite, a.address + a.size);
    if (!r.insideSmram) {
      phases_[current_].outsideWritten += a.size;
      for (uint32_t i = 0; i < a.size && i < 8; i++) {
        outsideWrites_[a.address + i] = { (uint8_t)(a.value >> (8 * i)), a.pc };
      }
    }
    return;
  }
  e.bytesRead += a.size;
  if (r.insideSmram) {
    return;
  }
  phases_[current_].outsideRead += a.size;
  for (uint64_t b = a.address; b < a.address + a.size; b++) {
    auto &seen = outsideReads_[b];
    if (++seen.first == 2) {
      DoubleFetch *last = doubleFetches_.empty () ? nullptr : &doubleFetches_.back ();
      if (last != nullptr && last->phase == phases_[current_].name && last->region == r.region && last->secondPc == a.pc) {
        last->bytes++;
      } else {
        doubleFetches_.push_back ({ phases_[current_].name, r.region, b, 1, seen.second, a.pc });
      }
    } else if (seen.first == 1) {
      seen.second = a.pc;
    }
  }
}

// A native call is judged by what it entered, not by where the image loaded the pointer from: a service
// of the SMM environment, or anything else (a boot, runtime or legacy service, a callout trap, host
// code that is no service), which from SMM is a call out of SMRAM.
void
MemoryAudit::onNativeCall (uint64_t target, uint64_t returnAddress, std::optional<Service> entered)
{
  if (current_ == SIZE_MAX) {
    current_ = openPhase ("outside any call", false);
  }
  AuditCall c;
  c.phase = phases_[current_].name;
  c.target = target;
  c.pc = callPc_;
  c.returnAddress = returnAddress;
  c.caller = describe (returnAddress);
  // Without a registry service the name stays empty, and the call counts as one out of SMM.
  c.service = entered ? serviceName (*entered) : "";
  c.smmService = entered && serviceInfo (*entered).environment () == ServiceEnvironment::Smm;
  if (!c.smmService) {
    phases_[current_].callsOut++;
  }
  calls_.push_back (std::move (c));
}

}  // namespace sim
