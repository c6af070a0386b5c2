// The platform fixture with the native firmware library bound to it: the module state reset, the
// service table pointers on the platform's tables, the SMRAM ranges known, a status code listener, so
// native tests see assertion reports exactly as the platform receives them. The test groups differ
// only in the binding they start from.
#pragma once

#include "diagnostics/Debug.h"
#include "diagnostics/DebugLevel.h"
#include "diagnostics/ReportStatusCode.h"
#include "services/MemoryAllocation.h"
#include "services/ServiceTables.h"
#include "support/firmware_state.h"
#include "support/platform_fixture.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/tables.h"

namespace simtest {

struct Binding {
  bool tables = true;  // gST, gBS, gRT and gSmst point at the platform's tables
  // Loaded: LoadSmramRanges reads them through SmmAccess2 (freed again at the end); Given: the
  // platform's map is set directly, nothing allocated or called; None: no range known.
  enum class Ranges { Loaded,
                      Given,
                      None } ranges = Ranges::Loaded;
  bool settledLevel = false;  // the debug level already determined (DEBUG_ERROR): no lookups of its own
  sim::StatusCodeOptions statusCodes{};
};

// The three places a library can find itself in.
enum class Setting { InSmm,
                     NoSmmBase2,
                     InSmmFalse };

inline const char *
settingName (Setting s)
{
  switch (s) {
    case Setting::InSmm: return "InSmm";
    case Setting::NoSmmBase2: return "NoSmmBase2";
    case Setting::InSmmFalse: return "InSmmFalse";
  }
  return "?";
}

inline sim::PlatformOptions
optionsFor (Setting setting)
{
  sim::PlatformOptions options;
  options.smmBase2 = setting != Setting::NoSmmBase2;
  options.inSmm = setting == Setting::InSmm ? TRUE : FALSE;
  return options;
}

class FirmwareFixture : public PlatformFixture {
 protected:
  void SetUp () override { Start (); }
  void TearDown () override { Stop (); }

  // A new platform from `options`, bound as `binding` says. The call log starts empty.
  void Start ()
  {
    Stop ();
    NewPlatform ();
    sim::Platform &p = platform ();
    if (binding.tables) {
      gST = p.tables ().systemTable ();
      gBS = p.tables ().bootServices ();
      gRT = p.tables ().runtimeServices ();
      gSmst = p.tables ().smst ();
    }
    if (binding.settledLevel) {
      ReadyLevel (DEBUG_ERROR);
    }
    if (binding.tables && binding.ranges == Binding::Ranges::Loaded) {
      LoadSmramRanges (nullptr, gST);
      loadedRanges_ = mSmramRanges;
    } else if (binding.ranges == Binding::Ranges::Given) {
      // The pool routines tell SMRAM buffers by these ranges.
      mSmramRanges = const_cast<EFI_SMRAM_DESCRIPTOR *> (p.memory ().smramMap ().data ());
      mSmramRangeCount = p.memory ().smramMap ().size ();
    }
    listener = &sim::installStatusCodeListener (p, binding.statusCodes);
    p.log ().clear ();
    smramBaseline_ = p.memory ().liveAllocations (sim::PoolId::Smram).size ();
  }
  void Start (sim::StatusCodeOptions statusCodes)
  {
    binding.statusCodes = statusCodes;
    Start ();
  }
  void Start (const sim::PlatformOptions &platformOptions)
  {
    options = platformOptions;
    Start ();
  }
  void Start (Setting setting) { Start (optionsFor (setting)); }

  // Gives back the range table the fixture loaded (if the test left it in place), resets the module
  // state and ends the platform.
  void Stop ()
  {
    if (hasPlatform () && loadedRanges_ != nullptr && mSmramRanges == loadedRanges_ && gSmst == platform ().tables ().smst ()) {
      FreeSmramRanges (nullptr, gST);
    }
    loadedRanges_ = nullptr;
    fwstate::ResetFirmwareState ();
    EndPlatform ();
  }

  // The level as a finished determination leaves it.
  static void ReadyLevel (UINT32 level)
  {
    mDebugLevel = level;
    mDebugLevelReady = TRUE;
  }

  // Every SMRAM buffer taken since Start has been given back (the SMRAM range table stays).
  bool NoNewSmramBuffers () { return platform ().memory ().liveAllocations (sim::PoolId::Smram).size () == smramBaseline_; }

  Binding binding;

 private:
  EFI_SMRAM_DESCRIPTOR *loadedRanges_ = nullptr;
  size_t smramBaseline_ = 0;
};

// A CreateEventEx that fails and leaves junk where the event goes, as a failing firmware may; put
// into the platform's boot services table by a test.
inline EFI_STATUS EFIAPI
CreateEventExFailingWithJunk (UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void *, const EFI_GUID *, EFI_EVENT *Event)
{
  if (Event != nullptr) {
    *Event = (EFI_EVENT)(uintptr_t)0xA5A5A5A5A5A5A5A5ULL;
  }
  return EFI_OUT_OF_RESOURCES;
}

// The test groups' starting points.
struct PlatformTest : FirmwareFixture {  // the foundation libraries: a settled debug level
  PlatformTest () { binding.settledLevel = true; }
};
using DiagnosticsTest = FirmwareFixture;  // the level still to be determined
struct ConfigFixture : FirmwareFixture {  // the configuration libraries: ranges given, not read
  ConfigFixture () { binding.ranges = Binding::Ranges::Given; }
};

}  // namespace simtest
