// The scenario file reader. Strict on purpose: a typo in a key or a value out of range is refused with
// the file, line and key, because a silently ignored line makes a scenario show something else than
// its author believes.
//
// It reads as the schema: every key of every section (README's table of keys), its range and its error
// text, in one place. The checks every key goes through (unknown keys, types, ranges, did-you-mean)
// are the checked reader's (settings/checked_table.h), shared with the platform settings files.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "format/status_names.h"
#include "sim/core/platform.h"
#include "format/guid_names.h"
#include "format/host/strings.h"
#include "settings/checked_table.h"
#include "sim/core/text.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/scenario.h"
#include "sim/core/names.h"

namespace sim::scenario {

// These spellings are also the file syntax: readWhen() compares a value with them, so changing one
// here changes what scenario files may say. The "?" is only reached for a value outside the enum.
std::string_view
whenName (When when)
{
  switch (when) {
    case When::Boot: return "boot";
    case When::AfterBoot: return "after-boot";
    case When::Absent: return "absent";
  }
  return "?";
}

namespace {

// The highest CPU index a step may name at all; the platform's own number is checked once the file is read.
constexpr uint64_t kMaxCpuIndex = 4095;

struct ProtocolKeyName {
  ProtocolId id;
  std::string_view key;
};

// The single list of protocol keys: protocolKey(), protocolFromKey() and allProtocols() all search
// or walk it, and overlay() accepts under [protocols] just the keys found here. A ProtocolId
// without a row could not be set by a file and would print as "?".
constexpr std::array<ProtocolKeyName, 12> kProtocolKeys = { {
    { ProtocolId::SmmBase2, "smm-base2" },
    { ProtocolId::SmmAccess2, "smm-access2" },
    { ProtocolId::SmmSwDispatch2, "smm-sw-dispatch2" },
    { ProtocolId::SmmCpu, "smm-cpu" },
    { ProtocolId::SmmStatusCode, "smm-status-code" },
    { ProtocolId::StatusCodeRuntime, "status-code-runtime" },
    { ProtocolId::SmmVariable, "smm-variable" },
    { ProtocolId::PcdSmm, "pcd-smm" },
    { ProtocolId::PcdBoot, "pcd-boot" },
    { ProtocolId::LegacyBios, "legacy-bios" },
    { ProtocolId::LegacyRegion2, "legacy-region2" },
    { ProtocolId::FirmwareVolume2, "firmware-volume2" },
} };

}  // namespace

// An id without a row gives "?" instead of an error, so the result can go straight into a message.
std::string_view
protocolKey (ProtocolId id)
{
  for (const auto &p : kProtocolKeys) {
    if (p.id == id) {
      return p.key;
    }
  }
  return "?";
}

// The match is exact and case-sensitive. An unknown key is returned as nullopt rather than thrown,
// because only the caller knows the file and line to report.
std::optional<ProtocolId>
protocolFromKey (std::string_view key)
{
  for (const auto &p : kProtocolKeys) {
    if (p.key == key) {
      return p.id;
    }
  }
  return std::nullopt;
}

// The vector is built on the first call from the key table, in table order, and lives until the
// program ends, so callers may keep the reference.
const std::vector<ProtocolId> &
allProtocols ()
{
  static const std::vector<ProtocolId> all = [] {
    std::vector<ProtocolId> v;
    for (const auto &p : kProtocolKeys) {
      v.push_back (p.id);
    }
    return v;
  }();
  return all;
}

// A protocol no file mentions has no map entry and counts as present at boot. A scenario therefore
// lists only what differs from that.
When
Scenario::when (ProtocolId id) const
{
  auto it = protocols.find (id);
  return it == protocols.end () ? When::Boot : it->second;
}

// Matches by name alone and returns the first hit, although overlay() lets two variables share a
// name under different GUIDs. The pointer goes into the vector, so it is valid only until the list
// is changed.
const ScenarioVariable *
Scenario::variable (std::string_view name) const
{
  for (const ScenarioVariable &v : variables) {
    if (v.name == name) {
      return &v;
    }
  }
  return nullptr;
}

std::optional<EFI_STATUS>
statusFromName (std::string_view text)
{
  if (text.empty ()) {
    return std::nullopt;
  }
  if (text.size () > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    for (char c : text.substr (2)) {
      int digit = std::isdigit ((unsigned char)c) ? c - '0' : std::isxdigit ((unsigned char)c) ? (std::tolower ((unsigned char)c) - 'a' + 10)
                                                                                               : -1;
      if (digit < 0 || value >> 60 != 0) {
        return std::nullopt;
      }
      value = value << 4 | (uint64_t)digit;
    }
    return value;
  }
  std::string wanted (text);
  if (wanted.rfind ("EFI_", 0) != 0) {
    wanted = "EFI_" + wanted;
  }
  EFI_STATUS status = 0;
  if (::format::StatusFromName (wanted.c_str (), &status)) {
    return status;
  }
  return std::nullopt;
}

// Tries the 36-character registry form first, then a known name. Text that scans as a GUID but
// fails the round trip is refused at once and not tried as a name.
std::optional<EFI_GUID>
guidFromText (std::string_view text)
{
  unsigned d1, d2, d3, b[8];
  std::string s (text);
  int used = 0;
  // The widths in the format are maxima, so sscanf alone would take shorter groups. The length of
  // 36 together with %n, which must also report 36, ties the match to the whole text. %n does not
  // count as a conversion, hence 11 and not 12.
  if (s.size () == 36 &&
      std::sscanf (s.c_str (), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                   &b[5], &b[6], &b[7], &used) == 11 &&
      used == 36) {
    EFI_GUID g{ d1, (UINT16)d2, (UINT16)d3, {} };
    for (int i = 0; i < 8; i++) {
      g.Data4[i] = (UINT8)b[i];
    }
    // Reject what sscanf tolerates (signs, spaces): the canonical text must round-trip.
    std::string upper = s;
    // Both sides are compared in upper case, so a file may write the hex digits in either case.
    std::transform (upper.begin (), upper.end (), upper.begin (), [] (unsigned char c) { return (char)std::toupper (c); });
    if (guidString (g) == upper) {
      return g;
    }
    return std::nullopt;
  }
  // A name the simulator knows, from the table the call log names GUIDs by.
  if (const EFI_GUID *g = ::format::guidNamed (text.data (), text.size ()); g != nullptr) {
    return *g;
  }
  return std::nullopt;
}

namespace {

using settings::join;
using settings::lineOf;
using settings::typeName;

[[noreturn]] void
raiseScenarioError (const settings::FileError &error)
{
  throw ScenarioError (error.file (), error.line (), error.key (), error.problem ());
}

// A string naming a numeric build setting stands for its value.
settings::CheckedTable::NamedValue
settingNames (const settings::BuildSettings &buildSettings)
{
  return [&buildSettings] (const std::string &name) -> std::optional<uint64_t> {
    for (const settings::SettingInfo &s : settings::settingTable ()) {
      if (s.kind != settings::SettingKind::Ascii && s.key == name) {
        return buildSettings.number (s.key);
      }
    }
    return std::nullopt;
  };
}

// One table of a scenario file: the checked reader, refusing as ScenarioError, with the values only
// scenarios have (statuses, GUIDs, 64-bit unsigned values).
class Reader : public settings::CheckedTable {
 public:
  // `settings`: what a string naming a build setting stands for in this file.
  Reader (const std::string &file, const toml::table &table, std::string path, const settings::BuildSettings &settings)
    : CheckedTable (file, table, std::move (path), raiseScenarioError, settingNames (settings)), settings_ (settings) {}
  // A table inside this one, read under the same file and settings.
  Reader inner (const toml::table &table, std::string path) const { return Reader (CheckedTable::inner (table, std::move (path)), settings_); }

