// The legacy world as a scenario places it, and what the runner reads back from it.
#include "sim/scenario/legacy_adapter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include "sim/core/protocols.h"
#include "sim/legacy/firmware_volume.h"
#include "sim/core/text.h"
#include "sim/core/components.h"
#include "sim/legacy/legacy_bios.h"

namespace sim::scenario {

namespace {

struct LegacyState {
  EFI_HANDLE handle = nullptr;     // both legacy protocols live on one handle
  std::vector<uint8_t> hookImage;  // the image as the driver places it, to find it in memory
  std::string hookFileWarning;     // why the hook file's section stream is malformed (the driver places it anyway)
};

// Passes the stored handle in and stores the one that comes back, so whichever protocol is
// installed first creates the handle and the second joins it. Without a legacy world, or for any
// other protocol, it does nothing.
void
installProtocol (Platform &platform, ProtocolId id)
{
  LegacyWorld *world = legacyWorld (platform);
  if (world == nullptr) {
    return;
  }
  LegacyState &state = platform.components ().get<LegacyState> ();
  if (id == ProtocolId::LegacyBios) {
    state.handle = platform.protocols ().boot ().install (gEfiLegacyBiosProtocolGuid, world->legacyBios (), state.handle);
  } else if (id == ProtocolId::LegacyRegion2) {
    state.handle = platform.protocols ().boot ().install (gEfiLegacyRegion2ProtocolGuid, world->legacyRegion (), state.handle);
  }
}

// The 16-bit registers a scenario names, and where each lives in a register set.
constexpr std::pair<const char *, uint16_t EFI_WORD_REGS::*> kRegisterFields[] = {
  { "ax", &EFI_WORD_REGS::AX },
  { "bx", &EFI_WORD_REGS::BX },
  { "cx", &EFI_WORD_REGS::CX },
  { "dx", &EFI_WORD_REGS::DX },
  { "si", &EFI_WORD_REGS::SI },
  { "di", &EFI_WORD_REGS::DI },
  { "bp", &EFI_WORD_REGS::BP },
  { "ds", &EFI_WORD_REGS::DS },
  { "es", &EFI_WORD_REGS::ES },
};

// Registers that are not named keep what the set already holds, and names outside the table are
// ignored without an error.
void
setRegisters (EFI_IA32_REGISTER_SET &set, const std::map<std::string, uint16_t> &values)
{
  for (const auto &[name, field] : kRegisterFields) {
    if (auto it = values.find (name); it != values.end ()) {
      set.X.*field = it->second;
    }
  }
}

}  // namespace

// Built once from kRegisterFields, so a register added there shows up here too. The span stays
// valid for the whole program, as the array is static and its views point at string literals.
std::span<const std::string_view>
registerNames16 ()
{
  static const auto names = [] {
    std::array<std::string_view, std::size (kRegisterFields)> out{};
    for (size_t i = 0; i < out.size (); i++) {
      out[i] = kRegisterFields[i].first;
    }
    return out;
  }();
  return names;
}

namespace {

// The counterpart of setRegisters, except that it returns every register of the table, including
// those a scenario never named.
std::map<std::string, uint16_t>
getRegisters (const EFI_IA32_REGISTER_SET &set)
{
  std::map<std::string, uint16_t> values;
  for (const auto &[name, field] : kRegisterFields) {
    values[name] = set.X.*field;
  }
  return values;
}

// Bytes 6 to 9 are the parameters the driver writes and bytes 10 to 17 what the initialisation keeps
// (SMI value, port, previous vector): they are left out of the comparison.
bool
matchesHook (const uint8_t *at, const std::vector<uint8_t> &image)
{
  // The caller must make sure that image.size () bytes are readable at `at`. For an image of 40
  // bytes, bytes 0 to 5 and 18 to 39 have to agree.
  for (size_t i = 0; i < image.size (); i++) {
    if ((i < 6 || i >= 18) && at[i] != image[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The driver places the file's contents less the first section's 4-byte header, whatever that header
// and any further section say: that is the image to look for. A section stream the walker refuses is
// kept as a warning.
void
setHookImage (Platform &platform, std::span<const uint8_t> volumeBytes)
{
  fv::ParseResult parsed = fv::parseVolume (volumeBytes);
  const fv::ParsedFile *file = parsed.ok () ? parsed.volume->find (gInt15HookFileGuid) : nullptr;
  if (file == nullptr) {
    return;
  }
  LegacyState &state = platform.components ().get<LegacyState> ();
  constexpr size_t kSectionHeaderSize = 4;
  if (file->data.size () > kSectionHeaderSize) {
    state.hookImage.assign (file->data.begin () + kSectionHeaderSize, file->data.end ());
  }
  std::string error;
  if (!fv::parseSections (file->data, &error)) {
    state.hookFileWarning = "the INT 15h hook file's sections are malformed (" + error + "); the driver places its contents past the first 4 bytes as they stand";
  }
}

std::string
hookFileWarning (Platform &platform)
{
  return platform.components ().get<LegacyState> ().hookFileWarning;
}

void
composeLegacy (Platform &platform, const Scenario &s)
{
  // All three conditions are needed: with both protocols absent but csmTable false, the world is
  // still built, so that the scenario has a BIOS whose table cannot be found.
  if (s.when (ProtocolId::LegacyBios) == When::Absent && s.when (ProtocolId::LegacyRegion2) == When::Absent && s.csmTable) {
    return;  // a platform without a CSM
  }
  LegacyOptions options;
  // The scenario decides for each protocol when it appears, so the world must not install them
  // itself: those due at boot follow in the loop below, others through installLegacyLate.
  options.installProtocols = false;
  options.smiCpu = s.legacyCpu;
  options.smiCommandPort = s.settings.swSmiCommandPort ();
  options.biosPath = s.csm16;
  LegacyWorld &world = installLegacyWorld (platform, options);
  if (!s.csmTable) {
    // The BIOS is there but its table is not found: the signature is gone.
    const uint8_t zero[4] = {};
    world.write (world.tableAddress (), zero);
  }
  for (ProtocolId id : { ProtocolId::LegacyBios, ProtocolId::LegacyRegion2 }) {
    if (s.when (id) == When::Boot) {
      installProtocol (platform, id);
    }
  }
}

void
installLegacyLate (Platform &platform, ProtocolId protocol)
{
  installProtocol (platform, protocol);
}

LegacyRegionView
legacyRegion (Platform &platform, size_t dumpBytes)
{
  LegacyRegionView view;
  LegacyWorld *world = legacyWorld (platform);
  if (world == nullptr) {
    return view;
  }
  view.present = true;
  size_t lockedPages = 0;
  for (uint32_t a = kLegacyRegionStart; a < kLegacyRegionStart + kLegacyRegionSize; a += kLegacyPageSize) {
    lockedPages += world->locked (a) ? 1 : 0;
  }
  view.locked = lockedPages == kLegacyRegionSize / kLegacyPageSize;
  if (world->tableAddress () != 0 && world->read32 (world->tableAddress ()) == EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
    view.compatibility16Table = world->tableAddress ();
  }
  std::string bios = "Compatibility16 BIOS";
  if (!world->options ().biosPath.empty ()) {
    bios += " " + std::filesystem::path (world->biosPath ()).filename ().string ();
  }
  bios += view.compatibility16Table ? formatText ("; Compatibility16 table at %05X", *view.compatibility16Table) : "; no Compatibility16 table";
  view.blocks.push_back ({ world->biosBase (), world->biosSize (), bios });
  view.bios = world->biosPath ();
  view.biosBase = world->biosBase ();
  auto [segment, offset] = world->vector (0x15);
  view.int15Vector = (uint32_t)segment << 16 | offset;

  const std::vector<uint8_t> &image = platform.components ().get<LegacyState> ().hookImage;
  if (image.size () >= 10) {
    std::vector<uint8_t> region = world->read (kLegacyRegionStart, kLegacyRegionSize);
    for (size_t at = 0; at + image.size () <= region.size (); at++) {
      if (matchesHook (&region[at], image)) {
        view.hookAddress = kLegacyRegionStart + (uint32_t)at;
        view.hookSize = (uint32_t)image.size ();
        size_t n = std::min (dumpBytes, image.size ());
        view.hookBytes.assign (region.begin () + (ptrdiff_t)at, region.begin () + (ptrdiff_t)(at + n));
        break;
      }
    }
  }
  if (view.hookAddress) {
    view.blocks.push_back ({ *view.hookAddress, view.hookSize, "INT 15h hook image" });
    std::sort (view.blocks.begin (), view.blocks.end (), [] (const RegionBlock &a, const RegionBlock &b) { return a.start < b.start; });
  }
  return view;
}

Int15Call
runInt15 (Platform &platform, const std::map<std::string, uint16_t> &registers, uint64_t cpu)
{
  Int15Call call;
  LegacyWorld *world = legacyWorld (platform);
  EFI_IA32_REGISTER_SET regs{};
  setRegisters (regs, registers);
  // Taken before the check for a legacy world, so the caller sees the input registers even when
  // the call could not run.
  call.before = getRegisters (regs);
  if (world == nullptr) {
    call.error = "the platform has no legacy world";
    return call;
  }
  // The client: INT 15h, then back to the caller, on the CPU asked for; the platform's legacy CPU
  // stays the one for everything else.
  static const uint8_t client[] = { 0xCD, 0x15, 0xCB };
  // The configured CPU is saved, replaced for this one client and put back right after it, before
  // the result is used; otherwise later SMIs would be raised on the wrong CPU.
  const uint64_t legacyCpu = world->options ().smiCpu;
  world->setSmiCpu (cpu);
  Run16Result result = world->runClient (client, regs);
  world->setSmiCpu (legacyCpu);
  call.ran = result.completed;
  call.error = result.error;
  call.after = getRegisters (result.after);
  call.carry = result.carry;
  for (const LegacySmi &smi : result.smis) {
    call.smis.push_back (smi.result);
  }
  return call;
}

}  // namespace sim::scenario
