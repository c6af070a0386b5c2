// A scenario: the platform a run boots the driver on, what the legacy client and the SMM side do
// afterwards, and what the run is expected to show. Read from a TOML file by load().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Guids.h"
#include "settings/file_error.h"
#include "sim/core/services.h"
#include "settings/build_settings.h"

namespace sim::scenario {

// A refused scenario file: names the file, the line (0 when the file itself is the problem) and the key.
class ScenarioError : public settings::FileError {
 public:
  using settings::FileError::FileError;
};

// When a protocol appears: with the platform, after the image's entry has returned, or never.
enum class When { Boot,
                  AfterBoot,
                  Absent };
std::string_view whenName (When when);

// Protocols a scenario can place. Core ones are part of the platform object; the others come from
// the diagnostics, configuration and legacy components.
enum class ProtocolId {
  SmmBase2,
  SmmAccess2,
  SmmSwDispatch2,
  SmmCpu,
  SmmStatusCode,
  StatusCodeRuntime,
  SmmVariable,
  PcdSmm,
  PcdBoot,
  LegacyBios,
  LegacyRegion2,
  FirmwareVolume2,
};
// The scenario key of a protocol ("smm-variable") and back.
std::string_view protocolKey (ProtocolId id);
std::optional<ProtocolId> protocolFromKey (std::string_view key);
const std::vector<ProtocolId> &allProtocols ();

struct ScenarioCpu {
  std::map<uint32_t, uint64_t> registers;  // EFI_SMM_SAVE_STATE_REGISTER -> value
  std::optional<EFI_STATUS> readStatus;    // ReadSaveState of this CPU fails with it
};

struct ScenarioVariable {
  std::string name;
  EFI_GUID guid{};
  std::vector<uint8_t> data;
  uint32_t attributes = 0x7;
  std::optional<EFI_STATUS> readStatus;  // every read of this variable answers this status
  uint32_t line = 0;
};

struct FlashRegionEntry {
  EFI_GUID type{};
  EFI_GUID id{};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
};

// The table describes a flash image the simulator keeps in boot-services memory (filled with 0xFF);
// entry offsets are relative to its start, and a region of the volume type starts with a volume header.
struct FlashMapSetting {
  uint64_t flashSize = 0x10000;
  uint16_t volumeHeaderLength = 0x48;
  std::vector<FlashRegionEntry> entries;
  std::optional<uint32_t> entrySize;
  std::optional<uint32_t> entriesOffset;
  std::optional<uint32_t> length;
  std::string signature = "RKVT";
  bool checksum = true;
  std::map<uint32_t, uint8_t> patch;  // bytes overwritten after the table is built
  std::map<uint32_t, uint8_t> flip;   // bytes XORed with a mask after the table is built
};

struct HobEntry {
  enum class Kind { Guid,
                    Generic,
                    Malformed } kind = Kind::Guid;
  EFI_GUID guid{};
  uint16_t type = 0;
  uint16_t length = 0;  // Malformed: the header's length field
  std::vector<uint8_t> data;
};

struct PcdToken {
  EFI_GUID space = gFlashMapTokenSpaceGuid;
  uint64_t token = 0;
  uint64_t value = 0;
};

struct InjectedFault {
  std::optional<Service> service;  // none: `call` counts every service call
  uint64_t nth = 0;                // 1-based call of the service (or overall)
  EFI_STATUS status = 0;
  bool from = false;     // every call from the nth on
  bool runBody = false;  // run the service, then replace its status
  std::string file;      // where the rule stands (an extended file's rules keep theirs)
  uint32_t line = 0;
};

// 16-bit registers of a legacy client call.
struct Registers16 {
  std::map<std::string, uint16_t> values;  // "ax", "bx", "cx", "dx", "si", "di", "bp", "ds", "es"
};

struct Step {
  enum class Kind { Int15,
                    Smi,
                    Install } kind = Kind::Int15;
  uint32_t line = 0;
  // Int15
  Registers16 registers;
  std::optional<uint64_t> cpu;  // Smi: the CPU it is raised on (0); Int15: the client's CPU (default legacy_cpu)
  std::string file;             // where the step was read, for the check of its CPU against the platform's
  uint32_t cpuLine = 0;
  // Smi and Int15: the CPUs' saved registers from this step on (entry i for CPU i; CPUs past the
  // list keep theirs), as on a platform where the CPUs went on running between two SMIs.
  std::vector<ScenarioCpu> saved;
  uint32_t savedLine = 0;
  // Smi
  uint64_t value = 0;
  uint8_t data = 0;
  // Install
  ProtocolId protocol = ProtocolId::SmmVariable;
  // Expectations of the step.
  std::map<std::string, uint16_t> expectRegisters;  // after an INT 15h call
  std::optional<bool> expectCarry;
  std::optional<uint64_t> expectSmis;      // SMIs raised during an INT 15h call
  std::optional<EFI_STATUS> expectStatus;  // handler result (Smi, or each SMI of an Int15 step)
  std::optional<int64_t> expectCpu;        // CPU matched by the handler (-1: none)
  std::optional<uint64_t> expectCalls;     // Install: service calls the notifications made
};

struct Expectations {
  std::optional<EFI_STATUS> entryStatus;  // default: EFI_SUCCESS
  std::optional<bool> hookInstalled;
  std::map<uint32_t, uint8_t> hookBytes;  // offset in the hook image -> byte
  std::optional<bool> handlerRegistered;
  std::vector<std::string> messages;        // each must be part of some console line
  std::vector<std::string> absentMessages;  // none may be part of any console line
  std::optional<uint64_t> assertions;       // number of assertion reports
  std::optional<std::vector<std::string>> failedConstructors;
  std::optional<bool> regionLocked;
};

struct Scenario {
  std::string file;
  std::string title;
  std::string description;

