// End to end: the real driver booted out of the real volume into a platform with our 16-bit BIOS. The
// hook lands where the BIOS allocated it, its initialisation hooked INT 15h, the parameter bytes follow
// the Setup configuration, the region is locked, and a 16-bit client's INT 15h call raises SMI 0xC1,
// which the driver's handler serves on the CPU that raised it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "Guids.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/diagnostics/debug_variables.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/diagnostics/status_code.h"
#include "sim/engine/emulated_image_engine.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/core/run_result.h"
#include "sim/core/image.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"
#include "support/case_names.h"
#include "support/platform_fixture.h"

namespace {

struct SetupCase {
  const char *name;
  bool setup;  // a Setup variable with bytes 68 = 0x5A and 69 = 0x3C
  uint8_t byte7, byte8;
};

class LegacyInstallTest : public ::testing::TestWithParam<SetupCase> {
 protected:
  void SetUp () override
  {
    volumeBytes = sim::readFile (sim::defaultVolumePath ());
    ASSERT_FALSE (volumeBytes.empty ()) << "cannot read " << sim::defaultVolumePath ();
    sim::PlatformOptions options;
    options.cpus.resize (2);
    platform = std::make_unique<sim::Platform> (options);
    listener = &sim::installStatusCodeListener (*platform);
    sim::installSmmVariable (*platform);
    sim::installRuntimeVariables (*platform);
    sim::publishHobList (*platform, sim::HobListBuilder ().end ());
    // Preset 4 lets the information messages through, among them the hook's address.
    sim::setDebugMessageConfig (sim::variableStore (*platform), sim::debugMessageConfigPreset (4));
    sim::LegacyOptions legacy;
    legacy.smiCpu = 1;  // 16-bit SMIs are raised by CPU 1
    world = &sim::installLegacyWorld (*platform, legacy);
    volume = &sim::installFirmwareVolume (*platform, volumeBytes);
  }

