// The legacy world on its own: our Compatibility16 BIOS, 16-bit execution, the region lock, and the INT
// 15h hook image placed and started by hand (the driver's installer is tested elsewhere).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Guids.h"
#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/core/guard.h"
#include "sim/core/image.h"
#include "sim/core/call_record.h"
#include "support/platform_faults.h"

namespace {

using sim::LegacyWorld;
using sim::registers16;
using sim::Run16Result;

class LegacyWorldTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    platform = std::make_unique<sim::Platform> (options);
    world = &sim::installLegacyWorld (*platform);
  }

  // Places the real hook image at `linear` (region unlocked meanwhile) and runs its initialisation
  // with AX = 0xC1, DX = 0xB2 the way the driver does for that address.
  Run16Result placeHook (uint32_t linear)
  {
    std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
    EXPECT_GT (image.size (), 10u);
    world->unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    world->write (linear, image);
    Run16Result init = world->farCall ((uint16_t)(linear >> 4), (uint16_t)((linear & 0xF) + 3), registers16 (0xC1, 0, 0, 0xB2));
    const uint8_t parameters[] = { 0x01, 0x3C, 0x5A, 0x05 };
    world->write (linear + 6, parameters);
    world->lock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    return init;
  }

  sim::PlatformOptions options;
  std::unique_ptr<sim::Platform> platform;
  LegacyWorld *world = nullptr;
};

// ---- the BIOS ----

TEST_F (LegacyWorldTest, BiosPublishesAChecksummedTableAndDefaultVectors)
{
  uint32_t table = world->tableAddress ();
  ASSERT_NE (table, 0u);
  EXPECT_EQ (table % 16, 0u);
  EXPECT_GE (table, 0xFE000u);
  EXPECT_LE (table, 0xFFFF0u);
  std::vector<uint8_t> bytes = world->read (table, world->read8 (table + 5));
  EXPECT_EQ (bytes.size (), sizeof (EFI_COMPATIBILITY16_TABLE));
  uint8_t sum = 0;
  for (uint8_t b : bytes) {
    sum = (uint8_t)(sum + b);
  }
  EXPECT_EQ (sum, 0) << "table checksum";
  EXPECT_EQ (world->callSegment (), 0xF000);
  EXPECT_EQ (world->read16 (0x413), 640) << "base memory size in the BDA";
  // Every vector lands in the BIOS; INT 15h on its own handler.
  EXPECT_EQ (world->vector (0x15).first, 0xF000);
  EXPECT_NE (world->vector (0x15).second, world->vector (0x10).second);
  EXPECT_EQ (world->vector (0xFF).first, 0xF000);
}

TEST_F (LegacyWorldTest, UnhookedInt15ReportsUnsupportedFunction)
{
  // Through the protocol: Int86 vectors through the interrupt table and answers CF.
  EFI_LEGACY_BIOS_PROTOCOL *bios = world->legacyBios ();
  EFI_IA32_REGISTER_SET regs = registers16 (0xE820, 0x1111, 0x2222, 0x3333);
  EXPECT_EQ (bios->Int86 (bios, 0x15, &regs), TRUE);
  EXPECT_EQ (regs.H.AH, 0x86);
  EXPECT_EQ (regs.X.BX, 0x1111);
  EXPECT_EQ (regs.X.DX, 0x3333);
  EXPECT_EQ (platform->log ().countCalls ("LegacyBios->Int86"), 1u);
  // The record keeps the registers as the caller reads them afterwards.
  const std::vector<std::string> &out = platform->log ().calls ().back ().outputs;
  ASSERT_EQ (out.size (), 12u);
  EXPECT_EQ (out[0].substr (0, 5), "AX=86");
  EXPECT_EQ (out[1], "BX=1111");
  EXPECT_EQ (out[3], "DX=3333");
  EXPECT_EQ (out[11], "CF=1");
  // A vector that only returns: CF as the caller set it.
  regs = registers16 (0);
  EXPECT_EQ (bios->Int86 (bios, 0x10, &regs), FALSE);
  regs.E.EFlags = EFI_FLAGS_CARRY;
  EXPECT_EQ (bios->Int86 (bios, 0x10, &regs), TRUE);
}

