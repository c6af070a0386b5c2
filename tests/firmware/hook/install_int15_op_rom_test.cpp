// InstallInt15OpRom on the native library, over the simulator's legacy world (our 16-bit BIOS and the
// real hook image). The Legacy BIOS protocol here is a recording wrapper: it runs the real 16-bit code
// unless a test scripts the answer of a call.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "services/HobLib.h"
#include "support/firmware_fixture.h"
#include "support/hook_file.h"
#include "hook/Int15Hook.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/core/image.h"

namespace {

struct FarCall {
  uint16_t segment = 0, offset = 0;
  EFI_IA32_REGISTER_SET in{}, out{};
  BOOLEAN result = FALSE;
};

class InstallTest;
InstallTest *gTest = nullptr;

class InstallTest : public simtest::DiagnosticsTest {
 public:
  using simtest::DiagnosticsTest::listener;
  using simtest::DiagnosticsTest::platform;
  void SetUp () override
  {
    simtest::DiagnosticsTest::SetUp ();
    ReadyLevel (DEBUG_ERROR | DEBUG_INFO);
    sim::LegacyOptions legacy;
    legacy.installProtocols = false;
    world = &sim::installLegacyWorld (platform (), legacy);
    gTest = this;
    bios.FarCall86 = RecordingFarCall86;
    biosHandle = platform ().protocols ().boot ().install (gEfiLegacyBiosProtocolGuid, &bios);
    regionHandle = platform ().protocols ().boot ().install (gEfiLegacyRegion2ProtocolGuid, world->legacyRegion ());
    hook = sim::readFile (sim::defaultHookImagePath ());
    ASSERT_GT (hook.size (), 0x20u);
    mHookParameter7 = 0x3C;
    mHookParameter8 = 0x5A;
  }

  void TearDown () override
  {
    gTest = nullptr;
    mHookParameter7 = 0;
    mHookParameter8 = 0;
    simtest::DiagnosticsTest::TearDown ();
  }

  // The volume with the hook file holding `image` (none when null), and an image handle on it.
  void Publish (const std::vector<uint8_t> *image)
  {
    std::vector<sim::fv::File> files;
    if (image != nullptr) {
      files.push_back (sim::tarveloVolumeFiles ({}, *image)[1]);
    }
    volume = &sim::installFirmwareVolume (platform (), sim::fv::buildVolume (files));
    loadedImage.DeviceHandle = volume->handle;
    imageHandle = platform ().protocols ().boot ().install (gEfiLoadedImageProtocolGuid, &loadedImage);
    platform ().log ().clear ();
    listener->clear ();
  }

  // The volume with a hook file of these sections, and an image handle on it.
  void PublishSections (std::vector<sim::fv::Section> sections)
  {
    sim::fv::File file = sim::tarveloVolumeFiles ({}, hook)[1];
    file.sections = std::move (sections);
    volume = &sim::installFirmwareVolume (platform (), sim::fv::buildVolume ({ file }));
    loadedImage.DeviceHandle = volume->handle;
    imageHandle = platform ().protocols ().boot ().install (gEfiLoadedImageProtocolGuid, &loadedImage);
    platform ().log ().clear ();
    listener->clear ();
  }

  // The published hook file's first section header made to name `size` bytes (the file's checksum
  // kept sound), and the file's contents as ReadFile will hand them.
  std::vector<uint8_t> SetSectionSize (uint32_t size)
  {
    sim::fv::ParseResult parsed = sim::fv::parseVolume (volume->bytes);
    const sim::fv::ParsedFile *file = simtest::hookFile (parsed);
    EXPECT_NE (file, nullptr);
    if (file == nullptr) {
      return {};
    }
    return simtest::setSectionSize (volume->bytes, *file, size);
  }

  // Takes `size` bytes from the E0000h block first, so that the installer's allocation comes after.
  void Preallocate (uint16_t size)
  {
    world->unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    sim::Run16Result r = world->getTableAddress (2, size, 1);
    ASSERT_TRUE (r.completed && !r.carry) << r.error;
    world->lock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  }

