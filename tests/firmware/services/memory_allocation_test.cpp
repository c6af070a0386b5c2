// SMRAM ranges and the pool routines: where buffers come from, which pool they go back to, and what
// happens when the range table can't be read.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/platform_faults.h"
#include "hook/Int15Hook.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/robustness/output_faults.h"
#include "sim/core/guard.h"
#include "sim/core/service_calls.h"
#include "support/firmware_fixture.h"

namespace {

using simtest::PlatformTest;

constexpr const char *kPath = "MdePkg/Library/SmmMemoryAllocationLib/MemoryAllocationLib";
std::string
At (const char *expression)
{
  return std::string (kPath) + ": " + expression;
}

class MemoryAllocation : public PlatformTest {
 protected:
  // A platform whose range table is still to be loaded.
  MemoryAllocation () { binding.ranges = simtest::Binding::Ranges::None; }
  // The same with the platform's ranges loaded by LoadSmramRanges.
  void StartWithRanges ()
  {
    binding.ranges = simtest::Binding::Ranges::Loaded;
    Start ();
  }

  // The pointers each named service was called with, in order.
  std::vector<uint64_t> FreedWith (const char *service)
  {
    std::vector<uint64_t> out;
    for (const sim::CallRecord *r : platform ().log ().callsNamed (service)) {
      out.push_back (r->args[0].value);
    }
    return out;
  }
};

TEST_F (MemoryAllocation, LoadsThePlatformsRangesIntoAnSmramTable)
{
  options.smramRanges = std::vector<sim::SmramRangeOptions> (3);
  options.smramRanges[1].size = 1u << 20;
  options.smramRanges[2].physicalOffset = 0x1000;
  Start ();
  EXPECT_EQ (LoadSmramRanges (nullptr, gST), EFI_SUCCESS);
  ASSERT_EQ (mSmramRangeCount, 3u);
  ASSERT_NE (mSmramRanges, nullptr);
  EXPECT_EQ (std::memcmp (mSmramRanges, platform ().memory ().smramMap ().data (), 3 * sizeof (EFI_SMRAM_DESCRIPTOR)), 0);
  EXPECT_EQ (platform ().log ().callNames (), (std::vector<std::string>{ "gBS->LocateProtocol", "SmmAccess2->GetCapabilities",
                                                                         "gSmst->SmmAllocatePool", "SmmAccess2->GetCapabilities" }));
  EXPECT_TRUE (platform ().log ().calls ()[0].args[0].is (gEfiSmmAccess2ProtocolGuid));
  // The table itself is SMRAM pool memory of the runtime data type.
  bool found = false;
  for (const sim::Allocation &a : platform ().memory ().liveAllocations (sim::PoolId::Smram)) {
    if (a.address == (uint64_t)(uintptr_t)mSmramRanges) {
      found = true;
      EXPECT_EQ (a.type, EfiRuntimeServicesData);
      EXPECT_EQ (a.size, 3 * sizeof (EFI_SMRAM_DESCRIPTOR));
    }
  }
  EXPECT_TRUE (found);
  EXPECT_TRUE (Reports ().empty ());
}

// What GetCapabilities answers: to the size query, then to the fill.
struct CapabilityCase {
  const char *name;
  EFI_STATUS queryStatus;
  UINTN querySize;
  EFI_STATUS fillStatus;
  UINTN fillSize;  // the size the fill reports back
  bool tableAllocated;
  UINTN count;
  std::string firstReport;  // empty: none
  int queries = 0;          // GetCapabilities calls (0: two when a table is kept, else one)
};

class SmramRangeTable : public MemoryAllocation, public testing::WithParamInterface<CapabilityCase> {};

TEST_P (SmramRangeTable, CountNeverExceedsTheTable)
{
  const CapabilityCase &c = GetParam ();
  int calls = 0;
  UINTN capacity = 0;
  EFI_SMRAM_DESCRIPTOR *given = nullptr;
  platform ().protocols ().getCapabilitiesOverride = [&] (UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
    if (calls++ == 0) {
      *size = c.querySize;
      return c.queryStatus;
    }
    capacity = *size;
    given = map;
    std::memset (map, 0x3C, capacity);  // fills only what it was given
    *size = c.fillSize;
    return c.fillStatus;
  };
  EXPECT_EQ (LoadSmramRanges (nullptr, gST), EFI_SUCCESS);
  EXPECT_EQ (mSmramRanges != nullptr, c.tableAllocated);
  EXPECT_EQ (mSmramRangeCount, c.count);
  EXPECT_LE (mSmramRangeCount * sizeof (EFI_SMRAM_DESCRIPTOR), capacity);
  EXPECT_EQ (calls, c.queries != 0 ? c.queries : c.tableAllocated ? 2
                                                                  : 1);
  // A table that is filled and not kept goes back to the SMM pool.
  if (given != nullptr && !c.tableAllocated) {
    bool released = false;
    for (const sim::CallRecord *r : platform ().log ().callsNamed ("gSmst->SmmFreePool")) {
      released = released || (r->status == EFI_SUCCESS && r->args[0].value == (uint64_t)(uintptr_t)given);
    }
    EXPECT_TRUE (released);
  }
  std::vector<std::string> reports = Reports ();
  if (c.firstReport.empty ()) {
    EXPECT_TRUE (reports.empty ());
  } else {
    ASSERT_FALSE (reports.empty ());
    EXPECT_EQ (reports[0], At (c.firstReport.c_str ()));
  }
}

const std::string kTooSmall = "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))";

INSTANTIATE_TEST_SUITE_P (, SmramRangeTable,
                          testing::Values (CapabilityCase{ "ThreeWhole", EFI_BUFFER_TOO_SMALL, 96, EFI_SUCCESS, 96, true, 3, "" },
                                           CapabilityCase{ "RemainderDropped", EFI_BUFFER_TOO_SMALL, 100, EFI_SUCCESS, 100, true, 3, "" },
                                           // A query that answers anything else is reported; start-up goes on with the size given.
                                           CapabilityCase{ "QuerySucceeds", EFI_SUCCESS, 64, EFI_SUCCESS, 64, true, 2, kTooSmall },
                                           CapabilityCase{ "QuerySucceedsWithNothing", EFI_SUCCESS, 0, EFI_SUCCESS, 0, false, 0, kTooSmall },
                                           CapabilityCase{ "QueryFailsWithASize", EFI_DEVICE_ERROR, 4096, EFI_SUCCESS, 4096, true, 128, kTooSmall },
                                           CapabilityCase{ "QueryFailsWithNothing", EFI_DEVICE_ERROR, 0, EFI_SUCCESS, 0, false, 0, kTooSmall },
                                           // An unfilled table is released at once.
                                           CapabilityCase{ "FillFails", EFI_BUFFER_TOO_SMALL, 64, EFI_DEVICE_ERROR, 64, false, 0, "!EFI_ERROR (Status)", 2 },
                                           // A fill claiming more than it was given is held to the buffer.
                                           CapabilityCase{ "FillClaimsMore", EFI_BUFFER_TOO_SMALL, 64, EFI_SUCCESS, 128, true, 2, "" }),
                          [] (const testing::TestParamInfo<CapabilityCase> &info) { return std::string (info.param.name); });

// A table whose fill fails goes back to the SMM pool also when the pool routines could not remember
// it (every slot taken by earlier buffers when it was allocated): without ranges a free by address
// would send it to boot services. The slots are given back during the fill, so that the failure's
// own report buffers are remembered.
TEST_F (MemoryAllocation, AnUnfilledTableGoesBackToTheSmmPoolWithEverySlotTaken)
{
  std::vector<void *> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back (AllocatePoolBuffer (24));
    ASSERT_NE (held.back (), nullptr);
  }
  EFI_SMRAM_DESCRIPTOR *given = nullptr;
  int calls = 0;
  platform ().protocols ().getCapabilitiesOverride = [&] (UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
    if (calls++ == 0) {
      *size = 64;
      return EFI_BUFFER_TOO_SMALL;
    }
    given = map;
    for (void *buffer : held) {
      FreePoolBuffer (buffer);
    }
    return EFI_DEVICE_ERROR;
  };
  EXPECT_EQ (LoadSmramRanges (nullptr, gST), EFI_SUCCESS);
  ASSERT_NE (given, nullptr);
  EXPECT_EQ (mSmramRanges, nullptr);
  EXPECT_EQ (mSmramRangeCount, 0u);
  std::vector<uint64_t> smmFrees = FreedWith ("gSmst->SmmFreePool");
  EXPECT_NE (std::find (smmFrees.begin (), smmFrees.end (), (uint64_t)(uintptr_t)given), smmFrees.end ());
  EXPECT_EQ (platform ().log ().countCalls ("gBS->FreePool"), 0u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

TEST_F (MemoryAllocation, MissingAccessProtocolOrTableLeavesNoRanges)
{
  struct Case {
    const char *name;
    bool smmAccess2;
    bool lookupWithoutInterface;
    bool allocationFails;
    std::string firstReport;
  } cases[] = {
    { "protocol missing", false, false, false, "!EFI_ERROR (Status)" },
    { "lookup without interface", true, true, false, "" },
    { "table allocation fails", true, false, true, "mSmramRanges != ((void *) 0)" },
  };
  for (const Case &c : cases) {
    options.smmAccess2 = c.smmAccess2;
    Start ();
    if (c.lookupWithoutInterface) {
      platform ().log ().failCall (platform ().log ().callCount () + 1, EFI_SUCCESS);
    }
    if (c.allocationFails) {
      platform ().log ().failCall (platform ().log ().callCount () + 3, EFI_OUT_OF_RESOURCES);  // locate, query, allocate
    }
    EXPECT_EQ (LoadSmramRanges (nullptr, gST), EFI_SUCCESS) << c.name;
    EXPECT_EQ (mSmramRanges, nullptr) << c.name;
    EXPECT_EQ (mSmramRangeCount, 0u) << c.name;
    EXPECT_EQ (platform ().log ().countCalls ("SmmAccess2->GetCapabilities"), c.allocationFails ? 1u : 0u) << c.name;
    std::vector<std::string> reports = Reports ();
    if (c.firstReport.empty ()) {
      EXPECT_TRUE (reports.empty ()) << c.name;
    } else {
      ASSERT_FALSE (reports.empty ()) << c.name;
      EXPECT_EQ (reports[0], At (c.firstReport.c_str ())) << c.name;
    }
    EXPECT_TRUE (platform ().log ().faultsOf (sim::FaultKind::UnimplementedService).empty ()) << c.name;
  }
}

TEST_F (MemoryAllocation, WithoutBootServicesNothingIsCalledAndNoRangeIsKnown)
{
  gBS = nullptr;
  // Without ranges the report's SMM-pool record goes back through a gBS that is not there.
  const sim::RunResult run = platform ().guard ().run ([] { return LoadSmramRanges (nullptr, gST); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, EFI_SUCCESS);
  EXPECT_EQ (mSmramRanges, nullptr);
  EXPECT_EQ (mSmramRangeCount, 0u);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), 0u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmAccess2->GetCapabilities"), 0u);
  ASSERT_FALSE (Reports ().empty ());
  EXPECT_EQ (Reports ()[0], At ("!EFI_ERROR (Status)"));
}

TEST_F (MemoryAllocation, RangesAreMatchedOnCpuStartWithAnExclusiveEnd)
{
  EFI_SMRAM_DESCRIPTOR table[2] = {
    // PhysicalStart lies elsewhere: only CpuStart counts.
    { 0x9000000, 0x100000, 0x1000, 0 },
    // A range ending at the very top of the address space.
    { 0x0, 0xFFFFFFFFFFFFF000ULL, 0x1000, 0 },
  };
  mSmramRanges = table;
  struct Case {
    uint64_t address;
    UINTN count;
    BOOLEAN inside;
  } cases[] = {
    { 0x100000, 2, TRUE },
    { 0x100FFF, 2, TRUE },
    { 0x101000, 2, FALSE },
    { 0xFFFFF, 2, FALSE },
    { 0x9000000, 2, FALSE },
    { 0x9000800, 2, FALSE },
    { 0xFFFFFFFFFFFFFFFFULL, 2, TRUE },
    { 0xFFFFFFFFFFFFEFFFULL, 2, FALSE },
    { 0xFFFFFFFFFFFFF000ULL, 1, FALSE },  // only the ranges counted are walked
    { 0x100000, 0, FALSE },
  };
  for (const Case &c : cases) {
    mSmramRangeCount = c.count;
    EXPECT_EQ (IsBufferInSmram (c.address), c.inside) << std::hex << c.address << " count " << c.count;
  }
  mSmramRanges = nullptr;
  mSmramRangeCount = 0;
}

TEST_F (MemoryAllocation, BuffersGoBackToThePoolTheyLieIn)
{
  // The platform's range differs in PhysicalStart: the free must still find it by CpuStart.
  options.smramRanges[0].physicalOffset = 0x40000000;
  StartWithRanges ();
  void *smram = AllocatePoolBuffer (40);
  ASSERT_NE (smram, nullptr);
  EXPECT_TRUE (platform ().memory ().inSmram (smram));
  void *boot = platform ().memory ().allocateBoot (40);
  platform ().log ().clear ();
  FreePoolBuffer (smram);
  FreePoolBuffer (boot);
  EXPECT_EQ (FreedWith ("gSmst->SmmFreePool"), (std::vector<uint64_t>{ (uint64_t)(uintptr_t)smram }));
  EXPECT_EQ (FreedWith ("gBS->FreePool"), (std::vector<uint64_t>{ (uint64_t)(uintptr_t)boot }));
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
  EXPECT_TRUE (Reports ().empty ());
}

TEST_F (MemoryAllocation, WithoutRangesOtherBuffersGoToBootServices)
{
  void *boot = platform ().memory ().allocateBoot (16);
  FreePoolBuffer (boot);
  EXPECT_EQ (FreedWith ("gBS->FreePool"), (std::vector<uint64_t>{ (uint64_t)(uintptr_t)boot }));
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmFreePool"), 0u);
}

// A buffer handed out from the SMM pool goes back there with no range known, in any order, also when
// the SMM table pointer has gone since and when another library's SMM table gave it.
TEST_F (MemoryAllocation, WithoutRangesSmmPoolBuffersGoBackToTheSmmPool)
{
  std::vector<void *> buffers;
  for (int i = 0; i < 32; ++i) {
    buffers.push_back (AllocatePoolBuffer (24));
    ASSERT_NE (buffers.back (), nullptr);
  }
  std::vector<uint64_t> expected;
  for (size_t i : { 3, 0, 31, 7 }) {
    expected.push_back ((uint64_t)(uintptr_t)buffers[i]);
  }
  platform ().log ().clear ();
  for (size_t i : { 3, 0, 31, 7 }) {
    FreePoolBuffer (buffers[i]);
  }
  void *again = AllocatePoolBuffer (24);  // released slots are taken again
  void *own = platform ().memory ().allocateSmram (24);
  RememberSmmPoolBuffer (own, gSmst);
  EFI_SMM_SYSTEM_TABLE2 *smst = gSmst;
  gSmst = nullptr;
  FreePoolBuffer (again);
  FreePoolBuffer (own);
  gSmst = smst;
  expected.push_back ((uint64_t)(uintptr_t)again);
  expected.push_back ((uint64_t)(uintptr_t)own);
  EXPECT_EQ (FreedWith ("gSmst->SmmFreePool"), expected);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->FreePool"), 0u);
  EXPECT_TRUE (Reports ().empty ());
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

TEST_F (MemoryAllocation, FailedFreeIsReported)
{
  StartWithRanges ();
  void *boot = platform ().memory ().allocateBoot (16);
  platform ().log ().failCall (platform ().log ().callCount () + 1, EFI_INVALID_PARAMETER);
  FreePoolBuffer (boot);
  ASSERT_FALSE (Reports ().empty ());
  EXPECT_EQ (Reports ()[0], At ("!EFI_ERROR (Status)"));
}

TEST_F (MemoryAllocation, FreeWithoutItsPoolTableCallsNothing)
{
  StartWithRanges ();
  void *smram = platform ().memory ().allocateSmram (16);  // in SMRAM, not handed out here: the ranges decide
  void *boot = platform ().memory ().allocateBoot (16);
  EFI_SMM_SYSTEM_TABLE2 *smst = gSmst;
  platform ().log ().clear ();

  gBS = nullptr;
  FreePoolBuffer (boot);  // reported through the SMM pool, which still works
  EXPECT_EQ (Reports (), (std::vector<std::string>{ At ("!EFI_ERROR (Status)") }));
  gSmst = nullptr;
  FreePoolBuffer (smram);  // no report can be built without the SMM pool either
  EXPECT_EQ (platform ().log ().countCalls ("gBS->FreePool"), 0u);
  for (uint64_t freed : FreedWith ("gSmst->SmmFreePool")) {
    EXPECT_NE (freed, (uint64_t)(uintptr_t)smram);  // only the first report's records went back
  }
  gSmst = smst;
}

TEST_F (MemoryAllocation, AllocationsComeFromTheSmmPoolWithTheTypeGiven)
{
  struct Case {
    void *buffer;
    EFI_MEMORY_TYPE type;
  } cases[] = { { AllocatePoolBuffer (24), EfiRuntimeServicesData },
                { AllocatePoolBufferOfType (EfiRuntimeServicesCode, 24), EfiRuntimeServicesCode } };
  for (const Case &c : cases) {
    ASSERT_NE (c.buffer, nullptr);
    bool found = false;
    for (const sim::Allocation &a : platform ().memory ().liveAllocations (sim::PoolId::Smram)) {
      if (a.address == (uint64_t)(uintptr_t)c.buffer) {
        found = true;
        EXPECT_EQ (a.type, c.type);
        EXPECT_EQ (a.size, 24u);
      }
    }
    EXPECT_TRUE (found);
  }
  // The type goes to the SMM pool unchanged, even one it refuses; boot services are never asked.
  EXPECT_EQ (AllocatePoolBufferOfType (EfiBootServicesData, 24), nullptr);
  std::vector<const sim::CallRecord *> allocations = platform ().log ().callsNamed ("gSmst->SmmAllocatePool");
  ASSERT_EQ (allocations.size (), 3u);
  EXPECT_EQ (allocations[2]->args[0].value, (uint64_t)EfiBootServicesData);
  EXPECT_EQ (allocations[2]->args[1].value, 24u);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->AllocatePool"), 0u);
}

TEST_F (MemoryAllocation, FailedOrUnboundAllocationGivesNullSilently)
{
  platform ().log ().failCall (platform ().log ().callCount () + 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (AllocatePoolBuffer (24), nullptr);
  EXPECT_TRUE (Reports ().empty ());
  // A failure that leaves junk where the buffer pointer goes gives null all the same.
  sim::OutputFault junk = sim::junkOnError (sim::Service::SmstSmmAllocatePool, EFI_OUT_OF_RESOURCES);
  junk.seq = platform ().log ().callCount () + 1;
  sim::armOutputFault (platform (), junk);
  EXPECT_EQ (AllocatePoolBuffer (24), nullptr);
  EXPECT_TRUE (Reports ().empty ());

  gSmst = nullptr;
  platform ().log ().clear ();
  EXPECT_EQ (AllocatePoolBufferOfType (EfiRuntimeServicesData, 24), nullptr);
  EXPECT_TRUE (platform ().log ().calls ().empty ());
}

TEST_F (MemoryAllocation, FreeSmramRangesReleasesTheTableOnce)
{
  EXPECT_EQ (LoadSmramRanges (nullptr, gST), EFI_SUCCESS);
  uint64_t table = (uint64_t)(uintptr_t)mSmramRanges;
  ASSERT_NE (table, 0u);
  platform ().log ().clear ();
  EXPECT_EQ (FreeSmramRanges (nullptr, gST), EFI_SUCCESS);
  EXPECT_EQ (FreedWith ("gSmst->SmmFreePool"), (std::vector<uint64_t>{ table }));
  EXPECT_EQ (mSmramRanges, nullptr);
  EXPECT_EQ (mSmramRangeCount, 0u);
  // A second run, or a run without a table, frees nothing.
  platform ().log ().clear ();
  EXPECT_EQ (FreeSmramRanges (nullptr, gST), EFI_SUCCESS);
  EXPECT_TRUE (platform ().log ().calls ().empty ());
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

}  // namespace
