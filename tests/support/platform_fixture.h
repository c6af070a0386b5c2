// A simulated platform with the firmware's service tables bound to it and a status code listener, so
// native tests see assertion reports exactly as the platform receives them.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/Debug.h"
#include "diagnostics/DebugLevel.h"
#include "diagnostics/ReportStatusCode.h"
#include "hook/Int15Hook.h"
#include "services/MemoryAllocation.h"
#include "services/ServiceTables.h"
#include "sim/core/platform.h"
#include "sim/diagnostics/status_code.h"
#include "support/firmware_state.h"

namespace foundation {

// "file: expression" of every assertion report, in order.
inline std::vector<std::string> Reports(const sim::StatusCodeListener &listener) {
  std::vector<std::string> out;
  for (const sim::AssertionReport &a : listener.assertions()) {
    out.push_back(a.file + ": " + a.expression);
  }
  return out;
}

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // Starts a platform from `options`; bindTables false leaves every table pointer null, loadRanges
  // false leaves the SMRAM range table empty.
  void Start(bool bindTables = true, bool loadRanges = true) {
    Stop();
    platform = std::make_unique<sim::Platform>(options);
    ResetGlobals();
    if (bindTables) {
      gST = platform->systemTable();
      gBS = platform->bootServices();
      gRT = platform->runtimeServices();
      gSmst = platform->smst();
    }
    if (bindTables && loadRanges) {
      LoadSmramRanges(nullptr, gST);
    }
    listener = &sim::installStatusCodeListener(*platform);
    platform->clearLog();
  }

  void Stop() {
    // The range table comes from the platform's SMM pool: it goes with the platform.
    ResetGlobals();
    listener = nullptr;
    platform.reset();
  }

  static void ResetGlobals() {
    fwstate::ResetFirmwareState();
    // A settled level: no variable or HOB lookups of its own in the call log; error messages pass.
    mDebugLevel = DEBUG_ERROR;
    mDebugLevelReady = TRUE;
    mDebugLevelDetermining = FALSE;
  }

  std::vector<std::string> Reports() const { return foundation::Reports(*listener); }

  sim::PlatformOptions options;
  std::unique_ptr<sim::Platform> platform;
  sim::StatusCodeListener *listener = nullptr;
};

}  // namespace foundation