  EFI_STATUS Install () { return InstallInt15OpRom (imageHandle); }

  std::vector<std::string> Messages () const
  {
    std::vector<std::string> out;
    for (const sim::DebugMessage &m : listener->messages ()) {
      out.push_back (m.text);
    }
    return out;
  }

  std::string LastRegionCall () const
  {
    std::string last;
    for (const sim::CallRecord &call : platform ().log ().calls ()) {
      if (sim::serviceInfo (call.service).table () == "LegacyRegion2") {
        last = call.name;
      }
    }
    return last;
  }

  bool NoBootBuffers () const { return platform ().memory ().liveAllocations (sim::PoolId::Boot).empty (); }

  bool RegionLocked () const
  {
    for (uint32_t a = sim::kLegacyRegionStart; a < sim::kLegacyRegionStart + sim::kLegacyRegionSize; a += sim::kLegacyPageSize) {
      if (!world->locked (a)) {
        return false;
      }
    }
    return true;
  }

  static BOOLEAN EFIAPI RecordingFarCall86 (EFI_LEGACY_BIOS_PROTOCOL *, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs, void *, UINTN)
  {
    InstallTest &t = *gTest;
    FarCall call;
    call.segment = Segment;
    call.offset = Offset;
    call.in = *Regs;
    std::optional<BOOLEAN> answer;
    if (t.script) {
      answer = t.script (t.calls.size (), Regs);
    }
    if (!answer) {
      sim::Run16Result run = t.world->farCall (Segment, Offset, *Regs);
      *Regs = run.after;
      answer = (BOOLEAN)(!run.completed || run.carry);
    }
    call.out = *Regs;
    call.result = *answer;
    t.calls.push_back (call);
    return *answer;
  }

  sim::LegacyWorld *world = nullptr;
  sim::FirmwareVolume *volume = nullptr;
  EFI_LEGACY_BIOS_PROTOCOL bios{};
  EFI_HANDLE biosHandle = nullptr;
  EFI_HANDLE regionHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  EFI_HANDLE imageHandle = nullptr;
  std::vector<uint8_t> hook;
  std::vector<FarCall> calls;
  // Answers call `index` instead of the 16-bit code; std::nullopt runs the code.
  std::function<std::optional<BOOLEAN> (size_t index, EFI_IA32_REGISTER_SET *regs)> script;
};

// The source line of the UnLock call, which the unlock-failure message names.
unsigned
UnlockCallLine ()
{
  std::ifstream source (std::string (TARVELO_SOURCE_DIR) + "/firmware/hook/InstallInt15OpRom.cpp");
  std::string line;
  for (unsigned number = 1; std::getline (source, line); ++number) {
    if (line.find ("LegacyRegion->UnLock (") != std::string::npos) {
      return number;
    }
  }
  return 0;
}

// ---- placement, initialisation and parameter bytes ----

struct PlacementCase {
  const char *name;
  uint16_t preallocate;  // bytes taken from the E0000h block before the installer runs
  size_t imageSize;      // the real image padded with zeros to this size (0: as built)
  uint8_t parameter7, parameter8;
  uint32_t address;
  uint16_t segment, offset;
};

const PlacementCase kPlacements[] = {
  { "StartOfTheBlock", 0, 0, 0x3C, 0x5A, 0xE0000, 0xE000, 0x0003 },
  { "Paragraph", 0x1230, 0, 0x3C, 0x5A, 0xE1230, 0xE123, 0x0003 },
  { "UnalignedLandsOnByteThree", 0x1237, 0, 0x3C, 0x5A, 0xE1237, 0xE123, 0x000A },
  { "DefaultParameters", 0, 0, 0x00, 0x00, 0xE0000, 0xE000, 0x0003 },
  { "PageOfImage", 0x0100, 0x1000, 0x3C, 0x5A, 0xE0100, 0xE010, 0x0003 },
  { "LargestContents", 0, 0xFFFF - 4, 0x3C, 0x5A, 0xE0000, 0xE000, 0x0003 },
};

class PlacementTest : public InstallTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P (PlacementTest, PlacesStartsAndParametrisesTheImage)
{
  const PlacementCase &c = GetParam ();
  std::vector<uint8_t> image = hook;
  if (c.imageSize != 0) {
    image.resize (c.imageSize, 0);
    image.back () = 0xEE;  // shows where the copy ends
  }
  if (c.preallocate != 0) {
    Preallocate (c.preallocate);
  }
  Publish (&image);
  mHookParameter7 = c.parameter7;
  mHookParameter8 = c.parameter8;
  // What the image's parameter bytes hold when its initialisation is called.
  std::vector<uint8_t> parametersAtInit;
  script = [&] (size_t index, EFI_IA32_REGISTER_SET *) -> std::optional<BOOLEAN> {
    if (index == 1) {
      parametersAtInit = world->read (c.address + 6, 4);
    }
    return std::nullopt;
  };

