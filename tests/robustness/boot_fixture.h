// The default platform's boot, fresh per run, with what the robustness checks look at afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/scenario/scenario.h"

namespace robust {

struct Booted {
  std::unique_ptr<sim::Platform> platform;
  sim::BootResult boot;
  uint64_t callsBeforeBoot = 0;
  bool legacy = false;
  std::vector<uint8_t> legacyBefore;  // E0000h-FFFFFh before the entry ran
  std::vector<uint8_t> legacyAfter;   // and after it returned
  bool regionLockedAfter = false;     // every page of the legacy region locked after the entry
};

// Composes the default scenario's platform (options may be changed first), boots the driver out of
// the volume this tree built, and snapshots the legacy region around the entry. `before` runs after
// compose and before boot (fault plans).
Booted bootDefault (const std::function<void (sim::Platform &)> &before = {},
                    const std::function<void (sim::PlatformOptions &)> &options = {});
// The same on the platform another scenario describes (its steps are not run).
Booted bootScenario (const sim::scenario::Scenario &scenario, const std::function<void (sim::Platform &)> &before = {},
                     const std::function<void (sim::PlatformOptions &)> &options = {});

// The firmware volume of this tree (read once).
const std::vector<uint8_t> &volumeBytes ();

// The image the driver places from the hook file's contents (simtest::hookFileContents): everything
// past the 4-byte section header, the contents' size less 4.
std::span<const uint8_t> hookImageOf (std::span<const uint8_t> contents);

// E0000h-FFFFFh of a scenario's platform as the boot finds it and as a good boot must leave it, built
// without the driver: the 16-bit BIOS asked for room for the contents (Legacy16GetTableAddress,
// region 2, CX = the contents' size, alignment 1), the hook image copied to the answered address, its
// initialisation far-called with AX = 0xC1 and DX = the command port, the parameter bytes written.
struct LegacyReference {
  bool legacy = false;                  // the platform has a legacy world
  std::vector<uint8_t> before;          // the block before the boot
  std::vector<uint8_t> after;           // after a good boot, with the default parameter bytes 7 and 8
  std::optional<uint32_t> hookAddress;  // where the BIOS places the image (none: it gives no room)
  uint32_t hookSize = 0;
  // Parameter bytes 7 and 8 a good boot may write: the defaults (Setup unreadable) and Setup's.
  std::vector<std::pair<uint8_t, uint8_t>> parameterPairs;
};
LegacyReference legacyReference (const sim::scenario::Scenario &scenario, std::span<const uint8_t> contents);

// What differs between a booted block and the reference's good boot (empty: nothing).
std::string legacyBlockProblem (const LegacyReference &reference, const std::vector<uint8_t> &after);

}  // namespace robust
