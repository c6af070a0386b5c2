// A simulated platform with the firmware's service tables bound to it and the diagnostics state reset,
// for the native tests of status codes, debug output, the debug level and HOB lookup.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "diagnostics/Debug.h"
#include "diagnostics/DebugLevel.h"
#include "diagnostics/ReportStatusCode.h"
#include "services/HobLib.h"
#include "services/MemoryAllocation.h"
#include "services/ServiceTables.h"
#include "sim/core/platform.h"
#include "sim/diagnostics/status_code.h"
#include "support/firmware_state.h"

namespace diagtest {

inline void ResetDiagnosticsState() { fwstate::ResetFirmwareState(); }

class DiagnosticsTest : public testing::Test {
 protected:
  void SetUp() override { Start(); }

  // Starts the platform; tests that need other options call it again after changing `options`.
  void Start(sim::StatusCodeOptions statusCodes = {}) {
    Stop();
    platform = std::make_unique<sim::Platform>(options);
    ResetDiagnosticsState();
    gImageHandle = nullptr;
    gST = platform->systemTable();
    gBS = platform->bootServices();
    gRT = platform->runtimeServices();
    gSmst = platform->smst();
    LoadSmramRanges(nullptr, gST);
    listener = &sim::installStatusCodeListener(*platform, statusCodes);
    platform->clearLog();
    smramBaseline = platform->liveAllocations(sim::PoolId::Smram).size();
  }

  void Stop() {
    if (platform) {
      FreeSmramRanges(nullptr, gST);
      // No misuse of the platform by the firmware: bad frees, foreign This pointers, overruns.
      platform->checkPools();
      EXPECT_TRUE(platform->faults().empty()) << platform->faultText();
    }
    ResetDiagnosticsState();
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gSmst = nullptr;
    listener = nullptr;
    platform.reset();
  }

  void TearDown() override { Stop(); }

  // The level as a finished determination leaves it.
  static void ReadyLevel(UINT32 level) {
    mDebugLevel = level;
    mDebugLevelReady = TRUE;
  }

  // Every SMRAM buffer taken since Start has been given back (the SMRAM range table stays).
  bool NoNewSmramBuffers() const { return platform->liveAllocations(sim::PoolId::Smram).size() == smramBaseline; }

  sim::PlatformOptions options;
  size_t smramBaseline = 0;
  std::unique_ptr<sim::Platform> platform;
  sim::StatusCodeListener *listener = nullptr;
};

}  // namespace diagtest
