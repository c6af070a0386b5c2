// Every test fails on a platform fault it does not name: the platform's end observer judges the faults
// (after a last check of the guard bytes) as each platform ends.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "sim/core/tables.h"
#include "sim/core/call_record.h"
#include "support/platform_faults.h"

namespace {

TEST (PlatformFaults, AFaultTheTestDoesNotNameFailsIt)
{
  EXPECT_NONFATAL_FAILURE (
      {
        sim::Platform p;
        p.log ().recordFault (sim::FaultKind::DoubleFree, "freed twice");
      },
      "double free: freed twice");
}

TEST (PlatformFaults, AnOverrunLeftInAPoolIsFoundAtTheEnd)
{
  EXPECT_NONFATAL_FAILURE (
      {
        sim::Platform p;
        void *b = nullptr;
        p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 8, &b);
        ((uint8_t *)b)[8] = 0;
      },
      "1 platform fault(s) the test does not expect");
}

TEST (PlatformFaults, NamedKindsPassOthersStillFail)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::DoubleFree });
  {
    sim::Platform p;
    p.log ().recordFault (sim::FaultKind::DoubleFree, "freed twice");
  }
  EXPECT_NONFATAL_FAILURE (
      {
        sim::Platform p;
        p.log ().recordFault (sim::FaultKind::DoubleFree, "freed twice");
        p.log ().recordFault (sim::FaultKind::WrongPool, "to the boot pool");
      },
      "free to the wrong pool: to the boot pool");
}

}  // namespace