  ASSERT_EQ (Install (), EFI_SUCCESS) << platform ().log ().text ();
  EXPECT_EQ (parametersAtInit, std::vector<uint8_t> (image.begin () + 6, image.begin () + 10)) << "parameter bytes are written after the initialisation";

  // The allocation request, then the initialisation call.
  ASSERT_EQ (calls.size (), 2u);
  EXPECT_EQ (calls[0].segment, world->callSegment ());
  EXPECT_EQ (calls[0].offset, world->callOffset ());
  EXPECT_EQ (calls[0].in.X.AX, 0x0006);
  EXPECT_EQ (calls[0].in.X.BX, 0x0002);
  EXPECT_EQ (calls[0].in.X.CX, (uint16_t)(image.size () + 4));
  EXPECT_EQ (calls[0].in.X.DX, 0x0001);
  EXPECT_EQ (calls[1].segment, c.segment);
  EXPECT_EQ (calls[1].offset, c.offset);
  EXPECT_EQ (calls[1].in.X.AX, 0x00C1);
  EXPECT_EQ (calls[1].in.X.DX, 0x00B2);
  EXPECT_EQ (calls[1].in.X.BX | calls[1].in.X.CX | calls[1].in.X.SI | calls[1].in.X.DI | calls[1].in.X.DS | calls[1].in.X.ES, 0);

  // The image in place: code bytes as built, parameter bytes written after the initialisation ran.
  std::vector<uint8_t> placed = world->read (c.address, image.size () + 1);
  EXPECT_TRUE (std::equal (image.begin (), image.begin () + 6, placed.begin ()));
  EXPECT_TRUE (std::equal (image.begin () + 18, image.end (), placed.begin () + 18));
  EXPECT_EQ (placed[6], 0x01);
  EXPECT_EQ (placed[7], c.parameter7);
  EXPECT_EQ (placed[8], c.parameter8);
  EXPECT_EQ (placed[9], 0x05);
  if (c.address + image.size () < 0x100000) {
    EXPECT_EQ (placed[image.size ()], 0) << "nothing copied past the image";
  }
  uint32_t vector = world->vectorLinear (0x15);
  EXPECT_GT (vector, c.address + 9) << "the initialisation hooked INT 15h into the image";
  EXPECT_LT (vector, c.address + 0x100);