struct AllocationCase {
  const char *name;
  uint16_t region, length, alignment;
  uint32_t expected;  // linear address, or 0 for a failure
  uint16_t failure;   // AX on failure
};

// One BIOS, one sequence: each row allocates after the rows before it.
const AllocationCase kAllocations[] = {
  { "EBlockFromItsStart", 2, 0x0100, 1, 0xE0000, 0 },
  { "AlignedAlready", 2, 0x0010, 0x10, 0xE0100, 0 },
  { "ByteAligned", 2, 0x0001, 1, 0xE0110, 0 },
  { "RoundsUpToSixteen", 2, 0x0010, 0x10, 0xE0120, 0 },
  { "AlignmentIsTheLowestSetBit", 2, 0x0004, 0x30, 0xE0130, 0 },
  { "PageAlignment", 2, 0x0001, 0x1000, 0xE1000, 0 },
  { "FBlock", 1, 0x0020, 1, 0xF0000, 0 },
  { "EitherTakesTheFBlockFirst", 0, 0x0020, 1, 0xF0020, 0 },
  { "ZeroLengthIsInvalid", 2, 0, 1, 0, 0x8002 },
  { "TooLargeForWhatIsLeft", 2, 0xF000, 1, 0, 0x8009 },
  { "FailureTakesNothing", 2, 0xE000, 1, 0xE1001, 0 },
  { "FBlockExhausted", 1, 0xE000, 1, 0, 0x8009 },
};

TEST_F (LegacyWorldTest, GetTableAddressAllocatesWithAlignmentAndReportsFailures)
{
  world->unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  for (const AllocationCase &c : kAllocations) {
    SCOPED_TRACE (c.name);
    Run16Result r = world->getTableAddress (c.region, c.length, c.alignment);
    ASSERT_TRUE (r.completed) << r.error;
    if (c.expected != 0) {
      EXPECT_FALSE (r.carry);
      EXPECT_EQ (r.after.X.AX, 0);
      EXPECT_EQ (((uint32_t)r.after.X.DS << 4) + r.after.X.BX, c.expected);
      EXPECT_EQ (r.after.X.DS, c.expected >= 0xF0000 ? 0xF000 : 0xE000);
    } else {
      EXPECT_TRUE (r.carry);
      EXPECT_EQ (r.after.X.AX, c.failure);
    }
    EXPECT_EQ (r.after.X.CX, c.length) << "CX kept";
  }
}

// ---- the lock ----

TEST_F (LegacyWorldTest, LockedRegionRefusesWritesFromBothSides)
{
  // The BIOS's own bookkeeping write while locked stops the run and says where.
  Run16Result r = world->getTableAddress (2, 0x10, 1);
  EXPECT_FALSE (r.completed);
  EXPECT_NE (r.error.find ("write to locked legacy region at 0xFE"), std::string::npos) << r.error;

  // A 16-bit client storing into E000:0000.
  std::vector<uint8_t> store = sim::assemble16 ("mov ax, 0xE000\nmov ds, ax\nmov byte [0], 0x42\nretf\n");
  r = world->runClient (store);
  EXPECT_FALSE (r.completed);
  EXPECT_NE (r.error.find ("write to locked legacy region at 0xE0000"), std::string::npos) << r.error;
  EXPECT_EQ (world->read8 (0xE0000), 0);

  // A direct host write: a crash in guarded code, explained by the world.
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash, sim::FaultKind::Misuse });
  sim::RunResult crash = platform->guard ().run ([&] {
    *(volatile uint8_t *)(uintptr_t)0xE0010 = 0x42;
    return 0;
  });
  ASSERT_EQ (crash.outcome, sim::RunResult::Outcome::Crashed);
  EXPECT_EQ (crash.faultAddress, 0xE0010u);
  EXPECT_EQ (world->explainCrash (crash), "write to locked legacy region at 0xE0010");

  // Unlocked, both sides write.
  ASSERT_EQ (world->unlock (0xE0000, 0x1000), EFI_SUCCESS);
  *(volatile uint8_t *)(uintptr_t)0xE0010 = 0x42;
  r = world->runClient (store);
  EXPECT_TRUE (r.completed) << r.error;
  EXPECT_EQ (world->read8 (0xE0000), 0x42);
  EXPECT_EQ (world->read8 (0xE0010), 0x42);
  EXPECT_TRUE (world->locked (0xE1000)) << "only the page asked for";

  // Locked again after the emulator has written there.
  ASSERT_EQ (world->lock (0xE0000, 0x1000), EFI_SUCCESS);
  r = world->runClient (store);
  EXPECT_FALSE (r.completed);
  EXPECT_NE (r.error.find ("write to locked legacy region at 0xE0000"), std::string::npos) << r.error;
}