  std::vector<uint8_t> volumeBytes;
  std::unique_ptr<sim::Platform> platform;
  sim::StatusCodeListener *listener = nullptr;
  sim::LegacyWorld *world = nullptr;
  sim::FirmwareVolume *volume = nullptr;
};

TEST_P (LegacyInstallTest, HookPlacedStartedLockedAndServedBySmi)
{
  if (GetParam ().setup) {
    std::vector<uint8_t> setup (230, 0);
    setup[68] = 0x5A;
    setup[69] = 0x3C;
    sim::setSetup (*platform, setup);
  }
  // Where the BIOS will put it: the next E0000h-block allocation of this fresh BIOS.
  const uint32_t expected = sim::kLegacyRegionStart;
  uint32_t biosInt15 = world->vectorLinear (0x15);
  size_t bootBuffers = platform->memory ().liveAllocations (sim::PoolId::Boot).size ();
  size_t portsBefore = world->portAccesses ().size ();

  sim::BootResult boot = sim::bootFromVolume (*platform, *volume);
  ASSERT_TRUE (boot.ok ()) << boot.loadError << boot.run.message << "\n"
                           << platform->log ().text ();
  ASSERT_EQ (boot.status, EFI_SUCCESS) << platform->log ().text ();
  EXPECT_TRUE (platform->log ().faults ().empty ()) << platform->log ().faultText ();
  // Neither the allocation nor the hook's initialisation touches a port: the hook's only I/O is 5F12h's.
  EXPECT_EQ (sim::portAccessTexts (std::span (world->portAccesses ()).subspan (portsBefore)), std::vector<std::string>{});

  // Placed where the BIOS allocated it, and announced.
  std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  std::vector<uint8_t> placed = world->read (expected, image.size ());
  EXPECT_TRUE (std::equal (image.begin (), image.begin () + 6, placed.begin ()));
  EXPECT_TRUE (std::equal (image.begin () + 18, image.end (), placed.begin () + 18));
  bool announced = false;
  for (const std::string &line : listener->lines ()) {
    announced = announced || line == "CSM16 Hook TablePtr = 0xe0000";
  }
  EXPECT_TRUE (announced) << listener->console ();

  // Its initialisation ran: INT 15h leads into it, and it kept AX and DX.
  uint32_t vector = world->vectorLinear (0x15);
  EXPECT_NE (vector, biosInt15);
  EXPECT_GT (vector, expected + 9);
  EXPECT_LT (vector, expected + image.size ());
  sim::Run16Result kept = world->interrupt (0x15, sim::registers16 (0x5F11));
  ASSERT_TRUE (kept.completed) << kept.error;
  EXPECT_EQ (kept.after.X.AX, 0xC1);
  EXPECT_EQ (kept.after.X.DX, 0xB2);

  // Parameter bytes from the build settings and Setup.
  EXPECT_EQ (placed[6], 0x01);
  EXPECT_EQ (placed[7], GetParam ().byte7);
  EXPECT_EQ (placed[8], GetParam ().byte8);
  EXPECT_EQ (placed[9], 0x05);

  // Locked afterwards: every page, and the driver left nothing in the boot pool.
  for (uint32_t a = sim::kLegacyRegionStart; a < 0x100000; a += sim::kLegacyPageSize) {
    EXPECT_TRUE (world->locked (a)) << std::hex << a;
  }
  EXPECT_EQ (platform->memory ().liveAllocations (sim::PoolId::Boot).size (), bootBuffers);

  // A 16-bit client asks for the parameter bytes, then for the SMM service.
  sim::Run16Result query = world->runClient (sim::assemble16 ("mov ax, 0x5F10\nint 0x15\nretf\n"));
  ASSERT_TRUE (query.completed) << query.error;
  EXPECT_FALSE (query.carry);
  EXPECT_EQ (query.after.X.BX, (uint16_t)(0x01 | (GetParam ().byte7 << 8)));
  EXPECT_EQ (query.after.X.CX, (uint16_t)(GetParam ().byte8 | (0x05 << 8)));

  // CPU 0 holds AL = 0xC1 with a wrong BX, so only the raising CPU can match.
  platform->smmCpus ().saveState (0).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, 0xC1).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xB3);
  sim::Run16Result smi = world->runClient (sim::assemble16 ("mov ax, 0x5F12\nint 0x15\nretf\n"));
  ASSERT_TRUE (smi.completed) << smi.error;
  EXPECT_FALSE (smi.carry);
  ASSERT_EQ (smi.smis.size (), 1u);
  EXPECT_EQ (smi.smis[0].value, 0xC1);
  EXPECT_EQ (sim::portAccessTexts (smi.ports), (std::vector<std::string>{ "out 0xB2, 1 byte: 0xC1" }));
  ASSERT_EQ (smi.smis[0].result.calls.size (), 1u) << "one handler registered for 0xC1";
  EXPECT_TRUE (smi.smis[0].result.calls[0].run.returned ()) << smi.smis[0].result.calls[0].run.message;
  EXPECT_EQ (smi.smis[0].result.calls[0].status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P (, LegacyInstallTest,
                          ::testing::Values (SetupCase{ "FromSetup", true, 0x3C, 0x5A }, SetupCase{ "Defaults", false, 0x00, 0x00 }),
                          casenames::ByName ());

// The default platform with our BIOS and the shipped volume, not booted yet.
class LegacyInstall : public simtest::PlatformFixture {
 protected:
  void SetUp () override
  {
    bytes = sim::readFile (sim::defaultVolumePath ());
    ASSERT_FALSE (bytes.empty ()) << "cannot read " << sim::defaultVolumePath ();
    sim::installStatusCodeListener (platform ());
    world = &sim::installLegacyWorld (platform ());
    volume = &sim::installFirmwareVolume (platform (), bytes);
  }

  std::vector<uint8_t> bytes;
  sim::LegacyWorld *world = nullptr;
  sim::FirmwareVolume *volume = nullptr;
};

TEST_F (LegacyInstall, TheHandlerAnswersNotFoundWhenNoCpuHoldsTheValue)
{
  sim::BootResult boot = sim::bootFromVolume (platform (), *volume);
  ASSERT_TRUE (boot.ok () && boot.status == EFI_SUCCESS) << boot.run.message << platform ().log ().text ();
  // OUT of 0xC1 with BX not the command port: the handler runs, finds no CPU, says so.
  sim::Run16Result r = world->runClient (sim::assemble16 ("mov bx, 0\nmov dx, 0xB2\nmov al, 0xC1\nout dx, al\nretf\n"));
  ASSERT_TRUE (r.completed) << r.error;
  ASSERT_EQ (r.smis.size (), 1u);
  ASSERT_EQ (r.smis[0].result.calls.size (), 1u);
  EXPECT_EQ (r.smis[0].result.calls[0].status, EFI_NOT_FOUND);
}

TEST_F (LegacyInstall, DriverWritingTheLockedRegionIsCaughtAndNamed)
{
  // UnLock reports success but changes nothing; only the BIOS's own page is writable, so the BIOS
  // allocates and the driver's copy then meets the locked E0000h block.
  platform ().log ().failNth ("LegacyRegion2->UnLock", 1, EFI_SUCCESS);
  ASSERT_EQ (world->unlock (0xFE000, 0x1000), EFI_SUCCESS);
  simtest::ExpectPlatformFaults ({ sim::FaultKind::ImageCrash, sim::FaultKind::Misuse });
  sim::BootResult boot = sim::bootFromVolume (platform (), *volume);
  ASSERT_TRUE (boot.loaded) << boot.loadError;
  EXPECT_EQ (boot.run.outcome, sim::RunResult::Outcome::Crashed);
  EXPECT_EQ (boot.run.message.rfind ("write to locked legacy region at 0xE0000", 0), 0u) << boot.run.message;
  EXPECT_EQ (world->read8 (0xE0000), 0);
}

// An UnLock that fails and leaves E0000h-FFFFFh read-only, as a chipset keeps it: a BIOS that keeps
// its allocator outside the region (the platform-like one) still answers the allocation, the copy is
// dropped as the hardware drops it (the emulated engine runs the image, so its writes meet the bus),
// and the driver must see that the image did not land: it locks, releases the file and fails, with no
// initialisation call into the block and no byte written. Also when the room already holds the very
// bytes of the image (an earlier copy, never initialised): equal bytes do not prove the copy landed.
struct LockedCase {
  const char *name;
  bool earlierCopy;  // the room holds the image as the file has it before the boot
};

void
PrintTo (const LockedCase &c, std::ostream *os)
{
  *os << c.name;
}

class LockedRegion : public ::testing::TestWithParam<LockedCase> {};

sim::LegacyOptions
platformBios ()
{
  sim::LegacyOptions legacy;
  legacy.biosPath = std::string (TARVELO_FIXTURE_DIR) + "/PlatformBios.bin";
  return legacy;
}

// The room this BIOS gives for `size` bytes, asked of it on a platform of its own.
uint32_t
roomOfAFreshBios (uint16_t size)
{
  sim::Platform probe{ sim::PlatformOptions () };
  sim::LegacyWorld &world = sim::installLegacyWorld (probe, platformBios ());
  world.unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  sim::Run16Result r = world.getTableAddress (2, size, 1);
  return r.completed && !r.carry ? r.after.X.DS * 16u + r.after.X.BX : 0;
}

TEST_P (LockedRegion, UnlockThatLeavesTheBlockReadOnlyFailsTheInstallation)
{
  std::vector<uint8_t> volumeBytes = sim::readFile (sim::defaultVolumePath ());
  ASSERT_FALSE (volumeBytes.empty ());
  const std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  const uint32_t room = GetParam ().earlierCopy ? roomOfAFreshBios ((uint16_t)(image.size () + 4)) : 0;
  sim::PlatformOptions options;
  sim::Platform platform (options);
  sim::installStatusCodeListener (platform);
  sim::LegacyWorld &world = sim::installLegacyWorld (platform, platformBios ());
  sim::FirmwareVolume &volume = sim::installFirmwareVolume (platform, volumeBytes);
  sim::useEmulatedEngine (platform);
  platform.log ().failNth ("LegacyRegion2->UnLock", 1, EFI_DEVICE_ERROR);  // the work not done
  if (GetParam ().earlierCopy) {
    ASSERT_GE (room, sim::kLegacyRegionStart);
    world.write (room, image);
  }
  const std::vector<uint8_t> before = world.read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  const uint32_t int15 = world.vectorLinear (0x15);
  const size_t bootBuffers = platform.memory ().liveAllocations (sim::PoolId::Boot).size ();
  simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });

  sim::BootResult boot = sim::bootFromVolume (platform, volume);
  ASSERT_TRUE (boot.loaded) << boot.loadError;
  ASSERT_TRUE (boot.run.returned ()) << boot.run.message;
  EXPECT_EQ (boot.status, EFI_WRITE_PROTECTED) << sim::statusName (boot.status);
  // The allocation was the only far call: nothing ran in the block.
  std::vector<const sim::CallRecord *> farCalls = platform.log ().callsNamed ("LegacyBios->FarCall86");
  ASSERT_EQ (farCalls.size (), 1u);
  EXPECT_EQ (farCalls[0]->args[1].value, world.callSegment ());
  EXPECT_EQ (world.read (sim::kLegacyRegionStart, sim::kLegacyRegionSize), before) << "the block is unchanged";
  EXPECT_EQ (world.vectorLinear (0x15), int15) << "INT 15h still the BIOS's";
  EXPECT_EQ (platform.log ().countCalls ("LegacyRegion2->Lock"), 1u);
  for (uint32_t a = sim::kLegacyRegionStart; a < 0x100000; a += sim::kLegacyPageSize) {
    EXPECT_TRUE (world.locked (a)) << std::hex << a;
  }
  EXPECT_TRUE (platform.smmCpus ().activeSwHandlers (0xC1).empty ());
  EXPECT_EQ (platform.memory ().liveAllocations (sim::PoolId::Boot).size (), bootBuffers) << "the file buffer was left";
  // The platform saw the dropped copy, and nothing else went wrong.
  ASSERT_FALSE (platform.log ().faults ().empty ());
  for (const sim::Fault &f : platform.log ().faults ()) {
    EXPECT_EQ (f.message.rfind ("write to locked legacy region at 0x", 0), 0u) << f.message;
    EXPECT_NE (f.message.find ("dropped"), std::string::npos) << f.message;
  }
}