  // An array of tables ([[name]]); each element handed to fn with its path "name[i]".
  template <class F>
  bool tables (std::string_view key, F &&fn)
  {
    return CheckedTable::tables (key, [&] (CheckedTable &element, uint32_t line) {
      Reader elementReader (element, settings_);
      fn (elementReader, line);
    });
  }

  // A 64-bit unsigned value: TOML integers are signed, so values with the top bit set are written as
  // hex strings ("0x8000000000000000").
  std::optional<uint64_t> unsignedValue (std::string_view key, uint64_t max = UINT64_MAX)
  {
    const toml::node *n = node (key);
    if (n == nullptr) {
      return std::nullopt;
    }
    if (n->is_string () && !namedValue (*n)) {
      std::string text = n->as_string ()->get ();
      std::optional<EFI_STATUS> v = text.rfind ("0x", 0) == 0 ? statusFromName (text) : std::nullopt;
      if (!v || *v > max) {
        fail (*n, key, "expected an unsigned integer (hex strings allowed), found \"" + text + "\"");
      }
      return *v;
    }
    return (uint64_t)checkInteger (*n, key, 0, max);
  }

  // Only strings are taken, even for a numeric status, because error codes have the top bit set
  // and do not fit a TOML integer as positive numbers.
  std::optional<EFI_STATUS> status (std::string_view key)
  {
    const toml::node *n = node (key);
    if (n == nullptr) {
      return std::nullopt;
    }
    if (!n->is_string ()) {
      fail (*n, key, std::string ("expected a status name such as \"EFI_NOT_FOUND\", found ") + typeName (*n));
    }
    std::optional<EFI_STATUS> s = statusFromName (n->as_string ()->get ());
    if (!s) {
      fail (*n, key, "unknown status \"" + n->as_string ()->get () + "\" (write e.g. \"EFI_NOT_FOUND\" or \"0x800000000000000E\")");
    }
    return s;
  }

  std::optional<EFI_GUID> guid (std::string_view key)
  {
    const toml::node *n = node (key);
    if (n == nullptr) {
      return std::nullopt;
    }
    if (!n->is_string ()) {
      fail (*n, key, std::string ("expected a GUID string, found ") + typeName (*n));
    }
    std::optional<EFI_GUID> g = guidFromText (n->as_string ()->get ());
    if (!g) {
      fail (*n, key, "not a GUID: \"" + n->as_string ()->get () + "\" (registry format 8-4-4-4-12 or a known name)");
    }
    return g;
  }

 private:
  Reader (const CheckedTable &table, const settings::BuildSettings &settings) : CheckedTable (table), settings_ (settings) {}