// The host's own writes (placing images, test set-up) pass the lock and decode state of every page they
// cross and leave it as it was; where nothing decodes they stop.
TEST_F (LegacyWorldTest, HostWritesCrossPagesAndLeaveTheirState)
{
  ASSERT_EQ (world->unlock (0xE1000, 0x1000), EFI_SUCCESS);
  ASSERT_EQ (world->decode (0xE2000, 0x1000, false), EFI_SUCCESS);
  std::vector<uint8_t> bytes (0x2004);
  for (size_t i = 0; i < bytes.size (); ++i) {
    bytes[i] = (uint8_t)(i * 7 + 1);
  }
  world->write (0xE0FFE, bytes);  // locked, unlocked, not decoded, locked
  // The host's view of each page is as it was: locked pages read-only, the undecoded one unreadable.
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash, sim::FaultKind::Misuse });
  auto hostAccess = [&] (uint32_t at, bool store) {
    return platform->guard ()
        .run ([&] {
          if (store) {
            *(volatile uint8_t *)(uintptr_t)at = 0x42;
            return 0;
          }
          return (int)*(volatile uint8_t *)(uintptr_t)at;
        })
        .outcome;
  };
  EXPECT_EQ (hostAccess (0xE0FFF, true), sim::RunResult::Outcome::Crashed) << "locked page writable";
  EXPECT_EQ (hostAccess (0xE2000, false), sim::RunResult::Outcome::Crashed) << "undecoded page readable";
  EXPECT_EQ (hostAccess (0xE3001, true), sim::RunResult::Outcome::Crashed) << "locked page writable";
  ASSERT_EQ (world->decode (0xE2000, 0x1000, true), EFI_SUCCESS);
  EXPECT_EQ (world->read (0xE0FFE, bytes.size ()), bytes);
  // The emulator's protection was never opened.
  std::vector<uint8_t> store = sim::assemble16 ("mov ax, 0xE000\nmov ds, ax\nmov byte [0x3000], 0x42\nretf\n");
  Run16Result r = world->runClient (store);
  EXPECT_FALSE (r.completed) << "the page past the write is locked still";

  const std::vector<uint8_t> low = { 1, 2, 3, 4 };
  world->write (0x9FFFE, std::span (low).first (2));
  EXPECT_EQ (world->read16 (0x9FFFE), 0x0201);
  EXPECT_THROW (world->write (0x9FFFE, low), std::out_of_range) << "A0000h decodes nothing here";
}

struct RegionCase {
  const char *name;
  uint32_t start, length;
  EFI_STATUS status;
};

const RegionCase kRegionCases[] = {
  { "WholeRegion", 0xE0000, 0x20000, EFI_SUCCESS },
  { "OptionRomAreaHasNothingBehindIt", 0xC0000, 0x10000, EFI_SUCCESS },
  { "BelowC0000", 0xBF000, 0x2000, EFI_INVALID_PARAMETER },
  { "PastOneMebibyte", 0xFF000, 0x2000, EFI_INVALID_PARAMETER },
  { "Empty", 0xE0000, 0, EFI_INVALID_PARAMETER },
  { "WrapsAround", 0xFFFFF000, 0x2000, EFI_INVALID_PARAMETER },
};