  char expected[64];
  std::snprintf (expected, sizeof expected, "CSM16 Hook TablePtr = 0x%x\n", c.address);
  EXPECT_EQ (Messages (), std::vector<std::string> ({ expected }));
  EXPECT_TRUE (RegionLocked ());
  EXPECT_EQ (LastRegionCall (), "LegacyRegion2->Lock");
  EXPECT_EQ (platform ().log ().countCalls ("LegacyRegion2->UnLock"), 1u);
  EXPECT_TRUE (NoBootBuffers ()) << "file buffer released";
}

INSTANTIATE_TEST_SUITE_P (, PlacementTest, ::testing::ValuesIn (kPlacements), [] (const auto &i) { return std::string (i.param.name); });

// ---- the contents' size, whatever the section header says ----

// CX is the contents' size and the copy the contents less their first 4 bytes, also when the section
// header names fewer bytes or a further section follows the hook's.
struct ContentsCase {
  const char *name;
  std::function<std::vector<uint8_t> (InstallTest &)> publish;  // gives the contents
};

const ContentsCase kContents[] = {
  { "SectionHeaderNamesFewerBytes",
    [] (InstallTest &t) {
      t.Publish (&t.hook);
      return t.SetSectionSize (0x0E);
    } },
  { "FurtherSectionAfterTheHook",
    [] (InstallTest &t) {
      t.PublishSections ({ { EFI_SECTION_COMPATIBILITY16, t.hook }, { EFI_SECTION_RAW, std::vector<uint8_t> (8, 0xA5) } });
      return t.SetSectionSize ((uint32_t)t.hook.size () + 4);  // as built: shows the contents to the test
    } },
};

class ContentsTest : public InstallTest, public ::testing::WithParamInterface<ContentsCase> {};

TEST_P (ContentsTest, SizeAndCopyFollowTheContents)
{
  const std::vector<uint8_t> contents = GetParam ().publish (*this);
  ASSERT_GT (contents.size (), hook.size ());
  ASSERT_EQ (Install (), EFI_SUCCESS) << platform ().log ().text ();
  ASSERT_EQ (calls.size (), 2u);
  EXPECT_EQ (calls[0].in.X.CX, contents.size ());
  std::vector<uint8_t> placed = world->read (0xE0000, contents.size ());
  EXPECT_TRUE (std::equal (contents.begin () + 4, contents.begin () + 10, placed.begin ()));
  EXPECT_TRUE (std::equal (contents.begin () + 22, contents.end (), placed.begin () + 18)) << "copied up to the contents' end";
  EXPECT_EQ (placed[contents.size () - 4], 0) << "and no further";
  EXPECT_EQ (world->read (0xE0006, 4), std::vector<uint8_t> ({ 0x01, 0x3C, 0x5A, 0x05 }));
  EXPECT_TRUE (RegionLocked ());
  EXPECT_TRUE (NoBootBuffers ());
}

INSTANTIATE_TEST_SUITE_P (, ContentsTest, ::testing::ValuesIn (kContents), [] (const auto &i) { return std::string (i.param.name); });

// ---- failures ----

struct FailureCase {
  const char *name;
  std::function<void (InstallTest &)> arrange;
  EFI_STATUS status;
  size_t farCalls;
  bool unlocked;  // UnLock (and so Lock) called
  bool imageCopied;
};

class FailureTest : public InstallTest, public ::testing::WithParamInterface<FailureCase> {};

std::vector<uint8_t>
Bytes (size_t n)
{
  return std::vector<uint8_t> (n, 0x90);
}

const FailureCase kFailures[] = {
  { "NoLoadedImage", [] (InstallTest &t) { t.imageHandle = t.biosHandle; }, EFI_UNSUPPORTED, 0, false, false },
  { "NoFirmwareVolume", [] (InstallTest &t) { t.loadedImage.DeviceHandle = t.biosHandle; }, EFI_UNSUPPORTED, 0, false, false },
  { "HookFileMissing", [] (InstallTest &t) { t.Publish (nullptr); }, EFI_NOT_FOUND, 0, false, false },
  { "NoLegacyBios", [] (InstallTest &t) { t.platform ().protocols ().boot ().uninstall (t.biosHandle, gEfiLegacyBiosProtocolGuid, &t.bios); }, EFI_NOT_FOUND, 0, false, false },
  { "NoLegacyRegion", [] (InstallTest &t) { t.platform ().protocols ().boot ().uninstall (t.regionHandle, gEfiLegacyRegion2ProtocolGuid, t.world->legacyRegion ()); }, EFI_NOT_FOUND, 0, false, false },
  { "ContentsShorterThanTheFixedBytes", [] (InstallTest &t) { auto b = Bytes (9); t.Publish (&b); }, EFI_BAD_BUFFER_SIZE, 0, false, false },
  { "ContentsLongerThanCxHolds", [] (InstallTest &t) { auto b = Bytes (0x10000 - 4); t.Publish (&b); }, EFI_BAD_BUFFER_SIZE, 0, false, false },
  { "SectionLongerThanTheContents", [] (InstallTest &t) { t.SetSectionSize ((uint32_t)t.hook.size () + 5); }, EFI_VOLUME_CORRUPTED, 0, false, false },
  { "BlockFull", [] (InstallTest &t) { t.Preallocate (0xFFF0); }, EFI_OUT_OF_RESOURCES, 1, true, false },
  { "FarCallReportsFailure",
    [] (InstallTest &t) {
      t.script = [] (size_t i, EFI_IA32_REGISTER_SET *r) -> std::optional<BOOLEAN> {
        if (i != 0) return std::nullopt;
        r->X.AX = 0;
        r->X.DS = 0xE000;
        r->X.BX = 0;
        return TRUE;
      };
    },
    EFI_OUT_OF_RESOURCES, 1, true, false },
  { "StatusInAxWithCarryClear",
    [] (InstallTest &t) {
      t.script = [] (size_t, EFI_IA32_REGISTER_SET *r) -> std::optional<BOOLEAN> {
        r->X.AX = 0x8009;
        r->X.DS = 0xE000;
        r->X.BX = 0;
        return FALSE;
      };
    },
    EFI_OUT_OF_RESOURCES, 1, true, false },
  { "RoomOutsideTheRegion",
    [] (InstallTest &t) {
      t.script = [] (size_t i, EFI_IA32_REGISTER_SET *r) -> std::optional<BOOLEAN> {
        r->X.AX = 0;
        r->X.DS = 0xD000;
        r->X.BX = 0xFFF0;
        return FALSE;
      };
    },
    EFI_PROTOCOL_ERROR, 1, true, false },
  { "RoomTooCloseToTheTop",
    [] (InstallTest &t) {
      t.script = [] (size_t i, EFI_IA32_REGISTER_SET *r) -> std::optional<BOOLEAN> {
        r->X.AX = 0;
        r->X.DS = 0xF000;
        r->X.BX = 0xFFF0;
        return FALSE;
      };
    },
    EFI_PROTOCOL_ERROR, 1, true, false },
  { "InitialisationFails",
    [] (InstallTest &t) {
      t.script = [] (size_t i, EFI_IA32_REGISTER_SET *) -> std::optional<BOOLEAN> {
        if (i == 1) return TRUE;
        return std::nullopt;
      };
    },
    EFI_DEVICE_ERROR, 2, true, true },
};

TEST_P (FailureTest, FreesTheBufferAndRelocks)
{
  const FailureCase &c = GetParam ();
  Publish (&hook);
  std::vector<uint8_t> topBefore = world->read (0xFFFF0, 16);
  c.arrange (*this);
  EXPECT_EQ (Install (), c.status) << platform ().log ().text ();
  EXPECT_EQ (calls.size (), c.farCalls);
  EXPECT_EQ (platform ().log ().countCalls ("LegacyRegion2->UnLock"), c.unlocked ? 1u : 0u);
  EXPECT_EQ (platform ().log ().countCalls ("LegacyRegion2->Lock"), c.unlocked ? 1u : 0u);
  if (c.unlocked) {
    EXPECT_EQ (LastRegionCall (), "LegacyRegion2->Lock");
  }
  EXPECT_TRUE (RegionLocked ());
  EXPECT_TRUE (NoBootBuffers ()) << "file buffer released";
  EXPECT_EQ (world->read (0xFFFF0, 16), topBefore);
  std::vector<uint8_t> start = world->read (0xE0000, hook.size ());
  if (c.imageCopied) {
    EXPECT_TRUE (std::equal (hook.begin (), hook.begin () + 6, start.begin ()));
    EXPECT_EQ (start[6], 0) << "no parameter bytes after a failed initialisation";
  } else {
    EXPECT_EQ (start, std::vector<uint8_t> (hook.size (), 0)) << "nothing copied";
  }
  EXPECT_EQ (world->vectorLinear (0x15) >> 16, 0xFu) << "INT 15h still the BIOS's";
}

INSTANTIATE_TEST_SUITE_P (, FailureTest, ::testing::ValuesIn (kFailures), [] (const auto &i) { return std::string (i.param.name); });

TEST_F (InstallTest, NoTableGivesOneMessageAndTouchesNothing)
{
  Publish (&hook);
  uint32_t table = world->tableAddress ();
  const uint8_t zero[4] = {};
  world->write (table, zero);
  // A signature off the 16-byte steps, and one below the window, are not tables.
  const uint8_t signature[4] = { 0x49, 0x46, 0x45, 0x24 };
  world->write (0xFE008, signature);
  world->write (0xFDFF0, signature);
  EXPECT_EQ (Install (), EFI_NOT_FOUND);
  EXPECT_EQ (Messages (), std::vector<std::string> ({ "No Legacy16 table found\n" }));
  EXPECT_EQ (calls.size (), 0u);
  EXPECT_EQ (platform ().log ().countCalls ("LegacyRegion2->UnLock"), 0u);
  EXPECT_EQ (platform ().log ().countCalls ("LegacyRegion2->Lock"), 0u);
  EXPECT_TRUE (NoBootBuffers ());
}

TEST_F (InstallTest, TableSearchTakesTheLowestSixteenByteStepUpToFFFF0)
{
  Publish (&hook);
  // A copy of the real table at FFFF0h only: found there.
  std::vector<uint8_t> table = world->read (world->tableAddress (), 16);
  const uint8_t zero[4] = {};
  world->write (world->tableAddress (), zero);
  world->write (0xFFFF0, table);
  EXPECT_EQ (Install (), EFI_SUCCESS);
  ASSERT_GE (calls.size (), 1u);
  EXPECT_EQ (calls[0].segment, world->callSegment ());
}

TEST_F (InstallTest, TwoTablesTheLowerOneIsUsed)
{
  Publish (&hook);
  // A second table below the real one, pointing at a dispatcher that is not there.
  std::vector<uint8_t> table = world->read (world->tableAddress (), 16);
  table[14] = 0x34;
  table[15] = 0x12;
  world->write (0xFE000, table);
  script = [] (size_t, EFI_IA32_REGISTER_SET *r) -> std::optional<BOOLEAN> {
    r->X.AX = 0x8009;
    return TRUE;
  };
  EXPECT_EQ (Install (), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ (calls.size (), 1u);
  EXPECT_EQ (calls[0].offset, 0x1234);
}

TEST_F (InstallTest, UnlockFailureIsReportedAndTheInstallationGoesOn)
{
  Publish (&hook);
  platform ().log ().failNth ("LegacyRegion2->UnLock", 1, EFI_DEVICE_ERROR, /*runBody=*/true);
  EXPECT_EQ (Install (), EFI_SUCCESS);
  std::vector<sim::DebugMessage> messages = listener->messages ();
  ASSERT_EQ (messages.size (), 2u);
  EXPECT_EQ (messages[0].format, "[%a() line %d] : %r\n");
  unsigned line = UnlockCallLine ();
  ASSERT_NE (line, 0u);
  EXPECT_NE (messages[0].text.find ("[InstallInt15OpRom() line " + std::to_string (line) + "] : "), std::string::npos) << messages[0].text;
  EXPECT_EQ (messages[0].errorLevel, DEBUG_ERROR);
  EXPECT_EQ (messages[1].errorLevel, DEBUG_INFO);
  EXPECT_TRUE (RegionLocked ());
}

TEST_F (InstallTest, LockFailureStillSucceeds)
{
  Publish (&hook);
  platform ().log ().failNth ("LegacyRegion2->Lock", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (Install (), EFI_SUCCESS);
  EXPECT_EQ (world->read8 (0xE0006), 0x01);
}

}  // namespace