// An UnLock that leaves one page of the room read-only, that page already holding the image's bytes
// there: the copy lands in the first page only, the bytes all compare equal, and only a write into
// each page the image covers shows the second one dropping it.
TEST (LockedRegionPage, APageOfTheRoomLeftReadOnlyFailsTheInstallation)
{
  std::vector<uint8_t> volumeBytes = sim::readFile (sim::defaultVolumePath ());
  ASSERT_FALSE (volumeBytes.empty ());
  const std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  sim::PlatformOptions options;
  sim::Platform platform (options);
  sim::installStatusCodeListener (platform);
  sim::LegacyWorld &world = sim::installLegacyWorld (platform);
  sim::FirmwareVolume &volume = sim::installFirmwareVolume (platform, volumeBytes);
  sim::useEmulatedEngine (platform);
  // Our BIOS hands the block out from its bottom: 0xF80 bytes taken first put the room across E1000h.
  world.unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  sim::Run16Result taken = world.getTableAddress (2, 0xF80, 1);
  ASSERT_TRUE (taken.completed && !taken.carry && taken.after.X.DS * 16u + taken.after.X.BX == 0xE0000) << taken.error;
  world.lock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  world.write (0xE1000, std::vector<uint8_t> (image.begin () + 0x80, image.end ()));
  platform.log ().afterNth ("LegacyRegion2->UnLock", 1, [&world] { world.lock (0xE1000, sim::kLegacyPageSize); });
  simtest::ExpectPlatformFaults ({ sim::FaultKind::Misuse });

  sim::BootResult boot = sim::bootFromVolume (platform, volume);
  ASSERT_TRUE (boot.loaded) << boot.loadError;
  ASSERT_TRUE (boot.run.returned ()) << boot.run.message;
  EXPECT_EQ (boot.status, EFI_WRITE_PROTECTED) << sim::statusName (boot.status);
  EXPECT_EQ (platform.log ().countCalls ("LegacyBios->FarCall86"), 1u) << "nothing ran in the block";
  EXPECT_EQ (platform.log ().countCalls ("LegacyRegion2->Lock"), 1u);
  EXPECT_TRUE (platform.smmCpus ().activeSwHandlers (0xC1).empty ());
  EXPECT_EQ (world.read (0xE1000, image.size () - 0x80), std::vector<uint8_t> (image.begin () + 0x80, image.end ()));
  ASSERT_FALSE (platform.log ().faults ().empty ());
  for (const sim::Fault &f : platform.log ().faults ()) {
    EXPECT_EQ (f.message.rfind ("write to locked legacy region at 0xE1", 0), 0u) << f.message;
  }
}

INSTANTIATE_TEST_SUITE_P (, LockedRegion,
                          ::testing::Values (LockedCase{ "BlockHeldOtherBytes", false }, LockedCase{ "RoomAlreadyHeldTheImage", true }),
                          casenames::ByName ());

}  // namespace
