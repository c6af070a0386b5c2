// The image started by a firmware without SMM, CSM, PCD, HOB list or status code services: it must give
// its loader an error within a bounded number of service calls, close every event it created, and leave
// the pools as it found them (the checkpoint list head, kept by design, could not even be allocated:
// the pool routines serve only the SMM pool).
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/smm_cpu.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/core/events.h"
#include "sim/core/names.h"

namespace {

struct OutsideCase {
  const char *name;
  bool smmBase2;  // present, answering InSmm FALSE
  bool volume;    // the driver's firmware volume on its device handle
};

const OutsideCase kCases[] = {
  { "no SMM Base2, image loaded directly", false, false },
  { "no SMM Base2, loaded out of its volume", false, true },
  { "SMM Base2 answering outside SMM, loaded out of its volume", true, true },
};

TEST (OutsideSmm, StartReturnsAnErrorClosesItsEventsAndLeavesThePools)
{
  size_t starts = 0, errors = 0, openEvents = 0, leftBuffers = 0;
  std::string statuses;
  uint64_t mostCalls = 0;
  for (const OutsideCase &c : kCases) {
    SCOPED_TRACE (c.name);
    sim::PlatformOptions o;
    o.smmBase2 = c.smmBase2;
    o.inSmm = FALSE;
    o.smmAccess2 = false;
    o.swDispatch2 = false;
    o.smmCpu = false;
    o.stepBound = 1000;
    sim::Platform p (o);
    auto before = p.memory ().liveAllocations ();
    sim::BootResult boot;
    if (c.volume) {
      std::vector<uint8_t> bytes = sim::readFile (sim::defaultVolumePath ());
      ASSERT_FALSE (bytes.empty ());
      boot = sim::bootFromVolume (p, sim::installFirmwareVolume (p, std::move (bytes)));
    } else {
      boot = p.image ().bootFile (sim::defaultImagePath ());
    }
    ASSERT_TRUE (boot.loaded) << boot.loadError;
    ASSERT_TRUE (boot.run.returned ()) << boot.run.message;
    starts++;
    errors += EFI_ERROR (boot.status);
    statuses += (statuses.empty () ? "" : ", ") + sim::statusName (boot.status);
    EXPECT_TRUE (EFI_ERROR (boot.status)) << sim::statusName (boot.status);
    mostCalls = std::max<uint64_t> (mostCalls, p.log ().callCount ());

    // Outside SMM the variable and flash map libraries each watch ExitBootServices, and the PCD
    // library (runtime code) the virtual address change; the failed entry's destructors close all three.
    size_t exitBootServices = 0, addressChange = 0;
    for (const auto &e : p.events ().all ()) {
      exitBootServices += e->group && sim::sameGuid (*e->group, gEfiEventExitBootServicesGuid);
      addressChange += e->group && sim::sameGuid (*e->group, gEfiEventVirtualAddressChangeGuid);
    }
    EXPECT_EQ (exitBootServices, 2u);
    EXPECT_EQ (addressChange, 1u);
    EXPECT_TRUE (p.events ().live ().empty ()) << p.events ().live ().size () << " events left open";
    openEvents += p.events ().live ().size ();

    auto after = p.memory ().liveAllocations ();
    EXPECT_EQ (after.size (), before.size ());
    for (const sim::Allocation &a : after) {
      bool found = false;
      for (const sim::Allocation &b : before) {
        found = found || (a.address == b.address && a.size == b.size);
      }
      EXPECT_TRUE (found) << a.size << " bytes left by call #" << a.seq;
      leftBuffers += !found;
    }
    EXPECT_TRUE (p.smmCpus ().activeSwHandlers (0xC1).empty ());
    EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  }
  std::printf ("outside SMM: %zu starts, %zu returned an error (%s) within %llu service calls, %zu events open, %zu buffers left\n", starts,
               errors, statuses.c_str (), (unsigned long long)mostCalls, openEvents, leftBuffers);
}

}  // namespace