// The region as the chipset answers the CPU (what the emulated engine maps): writes land only where it
// is unlocked and decoded; elsewhere they are dropped, reads give the old bytes (all ones where not
// decoded), and each run of dropped bytes is one platform fault.
TEST_F (LegacyWorldTest, BusDropsWritesWhereTheRegionIsLockedOrNotDecoded)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });
  ASSERT_TRUE (world->locked (0xE0000));
  world->busWrite (0xE0000, 4, 0x11223344);
  world->busWrite (0xE0004, 8, 0x5566778899AABBCCull);  // the same run of dropped bytes
  EXPECT_EQ (world->busRead (0xE0000, 8), 0u) << "the old bytes stay";
  world->unlock (0xE1000, 0x1000);
  world->busWrite (0xE0FFE, 4, 0xA1B2C3D4);  // straddles a locked and an unlocked page
  EXPECT_EQ (world->busRead (0xE0FFE, 4), 0xA1B20000u);
  EXPECT_EQ (world->read16 (0xE1000), 0xA1B2);
  world->decode (0xE2000, 0x1000, false);
  EXPECT_EQ (world->busRead (0xE1FFF, 2), 0xFF00u);
  world->unlock (0xE2000, 0x1000);
  world->busWrite (0xE2000, 1, 0x42);
  std::vector<std::string> messages;
  for (const sim::Fault &f : platform->log ().faults ()) {
    EXPECT_EQ (f.kind, sim::FaultKind::Misuse);
    messages.push_back (f.message);
  }
  EXPECT_EQ (messages, (std::vector<std::string>{ "write to locked legacy region at 0xE0000 dropped", "write to locked legacy region at 0xE0FFE dropped",
                                                  "write to the legacy region at 0xE2000 while it is not decoded dropped" }));
}

TEST_F (LegacyWorldTest, RegionProtocolChecksRangesAndBootLockSticks)
{
  EFI_LEGACY_REGION2_PROTOCOL *region = world->legacyRegion ();
  for (const RegionCase &c : kRegionCases) {
    SCOPED_TRACE (c.name);
    UINT32 granularity = 0;
    EXPECT_EQ (region->UnLock (region, c.start, c.length, &granularity), c.status);
    EXPECT_EQ (region->Lock (region, c.start, c.length, nullptr), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ (granularity, sim::kLegacyPageSize);
    }
  }
  EXPECT_EQ (region->BootLock (region, 0xF0000, 0x10000, nullptr), EFI_SUCCESS);
  EXPECT_EQ (region->UnLock (region, 0xE0000, 0x20000, nullptr), EFI_ACCESS_DENIED);
  EXPECT_TRUE (world->locked (0xEFFFF)) << "a refused unlock changes nothing";
  EXPECT_EQ (region->UnLock (region, 0xE0000, 0x10000, nullptr), EFI_SUCCESS);
  EXPECT_FALSE (world->locked (0xEFFFF));
  EXPECT_EQ (platform->log ().countCalls ("LegacyRegion2->UnLock"), std::size (kRegionCases) + 2);

  BOOLEAN off = FALSE;
  EXPECT_EQ (region->Decode (region, 0xE0000, 0x1000, nullptr, &off), EFI_SUCCESS);
  std::vector<uint8_t> load = sim::assemble16 ("mov ax, 0xE000\nmov ds, ax\nmov al, [0]\nretf\n");
  Run16Result r = world->runClient (load);
  EXPECT_FALSE (r.completed);
  EXPECT_NE (r.error.find ("not decoded"), std::string::npos) << r.error;
}

// ---- 16-bit execution ----

TEST_F (LegacyWorldTest, RunawayAndBrokenProgramsStopWithAReason)
{
  struct Case {
    const char *source;
    const char *reason;
  } cases[] = {
    { "jmp $\n", "instruction bound" },
    { "hlt\n", "halted at 07C0:0000" },
    { "mov ax, 0xA000\nmov ds, ax\nmov al, [0]\nretf\n", "undecoded memory at 0xA0000" },
    { "cpu 386\nmov eax, cr0\nor al, 1\nmov cr0, eax\nint3\n", "interrupt or exception 3 in protected mode" },
    { "call 0x0000:0x0610\nretf\n", "called the CSM's reverse thunk at 0000:0610" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.source);
    Run16Result r = world->runClient (sim::assemble16 (c.source));
    EXPECT_FALSE (r.completed);
    EXPECT_NE (r.error.find (c.reason), std::string::npos) << r.error;
  }
  // The next call starts in real mode again, whatever the last one left.
  Run16Result after = world->runClient (sim::assemble16 ("int 0x10\nretf\n"));
  EXPECT_TRUE (after.completed) << after.error;
  // FarCall86 turns it into TRUE and a recorded fault.
  simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });
  EFI_LEGACY_BIOS_PROTOCOL *bios = world->legacyBios ();
  world->write (0x7C00, sim::assemble16 ("jmp $\n"));
  EFI_IA32_REGISTER_SET regs = registers16 (0);
  EXPECT_EQ (bios->FarCall86 (bios, 0x07C0, 0, &regs, nullptr, 0), TRUE);
  EXPECT_EQ (platform->log ().faultsOf (sim::FaultKind::Misuse).size (), 1u) << platform->log ().faultText ();
}