  // Platform.
  std::vector<ScenarioCpu> cpus = std::vector<ScenarioCpu> (1);
  std::optional<uint64_t> numberOfCpus;
  std::optional<uint32_t> systemTableRevision;  // the system table's Hdr.Revision (none: the platform's)
  bool inSmm = true;
  std::map<ProtocolId, When> protocols;  // absent from the map: Boot
  std::vector<ScenarioVariable> variables;
  std::optional<FlashMapSetting> flashMap;
  bool hobList = true;
  std::vector<HobEntry> hobs;
  std::vector<PcdToken> pcds;
  std::vector<InjectedFault> faults;
  bool csmTable = true;    // the 16-bit BIOS's Compatibility16 table is present
  std::string csm16;       // a platform's own Compatibility16 BIOS binary (empty: ours)
  uint64_t legacyCpu = 0;  // the CPU the legacy client runs on unless a step names one (its SMIs fill that save state)
  std::string legacyCpuFile;  // where legacy_cpu was given (none: the default)
  uint32_t legacyCpuLine = 0;

  std::vector<Step> steps;
  Expectations expect;

  // The build settings of the image the scenario runs against (the command port the legacy world
  // raises SMIs through); integer values in the file may name one, e.g. rbx = "sw_smi_command_port".
  settings::BuildSettings settings;

  When when (ProtocolId id) const;
  const ScenarioVariable *variable (std::string_view name) const;
};

// The settings the image of this build tree was built with (its settings.toml; defaults without one).
settings::BuildSettings buildTreeSettings ();
// Reads and checks a scenario file. Throws ScenarioError.
Scenario load (const std::string &path, const settings::BuildSettings &settings = buildTreeSettings ());
// The same for text already in memory; `file` names it in errors.
Scenario parse (std::string_view text, const std::string &file, const settings::BuildSettings &settings = buildTreeSettings ());

// The default platform: scenarios/default.toml of this tree (one CPU, every protocol at boot, a HOB
// list, a flash device map with two regions, DebugMessageConfig showing error and information
// messages, Setup with hook parameters 0x3C and 0x5A), with its steps and expectations.
Scenario defaultScenario ();

// Status by name ("EFI_NOT_FOUND", "NOT_FOUND") or as a hex number ("0x800000000000000E"); nullopt when unknown.
std::optional<EFI_STATUS> statusFromName (std::string_view name);
// A GUID in registry format or by its name ("gSetupVariableGuid"); nullopt when unknown.
std::optional<EFI_GUID> guidFromText (std::string_view text);

}  // namespace sim::scenario