  const settings::BuildSettings &settings_;
};

struct RegisterName {
  std::string_view name;
  uint32_t id;
};

// Maps the register keys of a [[cpu]] or saved entry to the save state ids of the SMM CPU
// protocol. Rows with an empty name are skipped by readCpu().
constexpr std::array<RegisterName, 28> kSaveStateRegisters = { {
    { "es", EFI_SMM_SAVE_STATE_REGISTER_ES },
    { "cs", EFI_SMM_SAVE_STATE_REGISTER_CS },
    { "ss", EFI_SMM_SAVE_STATE_REGISTER_SS },
    { "ds", EFI_SMM_SAVE_STATE_REGISTER_DS },
    { "fs", EFI_SMM_SAVE_STATE_REGISTER_FS },
    { "gs", EFI_SMM_SAVE_STATE_REGISTER_GS },
    { "r8", EFI_SMM_SAVE_STATE_REGISTER_R8 },
    { "r9", EFI_SMM_SAVE_STATE_REGISTER_R9 },
    { "r10", EFI_SMM_SAVE_STATE_REGISTER_R10 },
    { "r11", EFI_SMM_SAVE_STATE_REGISTER_R11 },
    { "r12", EFI_SMM_SAVE_STATE_REGISTER_R12 },
    { "r13", EFI_SMM_SAVE_STATE_REGISTER_R13 },
    { "r14", EFI_SMM_SAVE_STATE_REGISTER_R14 },
    { "r15", EFI_SMM_SAVE_STATE_REGISTER_R15 },
    { "rax", EFI_SMM_SAVE_STATE_REGISTER_RAX },
    { "rbx", EFI_SMM_SAVE_STATE_REGISTER_RBX },
    { "rcx", EFI_SMM_SAVE_STATE_REGISTER_RCX },
    { "rdx", EFI_SMM_SAVE_STATE_REGISTER_RDX },
    { "rsp", EFI_SMM_SAVE_STATE_REGISTER_RSP },
    { "rbp", EFI_SMM_SAVE_STATE_REGISTER_RBP },
    { "rsi", EFI_SMM_SAVE_STATE_REGISTER_RSI },
    { "rdi", EFI_SMM_SAVE_STATE_REGISTER_RDI },
    { "rip", EFI_SMM_SAVE_STATE_REGISTER_RIP },
    { "rflags", EFI_SMM_SAVE_STATE_REGISTER_RFLAGS },
    { "", 0 },
    { "", 0 },
    { "", 0 },
    { "", 0 },
} };

// Byte halves are kept apart from the 16-bit names because only expectations may use them; see
// readRegisters().
constexpr std::array<std::string_view, 8> kRegisters8 = { "al", "ah", "bl", "bh", "cl", "ch", "dl", "dh" };

// Reads one CPU's registers, both for the platform's [[cpu]] list and for a step's saved list.
// Registers the file leaves out get no map entry, so "not given" stays distinct from an explicit
// 0.
ScenarioCpu
readCpu (Reader &r)
{
  ScenarioCpu cpu;
  for (const RegisterName &reg : kSaveStateRegisters) {
    // Without this test an unnamed row would be looked up as the key "", which TOML permits when
    // quoted, and stored under id 0.
    if (reg.name.empty ()) {
      continue;
    }
    // Read as an unsigned value so that a register with its top bit set can be written as a hex
    // string.
    if (std::optional<uint64_t> v = r.unsignedValue (reg.name)) {
      cpu.registers[reg.id] = *v;
    }
  }
  cpu.readStatus = r.status ("read_status");
  r.finish ();
  return cpu;
}

struct KnownVariable {
  std::string_view name;
  EFI_GUID guid;
};

// Variables whose guid may be left out. readVariable() spells out these three names in its error
// text, so a new row needs a change there as well.
const std::array<KnownVariable, 3> kKnownVariables = { {
    { "Setup", gSetupVariableGuid },
    { "DebugMessageConfig", gDebugMessageConfigGuid },
    { "EFIDebug", gEfiDebugVariableGuid },
} };

// Bounds both an explicit size and, when no size is given, the offsets in `bytes`, so that one
// mistyped offset cannot make the variable grow without limit.
constexpr uint32_t kMaxVariableSize = 0x10000;
constexpr size_t kDebugMessageConfigBytes = 74;

// Returns false when the entry asks for the variable's removal (absent = true).
bool
readVariable (Reader &r, uint32_t line, ScenarioVariable &out)
{
  std::optional<std::string> name = r.string ("name");
  if (!name || name->empty ()) {
    r.fail (r.raw (), "name", "every [[variable]] needs a name");
  }
  out.name = *name;
  out.line = line;
  // A guid given in the file wins; the table of known names only fills in a missing one.
  std::optional<EFI_GUID> guid = r.guid ("guid");
  if (!guid) {
    for (const KnownVariable &k : kKnownVariables) {
      if (k.name == *name) {
        guid = k.guid;
      }
    }
  }
  // From here down to finish() every key is read before any is acted on. This way a typo is
  // reported as an unknown key first, and also in an entry that only removes a variable.
  bool absent = r.boolean ("absent").value_or (false);
  std::optional<int64_t> size = r.integer ("size", 0, kMaxVariableSize);
  std::optional<int64_t> fill = r.integer ("fill", 0, 0xFF);
  std::optional<std::vector<uint8_t>> data = r.bytes ("data");
  // With a size, offsets must lie inside it. Without one they may go up to the maximum, and the
  // contents grow to fit further down.
  std::optional<std::map<uint32_t, uint8_t>> bytes = r.bytesByOffset ("bytes", size ? (uint32_t)*size : kMaxVariableSize);
  std::optional<uint64_t> value = r.unsignedValue ("value");
  std::optional<int64_t> preset = r.integer ("preset", 0, 0xFF);
  // Taken as a raw node because its elements are checked later, once it is known that no other
  // form of contents was given.
  const toml::node *switches = r.node ("switches");
  std::optional<int64_t> attributes = r.integer ("attributes", 0, 0xFFFFFFFF);
  out.readStatus = r.status ("read_status");
  r.finish ();
  if (!guid && !absent) {
    r.fail (r.raw (), "guid", "variable '" + *name + "' needs a guid (only Setup, DebugMessageConfig and EFIDebug have a known one)");
  }
  out.guid = guid.value_or (EFI_GUID{});
  // A removal needs only the name and guid already stored in `out`, so contents given beside it
  // are not combined or checked for conflicts.
  if (absent) {
    return false;
  }
  // `bytes` is left out of the count on purpose: it is a patch laid over whichever form was
  // chosen. With no form at all the contents come from size and fill, or start out empty.
  int forms = (data ? 1 : 0) + (value ? 1 : 0) + (preset ? 1 : 0) + (switches ? 1 : 0);
  if (forms > 1) {
    r.fail (r.raw (), "data", "give the contents once: data, value, preset or switches");
  }
  if (preset || switches) {
    // DebugMessageConfig: byte 4 selects between the preset in byte 0 and the switch bytes 5 to 21.
    out.data.assign (kDebugMessageConfigBytes, 0);
    if (preset) {
      out.data[0] = (uint8_t)*preset;
    } else {
      // Marks the switch bytes as the ones in force; the preset branch leaves this byte 0. For
      // example, switches = [5, 21] sets bytes 4, 5 and 21 to 1 and leaves the rest 0.
      out.data[4] = 1;
      if (!switches->is_array ()) {
        r.fail (*switches, "switches", std::string ("expected an array of switch byte offsets (5 to 21), found ") + typeName (*switches));
      }
      size_t index = 0;
      for (const toml::node &element : *switches->as_array ()) {
        int64_t offset = r.checkInteger (element, "switches[" + std::to_string (index++) + "]", 5, 21);
        out.data[(size_t)offset] = 1;
      }
    }
  } else if (value) {
    // A number stored little-endian in `size` bytes (8 by default).
    size_t width = size ? (size_t)*size : 8;
    out.data.assign (width, 0);
    // Stops at 8 because shifting a 64-bit value by 64 or more is undefined; wider variables keep
    // zeros in the remaining bytes. Value 0x1234 with size 2 is stored as 34 12.
    for (size_t i = 0; i < width && i < 8; i++) {
      out.data[i] = (uint8_t)(*value >> (8 * i));
    }
    // Refuses a value whose upper part would be lost: 0x1FF with size 1 leaves 1 after the shift
    // by 8. The width test comes first to keep the shift count below 64.
    if (width < 8 && (*value >> (8 * width)) != 0) {
      r.fail (r.raw (), "value", "value " + format::hex (*value) + " does not fit in " + std::to_string (width) + " bytes");
    }
  } else if (data) {
    out.data = *data;
  }
  // An explicit size has the last word on the length, cutting longer data or padding shorter data
  // with fill. data = [1, 2] with size 4 and fill 0xFF becomes 01 02 FF FF.
  if (size) {
    out.data.resize ((size_t)*size, (uint8_t)fill.value_or (0));
  } else if (fill && !data) {
    r.fail (r.raw (), "fill", "fill needs a size");
  }
  // Applied last, so single bytes override whatever the chosen form put there.
  if (bytes) {
    for (auto [offset, byte] : *bytes) {
      // Happens only when no size was given, since offsets are otherwise limited to it. The gap is
      // padded with fill: data = [1], fill = 0xFF and bytes = { 3 = 5 } give 01 FF FF 05.
      if (offset >= out.data.size ()) {
        out.data.resize (offset + 1, (uint8_t)fill.value_or (0));
      }
      out.data[offset] = byte;
    }
  }
  // When the key is missing, the default of ScenarioVariable stays in place.
  if (attributes) {
    out.attributes = (uint32_t)*attributes;
  }
  return true;
}

// Reads one row of the flash map. Only the type is required; offset, size, attributes and id
// become zero when omitted, and offsets are not compared with the flash size, so a scenario can
// describe a map that does not fit.
FlashRegionEntry
readFlashEntry (Reader &r)
{
  FlashRegionEntry e;
  // Read as a raw node because the two short names are tried before the GUID forms that guid()
  // would insist on.
  const toml::node *type = r.node ("type");
  if (type != nullptr && type->is_string ()) {
    std::string t = type->as_string ()->get ();
    if (t == "first") {
      e.type = gFlashRegionFirstTypeGuid;
    } else if (t == "volume") {
      e.type = gFlashRegionVolumeTypeGuid;
    } else if (std::optional<EFI_GUID> g = guidFromText (t)) {
      e.type = *g;
    } else {
      r.fail (*type, "type", "unknown region type \"" + t + "\" (\"first\", \"volume\" or a GUID)");
    }
  } else if (type != nullptr) {
    r.fail (*type, "type", std::string ("expected a string, found ") + typeName (*type));
  } else {
    r.fail (r.raw (), "type", "every flash map entry needs a type");
  }
  e.id = r.guid ("id").value_or (EFI_GUID{});
  e.offset = r.unsignedValue ("offset").value_or (0);
  e.size = r.unsignedValue ("size").value_or (0);
  e.attributes = (uint32_t)r.integer ("attributes", 0, 0xFFFFFFFF).value_or (0);
  r.finish ();
  return e;
}

// Starts from the defaults of FlashMapSetting, not from an inherited map. A file with a
// [flash_map] section therefore replaces the whole map of the file it extends, and keys it leaves
// out return to their defaults.
FlashMapSetting
readFlashMap (Reader &r)
{
  FlashMapSetting m;
  if (auto v = r.integer ("flash_size", 0x100, 0x1000000)) m.flashSize = (uint64_t)*v;
  if (auto v = r.integer ("volume_header_length", 0, 0xFFFF)) m.volumeHeaderLength = (uint16_t)*v;
  if (auto v = r.integer ("entry_size", 0, 0xFFFFFFFF)) m.entrySize = (uint32_t)*v;
  if (auto v = r.integer ("entries_offset", 0, 0xFFFFFFFF)) m.entriesOffset = (uint32_t)*v;
  if (auto v = r.integer ("length", 0, 0xFFFFFFFF)) m.length = (uint32_t)*v;
  if (auto v = r.string ("signature")) {
    if (v->size () != 4) {
      r.fail (*r.raw ().get ("signature"), "signature", "a signature has exactly 4 characters");
    }
    m.signature = *v;
  }
  // The checksum flag is on unless the file turns it off.
  m.checksum = r.boolean ("checksum").value_or (true);
  // Offsets in patch and flip are bounded only by 64 KiB here; the length of the finished map is
  // not known to the reader.
  if (auto p = r.bytesByOffset ("patch", 0x10000)) m.patch = *p;
  if (auto p = r.bytesByOffset ("flip", 0x10000)) m.flip = *p;
  r.tables ("entry", [&] (Reader &e, uint32_t) { m.entries.push_back (readFlashEntry (e)); });
  r.finish ();
  return m;
}

// The keys present choose the kind: a guid makes a GUID HOB, a type alone a generic one, and a
// type with a length a malformed one. A length or data without guid or type is refused at the end.
HobEntry
readHob (Reader &r)
{
  HobEntry h;
  std::optional<EFI_GUID> guid = r.guid ("guid");
  std::optional<int64_t> type = r.integer ("type", 0, 0xFFFF);
  std::optional<int64_t> length = r.integer ("length", 0, 0xFFFF);
  std::optional<std::vector<uint8_t>> data = r.bytes ("data");
  std::optional<uint64_t> word = r.unsignedValue ("word", 0xFFFFFFFF);
  r.finish ();
  if (guid && (type || length)) {
    r.fail (r.raw (), "guid", "a GUID HOB has no type or length of its own");
  }
  if (data && word) {
    r.fail (r.raw (), "word", "give data or word, not both");
  }
  if (word) {
    // The word takes the first four of eight bytes, little-endian, and the other four stay zero:
    // 0x12345678 becomes 78 56 34 12 00 00 00 00.
    data = std::vector<uint8_t> (8, 0);
    for (int i = 0; i < 4; i++) {
      (*data)[(size_t)i] = (uint8_t)(*word >> (8 * i));
    }
  }
  h.data = data.value_or (std::vector<uint8_t>{});
  if (guid) {
    h.kind = HobEntry::Kind::Guid;
    h.guid = *guid;
  } else if (type) {
    h.type = (uint16_t)*type;
    // Giving a length is what makes the entry malformed, whatever the number is; it is not
    // compared with the size of the data.
    h.kind = length ? HobEntry::Kind::Malformed : HobEntry::Kind::Generic;
    h.length = (uint16_t)length.value_or (0);
  } else {
    r.fail (r.raw (), "guid", "a HOB needs a guid (GUID extension HOB) or a type");
  }
  return h;
}

// The key must be present, because the node is used without a null test; overlay() asks has()
// first. A boolean is shorthand: true means at boot, false means absent.
When
readWhen (Reader &r, std::string_view key)
{
  const toml::node *n = r.node (key);
  if (n->is_boolean ()) {
    return n->as_boolean ()->get () ? When::Boot : When::Absent;
  }
  if (n->is_string ()) {
    std::string v = n->as_string ()->get ();
    // Searches through whenName(), so reading and printing share one set of spellings.
    for (When w : { When::Boot, When::AfterBoot, When::Absent }) {
      if (v == whenName (w)) {
        return w;
      }
    }
    r.fail (*n, key, "unknown moment \"" + v + "\" (\"boot\", \"after-boot\" or \"absent\")");
  }
  r.fail (*n, key, std::string ("expected \"boot\", \"after-boot\", \"absent\" or a boolean, found ") + typeName (*n));
}

// Reads registers by name into `out`, leaving out those the file does not mention. Both an INT 15h
// step's inputs and its expectations come through here, and `halves` separates the two.
void
readRegisters (Reader &r, std::map<std::string, uint16_t> &out, bool halves = false)
{
  for (std::string_view reg : registerNames16 ()) {
    if (auto v = r.integer (reg, 0, 0xFFFF)) {
      out[std::string (reg)] = (uint16_t)*v;
    }
  }
  // Expectations may name the byte halves (bl = a build setting, bh = a Setup byte).
  for (std::string_view reg : kRegisters8) {
    // With halves false the byte names are not even asked for, so finish() refuses "al" in an
    // int15 table as an unknown key. Accepted halves are stored under their own names and not
    // merged into the 16-bit register.
    if (auto v = halves ? r.integer (reg, 0, 0xFF) : std::nullopt) {
      out[std::string (reg)] = (uint16_t)*v;
    }
  }
}

// Reads one step: what it does, which CPU it runs on, and what it expects. CPU numbers are only
// held to a general maximum here; checkCpuIndexes() compares them with the platform after all
// files are merged.
Step
readStep (Reader &r, uint32_t line)
{
  Step s;
  s.line = line;
  // Counts the kinds given instead of stopping at the second one; the test after finish() refuses
  // both none and more than one.
  int kinds = 0;
  if (const toml::table *int15 = r.table ("int15")) {
    Reader regs = r.inner (*int15, join (r.path (), "int15"));
    // Byte halves are not allowed as inputs. An empty int15 table is still an INT 15h step, just
    // one that sets no registers.
    readRegisters (regs, s.registers.values);
    regs.finish ();
    s.kind = Step::Kind::Int15;
    kinds++;
  }
  if (auto v = r.integer ("smi", 0, 0xFF)) {
    s.kind = Step::Kind::Smi;
    s.value = (uint64_t)*v;
    kinds++;
  }
  if (auto v = r.string ("install")) {
    std::optional<ProtocolId> id = protocolFromKey (*v);
    if (!id) {
      r.fail (*r.raw ().get ("install"), "install", "unknown protocol \"" + *v + "\"");
    }
    s.kind = Step::Kind::Install;
    s.protocol = *id;
    kinds++;
  }
  // The step keeps its own file name because it may be inherited by a file that extends this one,
  // and later errors must point to where it was written.
  s.file = r.file ();
  if (auto v = r.integer ("cpu", 0, kMaxCpuIndex)) {
    s.cpu = (uint64_t)*v;
    // The line is saved because the parsed document is gone by the time checkCpuIndexes() needs
    // it.
    s.cpuLine = lineOf (*r.raw ().get ("cpu"));
  }
  s.data = (uint8_t)r.integer ("data", 0, 0xFF).value_or (0);
  if (r.tables ("saved", [&] (Reader &c, uint32_t) { s.saved.push_back (readCpu (c)); })) {
    s.savedLine = lineOf (*r.raw ().get ("saved"));
  }
  if (const toml::table *expect = r.table ("expect")) {
    Reader e = r.inner (*expect, join (r.path (), "expect"));
    readRegisters (e, s.expectRegisters, true);
    s.expectCarry = e.boolean ("cf");
    if (auto v = e.integer ("smis", 0, 1000)) s.expectSmis = (uint64_t)*v;
    s.expectStatus = e.status ("status");
    s.expectCpu = e.integer ("cpu", -1, kMaxCpuIndex);
    if (auto v = e.integer ("calls", 0, 1000000)) s.expectCalls = (uint64_t)*v;
    e.finish ();
    // The keys are read for every kind of step and then checked against the kind, so a misplaced
    // expectation gets a message about the step kind instead of "unknown key".
    if (s.kind == Step::Kind::Install && (!s.expectRegisters.empty () || s.expectCarry || s.expectSmis || s.expectStatus || s.expectCpu)) {
      e.fail (*expect, "", "an install step expects only calls");
    }
    if (s.kind != Step::Kind::Install && s.expectCalls) {
      e.fail (*expect, "calls", "only an install step expects calls");
    }
    if (s.kind == Step::Kind::Smi && (!s.expectRegisters.empty () || s.expectCarry || s.expectSmis)) {
      e.fail (*expect, "", "an SMI step expects only status and cpu");
    }
  }
  r.finish ();
  // Comes after finish() so that a misspelt kind, such as "smii", is reported as an unknown key
  // with a suggestion and not as a step without a kind.
  if (kinds != 1) {
    r.fail (r.raw (), "", "a step is exactly one of: int15 = { ... }, smi = <value>, install = \"<protocol>\"");
  }
  return s;
}

// Merges into the expectations already there: a key the file leaves out keeps its inherited value,
// and a key it gives replaces the old value whole, lists and hook_bytes included.
void
readExpectations (Reader &r, Expectations &e)
{
  if (auto v = r.status ("entry_status")) e.entryStatus = v;
  if (auto v = r.boolean ("hook_installed")) e.hookInstalled = v;
  if (auto v = r.bytesByOffset ("hook_bytes", 0x10000)) {
    e.hookBytes = *v;
  }
  if (auto v = r.boolean ("handler_registered")) e.handlerRegistered = v;
  if (auto v = r.boolean ("region_locked")) e.regionLocked = v;
  // An empty array yields an empty list, not nullopt, so `messages = []` clears an inherited list.
  auto strings = [&] (std::string_view key) -> std::optional<std::vector<std::string>> {
    const toml::node *n = r.node (key);
    if (n == nullptr) {
      return std::nullopt;
    }
    if (!n->is_array ()) {
      r.fail (*n, key, std::string ("expected an array of strings, found ") + typeName (*n));
    }
    std::vector<std::string> out;
    size_t index = 0;
    for (const toml::node &element : *n->as_array ()) {
      if (!element.is_string ()) {
        r.fail (element, std::string (key) + "[" + std::to_string (index) + "]", std::string ("expected a string, found ") + typeName (element));
      }
      out.push_back (element.as_string ()->get ());
      index++;
    }
    return out;
  };
  if (auto v = strings ("messages")) e.messages = *v;
  if (auto v = strings ("absent_messages")) e.absentMessages = *v;
  if (auto v = strings ("failed_constructors")) e.failedConstructors = *v;
  if (auto v = r.integer ("assertions", 0, 100000)) e.assertions = (uint64_t)*v;
  r.finish ();
}

std::string
readText (const std::string &path)
{
  std::error_code ec;
  if (!std::filesystem::is_regular_file (path, ec)) {
    throw ScenarioError (path, 0, "", ec || !std::filesystem::exists (path, ec) ? "cannot read the file" : "not a regular file");
  }
  std::vector<uint8_t> bytes;
  if (std::string why = format::readFile (path, format::kTomlFile, bytes); !why.empty ()) {
    throw ScenarioError (path, 0, "", "cannot read the file: " + why);
  }
  return std::string (bytes.begin (), bytes.end ());
}

Scenario parseInto (std::string_view text, const std::string &file, int depth, const settings::BuildSettings &settings);

void
overlay (Scenario &s, const toml::table &root, const std::string &file, int depth, const settings::BuildSettings &settings)
{
  Reader r (file, root, "", settings);
  if (auto v = r.string ("title")) s.title = *v;
  if (auto v = r.string ("description")) s.description = *v;

  if (const toml::table *platform = r.table ("platform")) {
    Reader p = r.inner (*platform, "platform");
    if (auto v = p.integer ("number_of_cpus", 0, kMaxCpuIndex + 1)) s.numberOfCpus = (uint64_t)*v;
    if (auto v = p.integer ("system_table_revision", 0, 0xFFFFFFFF)) s.systemTableRevision = (uint32_t)*v;
    if (auto v = p.boolean ("in_smm")) s.inSmm = *v;
    if (auto v = p.boolean ("hob_list")) s.hobList = *v;
    if (auto v = p.boolean ("csm_table")) s.csmTable = *v;
    if (auto v = p.string ("csm16")) {
      // Relative to the file that names it, like extends; "" is our own BIOS again.
      std::filesystem::path bios = std::filesystem::path (file).parent_path () / *v;
      if (!v->empty () && !std::filesystem::is_regular_file (bios)) {
        p.fail (*platform->get ("csm16"), "csm16", "cannot read the Compatibility16 BIOS '" + bios.string () + "'");
      }
      s.csm16 = v->empty () ? std::string () : bios.lexically_normal ().string ();
    }
    if (auto v = p.integer ("legacy_cpu", 0, 255)) {
      s.legacyCpu = (uint64_t)*v;
      s.legacyCpuFile = file;
      s.legacyCpuLine = lineOf (*platform->get ("legacy_cpu"));
    }
    p.finish ();
  }
  std::vector<ScenarioCpu> cpus;
  if (r.tables ("cpu", [&] (Reader &c, uint32_t line) {
        if (cpus.size () == kMaxCpuIndex + 1) {
          throw ScenarioError (file, line, "cpu[" + std::to_string (cpus.size ()) + "]",
                               "more than " + std::to_string (kMaxCpuIndex + 1) + " CPUs (number_of_cpus allows no more)");
        }
        cpus.push_back (readCpu (c));
      })) {
    s.cpus = cpus;
  }
  if (const toml::table *protocols = r.table ("protocols")) {
    Reader p = r.inner (*protocols, "protocols");
    for (ProtocolId id : allProtocols ()) {
      if (p.has (protocolKey (id))) {
        s.protocols[id] = readWhen (p, protocolKey (id));
        // The volume the driver is loaded from is there when it loads, or not at all.
        if (id == ProtocolId::FirmwareVolume2 && s.protocols[id] == When::AfterBoot) {
          p.fail (*protocols->get (protocolKey (id)), protocolKey (id), "the driver's volume cannot arrive after the driver: \"boot\" or \"absent\"");
        }
      } else {
        p.node (protocolKey (id));  // a known key, for suggestions
      }
    }
    p.finish ();
  }
  r.tables ("variable", [&] (Reader &v, uint32_t line) {
    ScenarioVariable entry;
    bool keep = readVariable (v, line, entry);
    auto same = [&] (const ScenarioVariable &x) { return x.name == entry.name && sameGuid (x.guid, entry.guid); };
    s.variables.erase (std::remove_if (s.variables.begin (), s.variables.end (), same), s.variables.end ());
    if (keep) {
      s.variables.push_back (entry);
    }
  });
  if (const toml::table *flash = r.table ("flash_map")) {
    Reader f = r.inner (*flash, "flash_map");
    if (f.boolean ("present") == false) {
      f.finish ({ "flash_size", "volume_header_length", "entry_size", "entries_offset", "length", "signature", "checksum", "patch", "flip", "entry" });
      s.flashMap.reset ();
    } else {
      s.flashMap = readFlashMap (f);
    }
  }
  r.tables ("hob", [&] (Reader &h, uint32_t) { s.hobs.push_back (readHob (h)); });
  r.tables ("pcd", [&] (Reader &p, uint32_t) {
    PcdToken pcd;
    pcd.space = p.guid ("space").value_or (gFlashMapTokenSpaceGuid);
    std::optional<uint64_t> token = p.unsignedValue ("token", 0xFFFFFFFF);
    if (!token) {
      p.fail (p.raw (), "token", "every [[pcd]] needs a token");
    }
    pcd.token = *token;
    pcd.value = p.unsignedValue ("value").value_or (0);
    p.finish ();
    s.pcds.push_back (pcd);
  });
  r.tables ("fault", [&] (Reader &f, uint32_t line) {
    InjectedFault fault;
    fault.file = file;
    fault.line = line;
    std::string service = f.string ("service").value_or ("");
    std::optional<int64_t> nth = f.integer ("nth", 1, 1000000);
    std::optional<int64_t> call = f.integer ("call", 1, 1000000);
    std::optional<EFI_STATUS> status = f.status ("status");
    fault.from = f.boolean ("from_then_on").value_or (false);
    fault.runBody = f.boolean ("run_body").value_or (false);
    f.finish ();
    if (service.empty () == !call || (nth && call)) {
      f.fail (f.raw (), "service", "a fault names a service with nth, or gives call (the k-th call overall)");
    }
    if (!service.empty ()) {
      fault.service = findService (service);
      if (!fault.service) {
        std::string suggestion = closestService (service);
        f.fail (*f.raw ().get ("service"), "service",
                "unknown service '" + service + "'" + (suggestion.empty () ? "" : " (did you mean '" + suggestion + "'?)"));
      }
    }
    if (!status) {
      f.fail (f.raw (), "status", "a fault needs the status it injects");
    }
    fault.nth = (uint64_t)(call ? *call : nth.value_or (1));
    fault.status = *status;
    s.faults.push_back (fault);
  });
  std::vector<Step> steps;
  if (r.tables ("step", [&] (Reader &st, uint32_t line) { steps.push_back (readStep (st, line)); })) {
    s.steps = steps;
  }
  if (const toml::table *expect = r.table ("expect")) {
    Reader e = r.inner (*expect, "expect");
    readExpectations (e, s.expect);
  }
  r.finish ({ "extends" });
}

Scenario
parseInto (std::string_view text, const std::string &file, int depth, const settings::BuildSettings &settings)
{
  toml::table root;
  try {
    root = toml::parse (text, std::string_view (file));
  } catch (const toml::parse_error &error) {
    throw ScenarioError (file, (uint32_t)error.source ().begin.line, "", std::string (error.description ()));
  }
  Scenario s;
  if (const toml::node *extends = root.get ("extends")) {
    if (!extends->is_string ()) {
      throw ScenarioError (file, lineOf (*extends), "extends", std::string ("expected a file name, found ") + typeName (*extends));
    }
    if (depth >= 8) {
      throw ScenarioError (file, lineOf (*extends), "extends", "too many levels of extends (a cycle?)");
    }
    std::filesystem::path base = std::filesystem::path (file).parent_path () / extends->as_string ()->get ();
    std::string basePath = base.lexically_normal ().string ();
    try {
      s = parseInto (readText (basePath), basePath, depth + 1, settings);
    } catch (const ScenarioError &error) {
      if (error.line () == 0 && error.file () == basePath) {
        throw ScenarioError (file, lineOf (*extends), "extends", "cannot read " + basePath);
      }
      throw;
    }
  }
  // A description tells what this file adds: the one of the file it extends does not carry over.
  s.description.clear ();
  overlay (s, root, file, depth, settings);
  s.file = file;
  return s;
}

// Every CPU a step runs on must be one of the platform's (an expected CPU that is not one just fails).
void
checkCpuIndexes (const Scenario &s)
{
  uint64_t cpus = s.numberOfCpus.value_or (s.cpus.size ());
  std::string platform = " (the platform has " + std::to_string (cpus) + (cpus == 1 ? " CPU)" : " CPUs)");
  // The legacy client's CPU is one of them too: the platform does not grow to hold it.
  if (s.legacyCpuLine != 0 && s.legacyCpu >= cpus) {
    throw ScenarioError (s.legacyCpuFile, s.legacyCpuLine, "platform.legacy_cpu", "CPU " + std::to_string (s.legacyCpu) + " is not one of the platform's" + platform);
  }
  for (size_t i = 0; i < s.steps.size (); i++) {
    const Step &step = s.steps[i];
    std::string key = "step[" + std::to_string (i) + "]";
    if (step.cpu && *step.cpu >= cpus) {
      throw ScenarioError (step.file, step.cpuLine, key + ".cpu", "CPU " + std::to_string (*step.cpu) + " is not one of the platform's" + platform);
    }
    if (step.saved.size () > s.cpus.size ()) {
      throw ScenarioError (step.file, step.savedLine, key + ".saved",
                           "registers for " + std::to_string (step.saved.size ()) + " CPUs, but the [[cpu]] list has " + std::to_string (s.cpus.size ()));
    }
    if (!step.saved.empty () && step.kind == Step::Kind::Install) {
      throw ScenarioError (step.file, step.savedLine, key + ".saved", "saved registers belong to an SMI or an INT 15h step");
    }
  }
}

}  // namespace

settings::BuildSettings
buildTreeSettings ()
{
  return settings::settingsBeside (std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.efi");
}

Scenario
parse (std::string_view text, const std::string &file, const settings::BuildSettings &settings)
{
  Scenario s = parseInto (text, file, 0, settings);
  checkCpuIndexes (s);
  s.settings = settings;
  return s;
}

Scenario
load (const std::string &path, const settings::BuildSettings &settings)
{
  return parse (readText (path), path, settings);
}

// Loads the scenario kept in the source tree, whose path is fixed at compile time, so the source
// directory must still be there when the program runs.
Scenario
defaultScenario ()
{
  return load (std::string (TARVELO_SOURCE_DIR) + "/scenarios/default.toml");
}

}  // namespace sim::scenario