TEST_F (LegacyWorldTest, FarCall86PassesRegistersAndStackBothWays)
{
  simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });  // the refused call at the end
  // Adds the word above the return address to AX, doubles it in place, sets CF when BX is odd.
  world->write (0x7C00, sim::assemble16 ("push bp\nmov bp, sp\nadd ax, [bp + 6]\nshl word [bp + 6], 1\n"
                                         "pop bp\nshr bx, 1\nretf\n"));
  EFI_LEGACY_BIOS_PROTOCOL *bios = world->legacyBios ();
  struct {
    uint16_t bx;
    BOOLEAN result;
    const char *bxAfter;
    const char *carry;
  } rows[] = { { 2, FALSE, "BX=0001", "CF=0" }, { 3, TRUE, "BX=0001", "CF=1" } };
  for (auto row : rows) {
    EFI_IA32_REGISTER_SET regs = registers16 (0x1000, row.bx);
    regs.X.SI = 0x5A5A;
    uint16_t stack[2] = { 0x0234, 0xBEEF };
    EXPECT_EQ (bios->FarCall86 (bios, 0x07C0, 0, &regs, stack, sizeof stack), row.result);
    EXPECT_EQ (regs.X.AX, 0x1234);
    EXPECT_EQ (regs.X.SI, 0x5A5A);
    EXPECT_EQ (stack[0], 0x0468);
    EXPECT_EQ (stack[1], 0xBEEF);
    // The record keeps the registers the caller reads afterwards, the carry among them.
    const std::vector<std::string> &out = platform->log ().calls ().back ().outputs;
    ASSERT_EQ (out.size (), 12u);
    EXPECT_EQ (out[0], "AX=1234");
    EXPECT_EQ (out[1], row.bxAfter);
    EXPECT_EQ (out[4], "SI=5A5A");
    EXPECT_EQ (out[11], row.carry);
  }
  EXPECT_EQ (platform->log ().countCalls ("LegacyBios->FarCall86"), 2u);
  EFI_IA32_REGISTER_SET regs = registers16 (0);
  EXPECT_EQ (bios->FarCall86 (bios, 0x07C0, 0, &regs, nullptr, 0x2000), TRUE);
  EXPECT_TRUE (platform->log ().calls ().back ().outputs.empty ()) << "a refused call hands nothing back";
}

// ---- the hook image ----

struct HookPlacement {
  const char *name;
  uint32_t linear;
};

class HookImageTest : public LegacyWorldTest, public ::testing::WithParamInterface<HookPlacement> {};

EFI_STATUS EFIAPI
RecordingSmiHandler (EFI_HANDLE, const void *, void *, UINTN *)
{
  return EFI_SUCCESS;
}

