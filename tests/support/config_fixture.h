// Shared fixture of the configuration-data unit tests: a simulated platform bound to the native firmware
// library's service pointers, with every module global of these libraries reset around each test.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "config/FlashDeviceMap.h"
#include "config/Variable.h"
#include "services/CheckpointList.h"
#include "services/MemoryAllocation.h"
#include "services/PcdAccess.h"
#include "services/ServiceTables.h"
#include "sim/config/checkpoint_list.h"
#include "sim/config/flash_map.h"
#include "sim/config/lifecycle.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/platform.h"
#include "sim/diagnostics/status_code.h"
#include "support/firmware_state.h"

namespace config_test {

inline void resetConfigGlobals() { fwstate::ResetFirmwareState(); }

// The three places a library can find itself in.
enum class Setting { InSmm, NoSmmBase2, InSmmFalse };

inline const char* settingName(Setting s) {
  switch (s) {
    case Setting::InSmm: return "InSmm";
    case Setting::NoSmmBase2: return "NoSmmBase2";
    case Setting::InSmmFalse: return "InSmmFalse";
  }
  return "?";
}

inline sim::PlatformOptions optionsFor(Setting setting) {
  sim::PlatformOptions options;
  options.smmBase2 = setting != Setting::NoSmmBase2;
  options.inSmm = setting == Setting::InSmm ? TRUE : FALSE;
  return options;
}

class ConfigFixture : public ::testing::Test {
 protected:
  void start(sim::PlatformOptions options = {}) {
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(options);
    resetConfigGlobals();
    gST = platform_->systemTable();
    gBS = platform_->bootServices();
    gRT = platform_->runtimeServices();
    gSmst = platform_->smst();
    // The pool routines tell SMRAM buffers by these ranges.
    mSmramRanges = const_cast<EFI_SMRAM_DESCRIPTOR*>(platform_->smramMap().data());
    mSmramRangeCount = platform_->smramMap().size();
    sim::installStatusCodeListener(*platform_);
  }
  void start(Setting setting) { start(optionsFor(setting)); }

  void TearDown() override {
    resetConfigGlobals();
    platform_.reset();
  }

  sim::Platform& platform() { return *platform_; }
  std::vector<sim::AssertionReport> assertions() { return sim::statusCodeListener(*platform_).assertions(); }
  // Buffers the code under test still holds (the simulator's own are tagged "sim").
  size_t imageAllocations() {
    size_t n = 0;
    for (const sim::Allocation& a : platform_->liveAllocations()) n += a.owner != "sim";
    return n;
  }

 private:
  std::unique_ptr<sim::Platform> platform_;
};

}  // namespace config_test
