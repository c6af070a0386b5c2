// What the scenario runner needs of the simulator's legacy world, in one place: building it, the
// region map after boot, and the legacy client's INT 15h calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/scenario/scenario.h"

namespace sim::scenario {

void composeLegacy (Platform &platform, const Scenario &scenario);
// The hook image as the driver places it out of the volume's hook file (its contents less the first
// section header), so that legacyRegion() can find where it landed.
void setHookImage (Platform &platform, std::span<const uint8_t> volumeBytes);
// Why the hook file's section stream is malformed; empty when it is sound or there is no hook file.
std::string hookFileWarning (Platform &platform);
void installLegacyLate (Platform &platform, ProtocolId protocol);

struct RegionBlock {
  uint32_t start = 0;
  uint32_t size = 0;
  std::string what;
};

struct LegacyRegionView {
  bool present = false;  // the legacy world is part of this platform
  bool locked = false;
  std::optional<uint32_t> compatibility16Table;  // address of the "$EFI" table
  std::string bios;                              // the Compatibility16 BIOS binary
  uint32_t biosBase = 0;                         // where it starts (it ends at 1 MiB)
  std::vector<RegionBlock> blocks;               // allocations made by the 16-bit BIOS, by address
  std::optional<uint32_t> hookAddress;           // where the hook image landed (from the INT 15h vector / allocation)
  uint32_t hookSize = 0;
  uint32_t int15Vector = 0;        // segment:offset as read from the interrupt table
  std::vector<uint8_t> hookBytes;  // the first bytes of the hook image
};
LegacyRegionView legacyRegion (Platform &platform, size_t dumpBytes = 32);

struct Int15Call {
  bool ran = false;
  std::string error;  // why the call could not run
  std::map<std::string, uint16_t> before;
  std::map<std::string, uint16_t> after;
  bool carry = false;
  std::vector<SmiResult> smis;  // SMIs the call raised, in order
};
Int15Call runInt15 (Platform &platform, const std::map<std::string, uint16_t> &registers, uint64_t cpu);
// The 16-bit registers a scenario names ("ax" ... "es"), in the order the story prints them; the
// same table says where each lives in a register set.
std::span<const std::string_view> registerNames16 ();

}  // namespace sim::scenario