TEST_P (HookImageTest, HooksInt15ServesItsFunctionsAndChainsTheRest)
{
  uint32_t base = GetParam ().linear;
  auto [biosSegment, biosOffset] = world->vector (0x15);
  Run16Result init = placeHook (base);
  ASSERT_TRUE (init.completed) << init.error;
  EXPECT_FALSE (init.carry);
  EXPECT_EQ (init.after.X.AX, 0xC1) << "initialisation keeps the caller's registers";
  EXPECT_EQ (init.after.X.DX, 0xB2);
  uint32_t vector = world->vectorLinear (0x15);
  EXPECT_GT (vector, base + 9);
  EXPECT_LT (vector, base + 0x100);
  EXPECT_NE (world->vector (0x15), std::make_pair (biosSegment, biosOffset));

  // A second initialisation must not chain the hook to itself.
  world->unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  ASSERT_TRUE (world->farCall ((uint16_t)(base >> 4), (uint16_t)((base & 0xF) + 3), registers16 (0xC1, 0, 0, 0xB2)).completed);
  world->lock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);

  Run16Result r = world->interrupt (0x15, registers16 (0x5F10, 0xFFFF, 0xFFFF, 0x7777));
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_EQ (sim::portAccessTexts (r.ports), std::vector<std::string>{});
  EXPECT_FALSE (r.carry);
  EXPECT_EQ (r.after.X.AX, 0);
  EXPECT_EQ (r.after.X.BX, 0x3C01) << "BL = byte 6, BH = byte 7";
  EXPECT_EQ (r.after.X.CX, 0x055A) << "CL = byte 8, CH = byte 9";
  EXPECT_EQ (r.after.X.DX, 0x7777);

  r = world->interrupt (0x15, registers16 (0x5F11));
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_EQ (r.after.X.AX, 0xC1);
  EXPECT_EQ (r.after.X.DX, 0xB2);
  EXPECT_EQ (((uint32_t)r.after.X.BX << 4) + r.after.X.CX, base) << "image segment:offset";

  // Other functions reach the BIOS untouched: the BIOS answers, registers as they were.
  EFI_IA32_REGISTER_SET other = registers16 (0x5F13, 0x1234, 0x5678, 0x9ABC);
  other.X.SI = 0x1111;
  other.X.DI = 0x2222;
  other.X.ES = 0x3000;
  r = world->interrupt (0x15, other);
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_TRUE (r.carry);
  EXPECT_EQ (r.after.H.AH, 0x86);
  EXPECT_EQ (r.after.H.AL, 0x13);
  EXPECT_EQ (r.after.X.BX, 0x1234);
  EXPECT_EQ (r.after.X.CX, 0x5678);
  EXPECT_EQ (r.after.X.DX, 0x9ABC);
  EXPECT_EQ (r.after.X.SI, 0x1111);
  EXPECT_EQ (r.after.X.DI, 0x2222);
  EXPECT_EQ (r.after.X.ES, 0x3000);

  // The SMM request: AL = 0xC1, BX = DX = 0xB2 at the OUT, on the configured CPU.
  EFI_SMM_SW_REGISTER_CONTEXT context = { 0xC1 };
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ (platform->protocols ().swDispatch2 ()->Register (platform->protocols ().swDispatch2 (), RecordingSmiHandler, &context, &handle), EFI_SUCCESS);
  r = world->runClient (sim::assemble16 ("mov ax, 0x5F12\nmov bx, 0x4444\nmov dx, 0x5555\nint 0x15\nretf\n"));
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_FALSE (r.carry);
  ASSERT_EQ (r.smis.size (), 1u);
  const sim::LegacySmi &smi = r.smis[0];
  EXPECT_EQ (smi.value, 0xC1);
  EXPECT_EQ (smi.before.H.AL, 0xC1);
  EXPECT_EQ (smi.before.X.BX, 0xB2);
  EXPECT_EQ (smi.before.X.DX, 0xB2);
  EXPECT_EQ (sim::portAccessTexts (r.ports), (std::vector<std::string>{ "out 0xB2, 1 byte: 0xC1" })) << "one byte to the command port, nothing else";
  EXPECT_EQ (platform->smmCpus ().saveState (0).get (EFI_SMM_SAVE_STATE_REGISTER_RAX) & 0xFF, 0xC1u);
  EXPECT_EQ (platform->smmCpus ().saveState (0).get (EFI_SMM_SAVE_STATE_REGISTER_RBX) & 0xFFFF, 0xB2u);
  ASSERT_EQ (smi.result.calls.size (), 1u);
  EXPECT_EQ (smi.result.calls[0].status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P (, HookImageTest,
                          ::testing::Values (HookPlacement{ "Paragraph", 0xE1230 }, HookPlacement{ "Unaligned", 0xE1237 },
                                             HookPlacement{ "EndOfTheEBlock", 0xEFF00 }),
                          [] (const auto &i) { return std::string (i.param.name); });

// A copy at another segment with the same offset in it has its handler at the same offset: only the
// segment tells the two apart. That copy is another hook, not a second initialisation of the first:
// it takes INT 15h and chains to the first, which chains to the BIOS.
TEST_F (LegacyWorldTest, ACopyAtTheSameOffsetInAnotherSegmentHooksAndChains)
{
  const auto bios = world->vector (0x15);
  ASSERT_TRUE (placeHook (0xE1230).completed);
  const auto first = world->vector (0x15);
  ASSERT_EQ (first.first, 0xE123);
  ASSERT_TRUE (placeHook (0xE2230).completed);
  const auto second = world->vector (0x15);
  EXPECT_EQ (second, std::make_pair ((uint16_t)0xE223, first.second)) << "the second copy's handler";
  // Its previous vector (bytes 14-17) is the first copy's; the first's is the BIOS's.
  EXPECT_EQ (world->read16 (0xE2230 + 14), first.second);
  EXPECT_EQ (world->read16 (0xE2230 + 16), first.first);
  EXPECT_EQ (world->read16 (0xE1230 + 14), bios.second);
  EXPECT_EQ (world->read16 (0xE1230 + 16), bios.first);

  Run16Result r = world->interrupt (0x15, registers16 (0x5F11));
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_EQ (r.after.X.BX, 0xE223) << "answered by the second copy";
  EXPECT_EQ (r.after.X.CX, 0);
  r = world->interrupt (0x15, registers16 (0x5F13, 0x1234));
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_TRUE (r.carry) << "the BIOS answered, through both copies";
  EXPECT_EQ (r.after.H.AH, 0x86);
  EXPECT_EQ (r.after.X.BX, 0x1234);
}

// A handler that answers through the save state: the 16-bit caller sees the new registers.
EFI_STATUS EFIAPI
AnsweringSmiHandler (EFI_HANDLE, const void *, void *, UINTN *)
{
  sim::Platform &p = sim::Platform::current ();
  uint64_t value = 0x00AB;
  p.smmCpus ().writeSaveState (8, EFI_SMM_SAVE_STATE_REGISTER_RCX, 0, &value);
  return EFI_SUCCESS;
}

TEST_F (LegacyWorldTest, SmiHandlersWritingTheSaveStateChangeThe16BitRegisters)
{
  EFI_SMM_SW_REGISTER_CONTEXT context = { 0x77 };
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ (platform->protocols ().swDispatch2 ()->Register (platform->protocols ().swDispatch2 (), AnsweringSmiHandler, &context, &handle), EFI_SUCCESS);
  Run16Result r = world->runClient (sim::assemble16 (
      "mov al, 0x5D\nout 0xB3, al\nmov cx, 1\nmov al, 0x77\nout 0xB2, al\n"
      "mov dx, cx\nretf\n"));
  ASSERT_TRUE (r.completed) << r.error;
  ASSERT_EQ (r.smis.size (), 1u);
  EXPECT_EQ (r.smis[0].data, 0x5D);
  EXPECT_EQ (r.smis[0].before.X.CX, 1);
  EXPECT_EQ (r.smis[0].after.X.CX, 0xAB);
  EXPECT_EQ (r.after.X.DX, 0xAB) << "the code after the OUT ran with the handler's value";
}

// Every IN and OUT is recorded with its width; a word written to the command port also writes its high
// byte to the data port, before the SMI is raised.
TEST_F (LegacyWorldTest, PortAccessesRecordedAndWordOutToB2WritesB3)
{
  Run16Result r = world->runClient (sim::assemble16 (
      "mov al, 0x11\nout 0x80, al\nin al, 0x71\n"
      "mov ax, 0x5D77\nmov dx, 0xB2\nout dx, ax\nretf\n"));
  ASSERT_TRUE (r.completed) << r.error;
  const std::vector<std::string> expected{ "out 0x80, 1 byte: 0x11", "in 0x71, 1 byte: 0x0", "out 0xB2, 2 bytes: 0x5D77" };
  EXPECT_EQ (sim::portAccessTexts (r.ports), expected);
  ASSERT_EQ (r.smis.size (), 1u);
  EXPECT_EQ (r.smis[0].value, 0x77);
  EXPECT_EQ (r.smis[0].data, 0x5D);
  ASSERT_GE (world->portAccesses ().size (), expected.size ());
  EXPECT_EQ (sim::portAccessTexts (std::span (world->portAccesses ()).last (expected.size ())), expected);
}

}  // namespace
