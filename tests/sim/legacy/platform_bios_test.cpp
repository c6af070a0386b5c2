// The legacy world with a Compatibility16 BIOS set up as a CSM sets one up: placed to end at 1 MiB,
// its table found by signature and checksum, initialised through function 0 with the initialisation
// table, its ports answered as an idle platform answers them. The platform-like fixture BIOS
// (tests/support/PlatformBios.16.asm) allocates top down, raises alignment to 16, runs its INT 15h
// handler from the low pool and makes a 32-bit protected-mode excursion during function 0.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "sim/core/platform.h"
#include "sim/legacy/legacy_bios.h"

namespace {

using sim::registers16;
using sim::Run16Result;

std::string
fixture (const char *name)
{
  return std::string (TARVELO_FIXTURE_DIR) + "/" + name + ".bin";
}

struct World {
  explicit World (std::string bios = {})
  {
    platform = std::make_unique<sim::Platform> (sim::PlatformOptions{});
    sim::LegacyOptions options;
    options.biosPath = std::move (bios);
    world = &sim::installLegacyWorld (*platform, options);
  }
  std::unique_ptr<sim::Platform> platform;
  sim::LegacyWorld *world = nullptr;
};

TEST (CompatibilityBios, OursInitialisedByFunctionZeroWithItsTable)
{
  World w;
  const sim::LegacyWorld &world = *w.world;
  EXPECT_EQ (world.biosBase (), 0xF0000u);
  EXPECT_EQ (world.biosSize (), 0x10000u);
  const Run16Result &init = world.initResult ();
  ASSERT_TRUE (init.completed) << init.error;
  EXPECT_EQ (init.before.X.AX, Legacy16InitializeYourself);
  EXPECT_EQ ((uint32_t)init.before.X.ES * 16 + init.before.X.BX, sim::kInitTableAddress);
  EXPECT_EQ (init.after.X.AX, 0);

  // The table in conventional memory, as the BIOS read it: the pools and the thunk area.
  EFI_TO_COMPATIBILITY16_INIT_TABLE table;
  std::vector<uint8_t> bytes = world.read (sim::kInitTableAddress, sizeof table);
  std::memcpy (&table, bytes.data (), sizeof table);
  EXPECT_EQ (table.LowPmmMemory, sim::kLowPmmStart);
  EXPECT_EQ (table.LowPmmMemorySizeInBytes, sim::kLowPmmSize);
  EXPECT_EQ (table.HiPmmMemory, sim::kHighPmmStart);
  EXPECT_EQ (table.HiPmmMemorySizeInBytes, sim::kHighPmmSize);
  EXPECT_EQ (table.ThunkStart, sim::kThunkStart);
  EXPECT_EQ ((uint32_t)table.ReverseThunkCallSegment * 16 + table.ReverseThunkCallOffset, sim::kReverseThunkOffset);
  EXPECT_LE (sim::kInitTableAddress + sizeof table, sim::kThunkStart + sim::kThunkSize) << "the table lies in the thunk area";
  EXPECT_GE (sim::kLowPmmStart, ((uint32_t)sim::kClientSegment << 4) + sim::kClientMaxSize) << "clients never land in the pool";
  EXPECT_LE (sim::kLowPmmStart + sim::kLowPmmSize, (uint32_t)sim::kStackSegment << 4) << "the stack never grows into the pool";

  // Without a table our BIOS refuses to initialise.
  w.world->unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  Run16Result refused = w.world->farCall (world.callSegment (), world.callOffset (), registers16 (Legacy16InitializeYourself));
  ASSERT_TRUE (refused.completed) << refused.error;
  EXPECT_TRUE (refused.carry);
  EXPECT_EQ (refused.after.X.AX, 0x8002);
}

// ---- ports ----

struct PortCase {
  const char *name;
  const char *program;  // 16-bit code; leaves the answer in EAX
  uint32_t expected;
};

const PortCase kPorts[] = {
  { "PciConfigurationReadNobodyAnswers", "mov dx, 0xCF8\nmov eax, 0x80000000\nout dx, eax\nmov dx, 0xCFC\nin eax, dx", 0xFFFFFFFF },
  { "PciWordReadIsCut", "mov dx, 0xCFE\nxor eax, eax\nin ax, dx", 0x0000FFFF },
  { "PciAddressReadsBack", "mov dx, 0xCF8\nmov eax, 0x80001808\nout dx, eax\nxor eax, eax\nin eax, dx", 0x80001808 },
  { "CmosReadsZero", "mov al, 0x0F\nout 0x70, al\nmov eax, 0x12345678\nin al, 0x71", 0x12345600 },
  { "PicMaskKept", "mov al, 0xB8\nout 0x21, al\nxor eax, eax\nin al, 0x21", 0xB8 },
  { "PicInitialisationWordsAreNoMasks",
    "mov al, 0x11\nout 0xA0, al\nmov al, 0x70\nout 0xA1, al\nmov al, 0x02\nout 0xA1, al\nmov al, 0x01\nout 0xA1, al\nxor eax, eax\nin al, 0xA1",
    0x00 },
  { "PicMaskAfterInitialisation",
    "mov al, 0x13\nout 0x20, al\nmov al, 0x08\nout 0x21, al\nmov al, 0x01\nout 0x21, al\nmov al, 0xFE\nout 0x21, al\nxor eax, eax\nin al, 0x21", 0xFE },
  { "SystemControlKeepsA20", "xor eax, eax\nin al, 0x92", 0x02 },
  { "SystemControlResetBitReadsClear", "mov al, 0x03\nout 0x92, al\nxor eax, eax\nin al, 0x92", 0x02 },
  { "UnknownPortReadsAllOnes", "xor eax, eax\nmov dx, 0x3F8\nin al, dx", 0xFF },
  { "UnknownDwordReadsAllOnes", "mov dx, 0x400\nin eax, dx", 0xFFFFFFFF },
};

void
PrintTo (const PortCase &c, std::ostream *os)
{
  *os << c.name;
}

class IdlePortsTest : public ::testing::TestWithParam<PortCase> {};

TEST_P (IdlePortsTest, SixteenBitCodeSeesIdlePorts)
{
  World w;
  std::vector<uint8_t> code = sim::assemble16 (std::string ("cpu 386\n") + GetParam ().program + "\nretf\n");
  Run16Result r = w.world->runClient (code);
  ASSERT_TRUE (r.completed) << r.error;
  EXPECT_EQ (r.after.E.EAX, GetParam ().expected);
}

INSTANTIATE_TEST_SUITE_P (, IdlePortsTest, ::testing::ValuesIn (kPorts), [] (const auto &info) { return std::string (info.param.name); });

// ---- a platform-like BIOS ----

TEST (CompatibilityBios, PlatformBiosIsPlacedAtTheTopAndRunsFromItsPools)
{
  World w (fixture ("PlatformBios"));
  sim::LegacyWorld &world = *w.world;
  EXPECT_EQ (world.biosBase (), 0xE0000u) << "128 KiB ending at 1 MiB";
  EXPECT_EQ (world.tableAddress (), 0xFFE80u);
  ASSERT_TRUE (world.initResult ().completed);
  // Function 0 ran its 32-bit excursion: a mark above 1 MiB, the INT 15h handler copied into the low pool.
  EXPECT_EQ (world.read32 (sim::kHighPmmStart), 0x4D4D5048u);
  EXPECT_EQ (world.vectorLinear (0x15), sim::kLowPmmStart);
  EXPECT_EQ (world.ports ().picMask (0), 0xFB);
  EXPECT_EQ (world.ports ().picMask (1), 0xFF);
  EXPECT_TRUE (world.locked (0xE0000) && world.locked (0xFFFFF));

  // The handler in the pool answers after the region is locked.
  EFI_LEGACY_BIOS_PROTOCOL *bios = world.legacyBios ();
  EFI_IA32_REGISTER_SET regs = registers16 (0xE801);
  EXPECT_EQ (bios->Int86 (bios, 0x15, &regs), FALSE);
  EXPECT_EQ (regs.X.AX, 0x3C00);
  regs = registers16 (0x5F10);
  EXPECT_EQ (bios->Int86 (bios, 0x15, &regs), TRUE);
  EXPECT_EQ (regs.H.AH, 0x86);
}

struct TopDownCase {
  const char *name;
  uint16_t region, length, alignment;
  uint16_t ds;  // the answer is DS:0000; 0 for a failure
};

// One BIOS, one sequence: each row allocates below the rows before it.
const TopDownCase kTopDown[] = {
  { "HookSizedRequestEndsBelowTheTop", 2, 0x00E1, 1, 0xEDB9 },
  { "AlignmentRaisedToSixteen", 2, 0x0001, 1, 0xEDB8 },
  { "LargerAlignmentKept", 2, 0x0010, 0x100, 0xEDB0 },
  { "FBlock", 1, 0x0020, 1, 0xF7FE },
  { "EitherTakesTheEBlockFirst", 0, 0x0010, 1, 0xEDAF },
  { "ZeroLength", 2, 0, 1, 0 },
  { "TooLarge", 2, 0xF000, 1, 0 },
  { "FailureTakesNothing", 2, 0x0010, 1, 0xEDAE },
};

TEST (CompatibilityBios, PlatformBiosAllocatesTopDownAndFailsWithItsOwnCode)
{
  World w (fixture ("PlatformBios"));
  for (const TopDownCase &c : kTopDown) {
    SCOPED_TRACE (c.name);
    Run16Result r = w.world->getTableAddress (c.region, c.length, c.alignment);
    ASSERT_TRUE (r.completed) << r.error;
    if (c.ds != 0) {
      EXPECT_FALSE (r.carry);
      EXPECT_EQ (r.after.X.AX, 0);
      EXPECT_EQ (r.after.X.DS, c.ds);
      EXPECT_EQ (r.after.X.BX, 0);
    } else {
      EXPECT_TRUE (r.carry);
      EXPECT_EQ (r.after.X.AX, 0x0001) << "not the code our BIOS reports";
    }
  }
}

// ---- binaries a CSM cannot use ----

struct UnusableCase {
  const char *name;
  std::string path;
  const char *message;
};

std::string
writeTemporary (const char *name, const std::vector<uint8_t> &bytes)
{
  std::string path = (std::filesystem::temp_directory_path () / name).string ();
  std::ofstream (path, std::ios::binary).write ((const char *)bytes.data (), (std::streamsize)bytes.size ());
  return path;
}

TEST (CompatibilityBios, UnusableBinariesRefusedWithReasonLeavingNothing)
{
  const UnusableCase cases[] = {
    { "Missing", fixture ("NoSuchBios"), "cannot read it" },
    { "Empty", writeTemporary ("tarvelo-empty-bios.bin", {}), "0 bytes; 1 to 131072" },
    { "LargerThanTheRegion", writeTemporary ("tarvelo-large-bios.bin", std::vector<uint8_t> (0x20010, 0x90)), "0x20010 bytes, more than the 128 KiB a Compatibility16 BIOS may hold" },
    { "NoTable", writeTemporary ("tarvelo-tableless-bios.bin", std::vector<uint8_t> (0x10000, 0)), "no EFI_COMPATIBILITY16_TABLE" },
    { "InitialisationFails", fixture ("PlatformBiosInitFails"), "failed: AX=8003, CF=1" },
    { "InitialisationNeverReturns", fixture ("PlatformBiosInitHangs"), "did not return: instruction bound of 20000000 exceeded" },
  };
  for (const UnusableCase &c : cases) {
    SCOPED_TRACE (c.name);
    sim::Platform platform (sim::PlatformOptions{});
    sim::LegacyOptions options;
    options.biosPath = c.path;
    try {
      sim::installLegacyWorld (platform, options);
      ADD_FAILURE () << "installed";
    } catch (const std::runtime_error &error) {
      EXPECT_NE (std::string (error.what ()).find (c.message), std::string::npos) << error.what ();
      EXPECT_NE (std::string (error.what ()).find (c.path), std::string::npos) << "names the file: " << error.what ();
    }
    EXPECT_EQ (sim::legacyWorld (platform), nullptr);
  }
  // The region's mapping was given back each time: a good BIOS installs afterwards.
  World w (fixture ("PlatformBios"));
  EXPECT_TRUE (w.world->initResult ().completed);
}

}  // namespace
