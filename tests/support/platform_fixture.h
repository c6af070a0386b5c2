// The one platform fixture: a fresh simulated platform per test, made from `options` when the test
// first asks for it, with what the tests read from it (the image's boot, the status code listener's
// assertion reports, the buffers left). Its faults are judged as it ends (support/platform_faults.h).
// Native tests of the firmware library bind the library to it (support/firmware_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/diagnostics/status_code.h"
#include "support/image_fixture.h"
#include "support/platform_faults.h"

namespace simtest {

class PlatformFixture : public testing::Test {
 protected:
  void TearDown () override { EndPlatform (); }

  // The test's platform, made from `options` on first use.
  sim::Platform &platform ()
  {
    if (!platform_) {
      NewPlatform ();
    }
    return *platform_;
  }
  const sim::Platform &platform () const { return *platform_; }  // once made
  bool hasPlatform () const { return platform_ != nullptr; }

  // Boots the real image on the platform; it must load and its entry return.
  sim::BootResult boot (EFI_HANDLE deviceHandle = nullptr)
  {
    EXPECT_FALSE (imageBytes ().empty ()) << "cannot read " << imagePath ();
    sim::BootResult result = platform ().image ().boot (imageBytes (), deviceHandle);
    EXPECT_TRUE (result.loaded) << result.loadError;
    EXPECT_TRUE (result.run.returned ()) << result.run.message << "\n"
                                         << platform ().log ().text ();
    return result;
  }

  // Every assertion report the platform's listener received, and the same as "file: expression".
  std::vector<sim::AssertionReport> assertions () { return sim::statusCodeListener (platform ()).assertions (); }
  std::vector<std::string> Reports ()
  {
    std::vector<std::string> out;
    for (const sim::AssertionReport &a : assertions ()) {
      out.push_back (a.file + ": " + a.expression);
    }
    return out;
  }

  // Buffers the code under test still holds (the simulator's own are tagged "sim").
  size_t imageAllocations ()
  {
    size_t n = 0;
    for (const sim::Allocation &a : platform ().memory ().liveAllocations ()) {
      n += a.owner != "sim";
    }
    return n;
  }

  // Ends the current platform (its faults are judged then) and makes a new one from `options`.
  void NewPlatform ()
  {
    EndPlatform ();
    platform_ = std::make_unique<sim::Platform> (options);
  }
  void EndPlatform ()
  {
    listener = nullptr;
    platform_.reset ();
  }

  sim::PlatformOptions options;
  sim::StatusCodeListener *listener = nullptr;  // when the test or a binding installed one

 private:
  std::unique_ptr<sim::Platform> platform_;
};

}  // namespace simtest
