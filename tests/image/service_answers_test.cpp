// The real image against services that answer success with something wrong in it: a lookup without an
// interface, a range query that fails yet tells the size, a PCD lookup with a warning. Also the
// installer's placement cases, on the default platform booted out of the real volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "Guids.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/diagnostics/status_code.h"
#include "sim/diagnostics/status_code_listener.h"
#include "sim/engine/emulated_image_engine.h"
#include "sim/legacy/firmware_volume.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/robustness/output_faults.h"
#include "sim/scenario/legacy_adapter.h"
#include "sim/scenario/compose.h"
#include "sim/scenario/scenario.h"
#include "sim/core/events.h"
#include "sim/core/image.h"
#include "sim/core/image_map.h"
#include "sim/core/names.h"
#include "support/case_names.h"
#include "support/hook_file.h"
#include "support/platform_faults.h"

namespace {

const std::vector<uint8_t> &
volumeBytes ()
{
  static const std::vector<uint8_t> bytes = sim::readFile (sim::defaultVolumePath ());
  return bytes;
}

// The default scenario's platform, booted out of the real volume; `before` arms faults.
struct Booted {
  std::unique_ptr<sim::Platform> platform;
  sim::LegacyWorld *world = nullptr;
  sim::BootResult boot;
  size_t bootPoolBefore = 0;

  bool regionLocked () const
  {
    for (uint32_t a = sim::kLegacyRegionStart; a < sim::kLegacyRegionStart + sim::kLegacyRegionSize; a += sim::kLegacyPageSize) {
      if (!world->locked (a)) {
        return false;
      }
    }
    return true;
  }
  bool consoleHas (const std::string &text) const
  {
    for (const std::string &line : sim::statusCodeListener (*platform).lines ()) {
      if (line.find (text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

Booted
bootScenario (const sim::scenario::Scenario &scenario, const std::function<void (Booted &)> &before = {},
              const std::vector<uint8_t> *volumeOverride = nullptr)
{
  Booted b;
  b.platform = std::make_unique<sim::Platform> (sim::scenario::platformOptions (scenario));
  sim::Platform &p = *b.platform;
  sim::scenario::compose (p, scenario);
  const std::vector<uint8_t> &bytes = volumeOverride != nullptr ? *volumeOverride : volumeBytes ();
  sim::scenario::setHookImage (p, bytes);
  sim::FirmwareVolume &volume = sim::installFirmwareVolume (p, bytes);
  b.world = sim::legacyWorld (p);
  if (before) {
    before (b);
  }
  b.bootPoolBefore = p.memory ().liveAllocations (sim::PoolId::Boot).size ();
  b.boot = sim::bootFromVolume (p, volume);
  EXPECT_TRUE (b.boot.loaded) << b.boot.loadError;
  return b;
}

Booted
bootDefault (const std::function<void (Booted &)> &before = {}, const std::vector<uint8_t> *volumeOverride = nullptr)
{
  static const sim::scenario::Scenario scenario = sim::scenario::defaultScenario ();
  return bootScenario (scenario, before, volumeOverride);
}

// The boot returned `status` and left the region locked, the boot pool as it found it and no
// platform fault.
::testing::AssertionResult
endedCleanly (Booted &b, EFI_STATUS status)
{
  if (!b.boot.run.returned ()) {
    return ::testing::AssertionFailure () << "the boot did not return: " << b.boot.run.message;
  }
  sim::Platform &p = *b.platform;
  ::testing::AssertionResult result = ::testing::AssertionSuccess ();
  if (b.boot.status != status) {
    result = ::testing::AssertionFailure () << "entry status " << sim::statusName (b.boot.status) << ", expected " << sim::statusName (status) << "; ";
  }
  if (!b.regionLocked ()) {
    result = ::testing::AssertionFailure () << result.message () << "the legacy region was left unlocked; ";
  }
  if (p.memory ().liveAllocations (sim::PoolId::Boot).size () != b.bootPoolBefore) {
    result = ::testing::AssertionFailure () << result.message () << "a boot-services buffer was left; ";
  }
  if (!p.log ().faults ().empty ()) {
    result = ::testing::AssertionFailure () << result.message () << p.log ().faultText ();
  }
  return result;
}

// Sequence number, in the undisturbed default boot, of the n-th call of `service` whose first argument
// is `firstArg` (any first argument when empty).
uint64_t
callOfDefaultBoot (const std::string &service, const EFI_GUID *firstArg = nullptr, int nth = 1)
{
  static const std::vector<sim::CallRecord> recorded = bootDefault ().platform->log ().calls ();
  for (const sim::CallRecord &r : recorded) {
    if (r.name == service && (firstArg == nullptr || (!r.args.empty () && r.args[0].is (*firstArg))) && --nth == 0) {
      return r.seq;
    }
  }
  ADD_FAILURE () << "no such call in the default boot: " << service << " " << (firstArg != nullptr ? sim::guidName (*firstArg) : "");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A lookup that answers success without an interface has found nothing.

struct NullCase {
  const char *name;
  const char *service;
  const EFI_GUID *firstArg;  // null for any
  int nth;
  size_t outputArg;        // the argument that receives the interface (or buffer)
  EFI_STATUS entryStatus;  // what the entry then returns
  bool buffer = false;     // the output is a buffer the service allocates
};

void
PrintTo (const NullCase &c, std::ostream *os)
{
  *os << c.name;
}

class NullAnswer : public ::testing::TestWithParam<NullCase> {};

TEST_P (NullAnswer, CountsAsNotFoundWithTheRegionLockedAndNoBufferLeft)
{
  const NullCase &c = GetParam ();
  uint64_t seq = callOfDefaultBoot (c.service, c.firstArg, c.nth);
  ASSERT_NE (seq, 0u);
  Booted b = bootDefault ([&] (Booted &b) {
    // A buffer the service allocated goes back with the pointer, so only the driver can leave one.
    auto rewrite = c.buffer ? sim::dropBuffer (*b.platform, c.outputArg) : sim::storePointer (c.outputArg, 0);
    sim::armOutputFault (*b.platform, { seq, true, true, EFI_SUCCESS, rewrite });
  });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (b.boot.run.returned ()) << b.boot.run.message;
  const sim::CallRecord *answered = sim::callWithSequence (p, seq);
  ASSERT_NE (answered, nullptr);
  EXPECT_EQ (answered->name, c.service) << "the fault hit another call";
  EXPECT_EQ (b.boot.status, c.entryStatus) << sim::statusName (b.boot.status) << "\n"
                                           << p.log ().text ();
  EXPECT_TRUE (b.regionLocked ()) << "the legacy region was left unlocked";
  EXPECT_EQ (p.memory ().liveAllocations (sim::PoolId::Boot).size (), b.bootPoolBefore) << "a boot-services buffer was left";
  p.memory ().checkPools ();
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  if (EFI_ERROR (c.entryStatus)) {
    EXPECT_TRUE (p.smmCpus ().activeSwHandlers (0xC1).empty ());
    EXPECT_TRUE (p.events ().live ().empty ());
  }
}

INSTANTIATE_TEST_SUITE_P (, NullAnswer,
                          ::testing::Values (NullCase{ "LoadedImage", "gBS->HandleProtocol", nullptr, 1, 2, EFI_NOT_FOUND },
                                             NullCase{ "FirmwareVolume", "gBS->HandleProtocol", nullptr, 2, 2, EFI_NOT_FOUND },
                                             NullCase{ "HookFileBuffer", "Fv2->ReadFile", nullptr, 1, 2, EFI_NOT_FOUND, true },
                                             NullCase{ "LegacyBios", "gBS->LocateProtocol", &gEfiLegacyBiosProtocolGuid, 1, 2, EFI_NOT_FOUND },
                                             NullCase{ "LegacyRegion2", "gBS->LocateProtocol", &gEfiLegacyRegion2ProtocolGuid, 1, 2, EFI_NOT_FOUND },
                                             // The variable library's own SMM table: without it there is no SMM variable service,
                                             // and start-up goes on.
                                             NullCase{ "VariableSmst", "SmmBase2->GetSmstLocation", nullptr, 5, 0, EFI_SUCCESS }),
                          casenames::ByName ());

TEST (NullAnswerElsewhere, CheckpointListWithoutInterfaceIsReplaced)
{
  uint64_t seq = callOfDefaultBoot ("gSmst->SmmLocateProtocol", &gCheckpointListGuid);
  ASSERT_NE (seq, 0u);
  Booted b = bootDefault ([&] (Booted &b) { sim::armOutputFault (*b.platform, { seq, true, true, EFI_SUCCESS, sim::storePointer (2, 0) }); });
  ASSERT_TRUE (b.boot.ok ()) << b.boot.run.message;
  void *head = nullptr;
  EXPECT_EQ (b.platform->protocols ().smm ().locate (gCheckpointListGuid, &head), EFI_SUCCESS);
  EXPECT_NE (head, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The SMRAM range table: the size query reports the size whatever status it gives with it.

bool
hasAssertion (sim::Platform &p, const std::string &expression)
{
  for (const sim::AssertionReport &a : sim::statusCodeListener (p).assertions ()) {
    if (a.expression == expression) {
      return true;
    }
  }
  return false;
}

// The table the driver keeps: the image's live SMRAM buffer allocated between the size query and the fill.
size_t
rangeTableBytes (sim::Platform &p)
{
  std::vector<const sim::CallRecord *> queries = p.log ().callsNamed ("SmmAccess2->GetCapabilities");
  uint64_t from = queries.front ()->seq, to = queries.size () > 1 ? queries[1]->seq : from + 1;
  for (const sim::Allocation &a : p.memory ().liveAllocations (sim::PoolId::Smram)) {
    if (a.owner == "image" && a.seq > from && a.seq < to) {
      return a.size;
    }
  }
  return 0;
}

TEST (SmramRanges, ASizeQueryAnsweringAnErrorWithTheSizeStillLoadsTheTable)
{
  const size_t wanted = sim::PlatformOptions ().smramRanges.size () * sizeof (EFI_SMRAM_DESCRIPTOR);
  for (EFI_STATUS answer : { EFI_DEVICE_ERROR, EFI_SUCCESS }) {
    SCOPED_TRACE (sim::statusName (answer));
    Booted b = bootDefault ([&] (Booted &b) { b.platform->log ().failNth ("SmmAccess2->GetCapabilities", 1, answer, /*runBody*/ true); });
    sim::Platform &p = *b.platform;
    ASSERT_TRUE (b.boot.ok ()) << b.boot.run.message;
    EXPECT_EQ (b.boot.status, EFI_SUCCESS);
    EXPECT_TRUE (hasAssertion (p, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))"));
    EXPECT_EQ (p.log ().countCalls ("SmmAccess2->GetCapabilities"), 2u);
    EXPECT_EQ (rangeTableBytes (p), wanted);
    // With the table loaded every buffer goes back to the pool it came from.
    p.memory ().checkPools ();
    EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  }
}

TEST (SmramRanges, AFillThatFailsLeavesNoTableBehind)
{
  Booted b = bootDefault ([&] (Booted &b) { b.platform->log ().failNth ("SmmAccess2->GetCapabilities", 2, EFI_DEVICE_ERROR); });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (b.boot.ok ()) << b.boot.run.message;
  EXPECT_TRUE (hasAssertion (p, "!EFI_ERROR (Status)"));
  EXPECT_EQ (rangeTableBytes (p), 0u) << "the unfilled table is still allocated";
}

// ---------------------------------------------------------------------------------------------
// The SMM PCD instance: a lookup that answers a warning with its interface keeps the interface.

TEST (PcdInstance, AnSmmLookupAnsweringAWarningIsKeptForTheNextRead)
{
  uint64_t seq = callOfDefaultBoot ("gSmst->SmmLocateProtocol", &gEfiPcdProtocolGuid);
  ASSERT_NE (seq, 0u);
  Booted b = bootDefault ([&] (Booted &b) { b.platform->log ().failCall (seq, EFI_WARN_BUFFER_TOO_SMALL, /*runBody*/ true); });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (b.boot.ok ()) << b.boot.run.message;
  size_t smmLookups = 0;
  for (const sim::CallRecord *r : p.log ().callsNamed ("gSmst->SmmLocateProtocol")) {
    smmLookups += r->args[0].is (gEfiPcdProtocolGuid);
  }
  EXPECT_EQ (smmLookups, 1u) << "the SMM instance was asked for again";
  // The read of that very call is not served by it (only an exact success is); every later one is.
  std::vector<std::string> reads;
  for (const sim::CallRecord &r : p.log ().calls ()) {
    if (r.name == "Pcd->Get64" || r.name == "SmmPcd->Get64") {
      reads.emplace_back (r.name);
    }
  }
  ASSERT_GE (reads.size (), 2u);
  EXPECT_EQ (reads.front (), "Pcd->Get64");
  EXPECT_EQ (std::count (reads.begin (), reads.end (), "SmmPcd->Get64"), (long)reads.size () - 1);
}

// ---------------------------------------------------------------------------------------------
// Where the hook lands: the room the BIOS answers (the allocation's DS:BX rewritten), a table at the
// top of the search window, an unlock that reports an error.

constexpr uint32_t kHookImageSize = 221;  // Int15Hook.bin; checked against the file below

struct PlacementCase {
  const char *name;
  uint32_t room;     // DS:BX the allocation answers (0: as the BIOS gave it)
  bool tableAtTop;   // the Compatibility16 table moved to FFFF0h
  bool unlockFails;  // UnLock reports EFI_DEVICE_ERROR after doing its work
  EFI_STATUS entryStatus;
  uint32_t placedAt;  // where the image and its parameter bytes must be
};

void
PrintTo (const PlacementCase &c, std::ostream *os)
{
  *os << c.name;
}

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P (Placement, BytesLandInTheRoomOrNowhere)
{
  const PlacementCase &c = GetParam ();
  std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  ASSERT_EQ (image.size (), kHookImageSize);
  std::vector<uint8_t> legacyBefore;
  Booted b = bootDefault ([&] (Booted &b) {
    sim::Platform &p = *b.platform;
    if (c.room != 0) {
      // The first far call is the allocation: its answer names the room.
      p.log ().afterNth ("LegacyBios->FarCall86", 1, [&p, room = c.room] {
        const sim::CallRecord *call = p.log ().callsNamed ("LegacyBios->FarCall86").front ();
        auto *regs = (EFI_IA32_REGISTER_SET *)(uintptr_t)sim::pointerArgument (*call, 3);
        regs->X.DS = (uint16_t)(room >> 4 & 0xF000);
        regs->X.BX = (uint16_t)(room - (regs->X.DS << 4));
      });
      // HLT in the bytes before the room: an initialisation call that misses the image's byte 3 stops
      // there. Only where the image is to be placed: in the F segment they would be the BIOS's own.
      if (c.room >= sim::kLegacyRegionStart + 16 && c.entryStatus == EFI_SUCCESS) {
        b.world->write (c.room - 16, std::vector<uint8_t> (16, 0xF4));
      }
    }
    if (c.tableAtTop) {
      uint32_t table = b.world->tableAddress ();
      std::vector<uint8_t> head = b.world->read (table, 16);
      b.world->write (0xFFFF0, head);
      b.world->write (table, std::vector<uint8_t> (4, 0));
    }
    if (c.unlockFails) {
      p.log ().failNth ("LegacyRegion2->UnLock", 1, EFI_DEVICE_ERROR, /*runBody*/ true);
    }
    legacyBefore = b.world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (endedCleanly (b, c.entryStatus));
  if (c.unlockFails) {
    EXPECT_TRUE (b.consoleHas ("[InstallInt15OpRom() line ") && b.consoleHas ("] : Device Error"));
  }

  if (EFI_ERROR (c.entryStatus)) {
    // Nothing written: not the room the BIOS really allocated (the E0000h block), not the room answered.
    std::vector<uint8_t> after = b.world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    auto unchanged = [&] (uint32_t from, uint32_t to) {
      from = std::max (from, sim::kLegacyRegionStart) - sim::kLegacyRegionStart;
      to = std::min (to, sim::kLegacyRegionStart + sim::kLegacyRegionSize) - sim::kLegacyRegionStart;
      return from >= to || std::equal (after.begin () + from, after.begin () + to, legacyBefore.begin () + from);
    };
    EXPECT_TRUE (unchanged (0xE0000, 0xF0000));
    EXPECT_TRUE (unchanged (c.room, c.room + kHookImageSize + 4));
    EXPECT_TRUE (p.smmCpus ().activeSwHandlers (0xC1).empty ());
    return;
  }
  std::vector<uint8_t> placed = b.world->read (c.placedAt, image.size ());
  EXPECT_TRUE (std::equal (image.begin (), image.begin () + 6, placed.begin ()));
  EXPECT_EQ (placed[6], 0x01);
  EXPECT_EQ (placed[7], 0x3C);
  EXPECT_EQ (placed[8], 0x5A);
  EXPECT_EQ (placed[9], 0x05);
  // Its initialisation ran where it lies: INT 15h leads into it and answers from it.
  uint32_t vector = b.world->vectorLinear (0x15);
  EXPECT_GT (vector, c.placedAt + 9);
  EXPECT_LT (vector, c.placedAt + image.size ());
  sim::Run16Result query = b.world->interrupt (0x15, sim::registers16 (0x5F10));
  ASSERT_TRUE (query.completed) << query.error;
  EXPECT_EQ (query.after.X.BX, 0x3C01);
  EXPECT_EQ (query.after.X.CX, 0x055A);
}

INSTANTIATE_TEST_SUITE_P (, Placement,
                          ::testing::Values (PlacementCase{ "AsTheBiosGivesIt", 0, false, false, EFI_SUCCESS, 0xE0000 },
                                             PlacementCase{ "Unaligned", 0xE1237, false, false, EFI_SUCCESS, 0xE1237 },
                                             // Offsets 8-15 in the paragraph: the call's offset keeps all four low bits.
                                             PlacementCase{ "UnalignedPastSeven", 0xE123B, false, false, EFI_SUCCESS, 0xE123B },
                                             PlacementCase{ "UnalignedLastInItsParagraph", 0xE123F, false, false, EFI_SUCCESS, 0xE123F },
                                             // The block asked for is E0000h-EFFFFh: the F segment holds the BIOS itself.
                                             PlacementCase{ "EndingExactlyAtF0000", 0xF0000 - kHookImageSize, false, false, EFI_SUCCESS, 0xF0000 - kHookImageSize },
                                             PlacementCase{ "OneByteIntoTheFSegment", 0xF0000 - kHookImageSize + 1, false, false, EFI_PROTOCOL_ERROR, 0 },
                                             PlacementCase{ "OnTheBiosDispatcherAtF000E010", 0xFE010, false, false, EFI_PROTOCOL_ERROR, 0 },
                                             PlacementCase{ "EndingExactlyAt1MiB", 0x100000 - kHookImageSize, false, false, EFI_PROTOCOL_ERROR, 0 },
                                             PlacementCase{ "OneByteBeyond1MiB", 0x100000 - kHookImageSize + 1, false, false, EFI_PROTOCOL_ERROR, 0 },
                                             PlacementCase{ "BelowTheLegacyRegion", 0xDFFF0, false, false, EFI_PROTOCOL_ERROR, 0 },
                                             PlacementCase{ "TableAtTheTopOfTheWindow", 0, true, false, EFI_SUCCESS, 0xE0000 },
                                             PlacementCase{ "UnlockReportsAnError", 0, false, true, EFI_SUCCESS, 0xE0000 }),
                          casenames::ByName ());

// ---------------------------------------------------------------------------------------------
// The hook file's contents as ReadFile gives them are placed whole, whatever their first section's
// header says; only a header naming more than the contents hold (a file cut short) is refused.

// The shipped driver in a volume whose hook file holds these sections; with `sectionSize`, the first
// section's header then names sectionSize (the contents' length) bytes (the file's checksum kept sound).
std::vector<uint8_t>
volumeWithHookFile (std::vector<sim::fv::Section> sections, const std::function<uint32_t (size_t length)> &sectionSize = {})
{
  std::vector<sim::fv::File> files = sim::tarveloVolumeFiles (sim::readFile (sim::defaultImagePath ()), {});
  files[1].sections = std::move (sections);
  std::vector<uint8_t> bytes = sim::fv::buildVolume (files);
  if (sectionSize) {
    sim::fv::ParseResult parsed = sim::fv::parseVolume (bytes);
    const sim::fv::ParsedFile *file = simtest::hookFile (parsed);
    simtest::setSectionSize (bytes, *file, sectionSize (file->data.size ()));
  }
  return bytes;
}

// How many bytes the driver asked the BIOS for (CX): our BIOS hands the E0000h block out from the
// bottom up, so the next allocation with alignment 1 starts right after the driver's room.
uint32_t
roomTaken (sim::LegacyWorld &world)
{
  world.unlock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  sim::Run16Result next = world.getTableAddress (2, 1, 1);
  world.lock (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
  return next.completed && !next.carry ? next.after.X.DS * 16u + next.after.X.BX - sim::kLegacyRegionStart : 0;
}

struct HookFileCase {
  const char *name;
  std::function<std::vector<uint8_t> (const std::vector<uint8_t> &image)> volume;
  EFI_STATUS entryStatus;
};

void
PrintTo (const HookFileCase &c, std::ostream *os)
{
  *os << c.name;
}

class HookFile : public ::testing::TestWithParam<HookFileCase> {};

TEST_P (HookFile, PlacedWholeOrRefused)
{
  const HookFileCase &c = GetParam ();
  const std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  ASSERT_EQ (image.size (), kHookImageSize);
  const std::vector<uint8_t> volume = c.volume (image);
  const std::vector<uint8_t> contents = simtest::hookFileContents (volume);
  ASSERT_GT (contents.size (), image.size ());
  std::vector<uint8_t> legacyBefore;
  Booted b = bootDefault ([&] (Booted &b) { legacyBefore = b.world->read (sim::kLegacyRegionStart, 0x1000); }, &volume);
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (endedCleanly (b, c.entryStatus));
  std::vector<uint8_t> placed = b.world->read (sim::kLegacyRegionStart, 0x1000);
  if (EFI_ERROR (c.entryStatus)) {
    EXPECT_EQ (p.log ().countCalls ("LegacyRegion2->UnLock"), 0u);
    EXPECT_EQ (p.log ().countCalls ("LegacyBios->FarCall86"), 0u);
    EXPECT_EQ (placed, legacyBefore);
    EXPECT_TRUE (p.smmCpus ().activeSwHandlers (0xC1).empty ());
    return;
  }
  EXPECT_EQ (roomTaken (*b.world), contents.size ()) << "CX is the contents' size";
  EXPECT_TRUE (std::equal (contents.begin () + 4, contents.begin () + 10, placed.begin ()));
  EXPECT_TRUE (std::equal (contents.begin () + 22, contents.end (), placed.begin () + 18)) << "copied up to the contents' end";
  EXPECT_TRUE (std::equal (placed.begin () + contents.size () - 4, placed.end (), legacyBefore.begin () + contents.size () - 4))
      << "and no further";
  sim::Run16Result query = b.world->interrupt (0x15, sim::registers16 (0x5F10));
  ASSERT_TRUE (query.completed) << query.error;
  EXPECT_EQ (query.after.X.BX, 0x3C01);
  EXPECT_EQ (query.after.X.CX, 0x055A);
  EXPECT_EQ (p.smmCpus ().activeSwHandlers (0xC1).size (), 1u);
}

INSTANTIATE_TEST_SUITE_P (
    , HookFile,
    ::testing::Values (
        HookFileCase{ "SectionHeaderNames0E",
                      [] (const std::vector<uint8_t> &image) {
                        return volumeWithHookFile ({ { EFI_SECTION_COMPATIBILITY16, image } }, [] (size_t) { return 0x0Eu; });
                      },
                      EFI_SUCCESS },
        HookFileCase{ "FurtherSection",
                      [] (const std::vector<uint8_t> &image) {
                        return volumeWithHookFile ({ { EFI_SECTION_COMPATIBILITY16, image }, { EFI_SECTION_RAW, std::vector<uint8_t> (8, 0xA5) } });
                      },
                      EFI_SUCCESS },
        HookFileCase{ "SectionLongerThanContents",
                      [] (const std::vector<uint8_t> &image) {
                        return volumeWithHookFile ({ { EFI_SECTION_COMPATIBILITY16, image } },
                                                   [] (size_t length) { return (uint32_t)length + 1; });
                      },
                      EFI_VOLUME_CORRUPTED },
        // Every leaf section is placed as it stands; an encapsulation section's bytes are other
        // sections (here each holds the image whole, uncompressed), not the image.
        HookFileCase{ "RawSection", [] (const std::vector<uint8_t> &image) { return volumeWithHookFile ({ { EFI_SECTION_RAW, image } }); },
                      EFI_SUCCESS },
        HookFileCase{ "CompressionSection",
                      [] (const std::vector<uint8_t> &image) {
                        // UncompressedLength, CompressionType 0 (not compressed), then the sections.
                        std::vector<uint8_t> data = { (uint8_t)image.size (), (uint8_t)(image.size () >> 8), 0, 0, 0 };
                        data.insert (data.end (), image.begin (), image.end ());
                        return volumeWithHookFile ({ { EFI_SECTION_COMPRESSION, data } });
                      },
                      EFI_UNSUPPORTED },
        HookFileCase{ "GuidDefinedSection",
                      [] (const std::vector<uint8_t> &image) {
                        // SectionDefinitionGuid (the CRC32 one), DataOffset 24, Attributes 0, then the sections.
                        std::vector<uint8_t> data = { 0xB0, 0xCD, 0x1B, 0xFC, 0x31, 0x7D, 0xAA, 0x49, 0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83,
                                                      24,   0,    0,    0 };
                        data.insert (data.end (), image.begin (), image.end ());
                        return volumeWithHookFile ({ { EFI_SECTION_GUID_DEFINED, data } });
                      },
                      EFI_UNSUPPORTED },
        HookFileCase{ "DisposableSection",
                      [] (const std::vector<uint8_t> &image) { return volumeWithHookFile ({ { EFI_SECTION_DISPOSABLE, image } }); },
                      EFI_UNSUPPORTED },
        // The extended header (size 0xFFFFFF, the size in the next 4 bytes) is valid, for a section
        // of 16 MiB or more: too large for the 16-bit request, as contents past 0xFFFF bytes are.
        HookFileCase{ "ExtendedSizeHeader",
                      [] (const std::vector<uint8_t> &image) {
                        return volumeWithHookFile ({ { EFI_SECTION_COMPATIBILITY16, image } }, [] (size_t) { return 0xFFFFFFu; });
                      },
                      EFI_BAD_BUFFER_SIZE }),
    casenames::ByName ());

// The smallest contents placed are the section header and the image up to its last parameter byte
// (offset 9): 14 bytes. One byte less is refused before anything is unlocked.
TEST (HookFileSize, FourteenBytesArePlacedAndThirteenRefused)
{
  // A jump to the initialisation entry at 3, which clears the carry and returns; then bytes 6-9.
  const std::vector<uint8_t> smallest = { 0xEB, 0x01, 0x90, 0xF8, 0xCB, 0x90, 0, 0, 0, 0 };
  for (size_t imageSize : { 10, 9 }) {
    SCOPED_TRACE (imageSize + 4);
    const std::vector<uint8_t> image (smallest.begin (), smallest.begin () + imageSize);
    const std::vector<uint8_t> volume = volumeWithHookFile ({ { EFI_SECTION_COMPATIBILITY16, image } });
    ASSERT_EQ (simtest::hookFileContents (volume).size (), imageSize + 4);
    std::vector<uint8_t> legacyBefore;
    Booted b = bootDefault ([&] (Booted &b) { legacyBefore = b.world->read (sim::kLegacyRegionStart, 0x100); }, &volume);
    const bool placed = imageSize == 10;
    ASSERT_TRUE (endedCleanly (b, placed ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE));
    std::vector<uint8_t> after = b.world->read (sim::kLegacyRegionStart, 0x100);
    if (!placed) {
      EXPECT_EQ (b.platform->log ().countCalls ("LegacyRegion2->UnLock"), 0u);
      EXPECT_EQ (after, legacyBefore);
      continue;
    }
    EXPECT_EQ (roomTaken (*b.world), 14u);
    EXPECT_TRUE (std::equal (image.begin (), image.begin () + 6, after.begin ()));
    EXPECT_EQ (std::vector<uint8_t> (after.begin () + 6, after.begin () + 10), (std::vector<uint8_t>{ 0x01, 0x3C, 0x5A, 0x05 }));
    EXPECT_TRUE (std::equal (after.begin () + 10, after.end (), legacyBefore.begin () + 10)) << "nothing past the image";
    EXPECT_EQ (b.platform->smmCpus ().activeSwHandlers (0xC1).size (), 1u);
  }
}

// A ReadFile whose size lies hands a buffer of the size it answers: larger, the extra bytes are
// placed with the image; smaller, the contents no longer hold the section and nothing is placed.
TEST (HookFileSize, ALargerSizeIsPlacedWholeAndASmallerOneIsRefused)
{
  std::vector<uint8_t> image = sim::readFile (sim::defaultHookImagePath ());
  ASSERT_EQ (image.size (), kHookImageSize);
  const uint64_t read = callOfDefaultBoot ("Fv2->ReadFile");
  for (int64_t lie : { 0x100, -0x40 }) {
    SCOPED_TRACE (lie);
    std::vector<uint8_t> legacyBefore;
    Booted b = bootDefault ([&] (Booted &b) {
      sim::armOutputFault (*b.platform, { read, true, false, EFI_SUCCESS,
                                          sim::resizeBuffer (
                                              *b.platform, 2, 3, [lie] (uint64_t size) { return size + lie; }, 0xC3) });
      legacyBefore = b.world->read (sim::kLegacyRegionStart, sim::kLegacyRegionSize);
    });
    ASSERT_TRUE (endedCleanly (b, lie > 0 ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED));
    std::vector<uint8_t> after = b.world->read (sim::kLegacyRegionStart, 0x1000);
    // The image and the extra bytes after it; with the smaller size, nothing at all.
    size_t written = lie > 0 ? image.size () + lie : 0;
    EXPECT_TRUE (std::equal (after.begin () + written, after.end (), legacyBefore.begin () + written));
    if (lie > 0) {
      EXPECT_TRUE (std::equal (image.begin () + 18, image.end (), after.begin () + 18));  // 10-17: what its initialisation kept
      EXPECT_EQ (std::vector<uint8_t> (after.begin () + image.size (), after.begin () + written), std::vector<uint8_t> (lie, 0xC3));
      EXPECT_EQ (roomTaken (*b.world), image.size () + 4 + lie);
    }
  }
}

// Contents of 1 to 3 bytes, in a buffer of exactly that size, are refused without a byte read past
// them (the section header's size lies in its first 3 bytes): every read of the image in the emulator
// is watched.
TEST (HookFileSize, OneToThreeBytesAreRefusedWithoutAReadPastThem)
{
  const uint64_t read = callOfDefaultBoot ("Fv2->ReadFile");
  for (uint64_t size : { 1, 2, 3 }) {
    SCOPED_TRACE (size);
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    Booted b = bootDefault ([&] (Booted &b) {
      sim::Platform *p = b.platform.get ();
      sim::useEmulatedEngine (*p).engine ().setObserver ([p, &reads] (const sim::EngineAccess &a) {
        if (a.kind == sim::AccessKind::Read && !p->memory ().inSmram ((const void *)(uintptr_t)a.address)) {
          reads.push_back ({ a.address, a.size });
        }
      });
      sim::armOutputFault (*p, { read, true, false, EFI_SUCCESS, sim::resizeBuffer (*p, 2, 3, [size] (uint64_t) { return size; }) });
    });
    sim::Platform &p = *b.platform;
    ASSERT_TRUE (b.boot.run.returned ()) << b.boot.run.message;
    EXPECT_EQ (b.boot.status, EFI_BAD_BUFFER_SIZE) << sim::statusName (b.boot.status);
    EXPECT_EQ (p.memory ().liveAllocations (sim::PoolId::Boot).size (), b.bootPoolBefore);
    EXPECT_EQ (p.log ().countCalls ("LegacyRegion2->UnLock"), 0u);
    std::vector<const sim::CallRecord *> frees = p.log ().callsNamed ("gBS->FreePool");
    ASSERT_EQ (frees.size (), 1u);
    const uint64_t buffer = sim::pointerArgument (*frees[0], 0);
    for (auto [address, bytes] : reads) {
      EXPECT_FALSE (address + bytes > buffer + size && address < buffer + size + 64)
          << "read of " << bytes << " bytes at buffer + " << (int64_t)(address - buffer);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// An SMM variable protocol without its SmmGetVariable serves no read: nothing is called through the
// null member, the debug level falls to the runtime read, Setup is not read and its defaults stand.

TEST (SmmVariable, WithoutSmmGetVariableNothingIsCalledAndStartUpGoesOn)
{
  Booted b = bootDefault ([] (Booted &b) {
    auto *variable = (EFI_SMM_VARIABLE_PROTOCOL *)b.platform->protocols ().smm ().find (gEfiSmmVariableProtocolGuid);
    ASSERT_NE (variable, nullptr);
    variable->SmmGetVariable = nullptr;
  });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (endedCleanly (b, EFI_SUCCESS));
  EXPECT_EQ (p.log ().countCalls ("SmmVariable->SmmGetVariable"), 0u);
  std::vector<std::string> runtimeReads;
  for (const sim::CallRecord *r : p.log ().callsNamed ("gRT->GetVariable")) {
    runtimeReads.push_back (r->args[0].name);
  }
  EXPECT_EQ (runtimeReads, (std::vector<std::string>{ "DebugMessageConfig", "EFIDebug" })) << "only the level is read at run time";
  // Bytes 7 and 8 are the defaults, not Setup's 3C/5A.
  EXPECT_EQ (b.world->read (0xE0006, 4), (std::vector<uint8_t>{ 0x01, 0x00, 0x00, 0x05 }));
  EXPECT_EQ (p.smmCpus ().activeSwHandlers (0xC1).size (), 1u);
}

// ---------------------------------------------------------------------------------------------
// The checkpoint list head found with a warning: the existing head is used and the constructor
// hands the lookup's status back, as it hands back any status of a lookup that found a head.

TEST (CheckpointList, AHeadFoundWithAWarningReturnsTheWarning)
{
  const uint64_t lookup = callOfDefaultBoot ("gSmst->SmmLocateProtocol", &gCheckpointListGuid);
  ASSERT_NE (lookup, 0u);
  LIST_ENTRY *head = nullptr;
  Booted b = bootDefault ([&] (Booted &b) {
    head = (LIST_ENTRY *)b.platform->memory ().allocateSmram (sizeof (LIST_ENTRY));
    head->ForwardLink = head->BackLink = head;
    std::string error;
    std::optional<sim::ImageMap> map = sim::ImageMap::read (sim::mapPathFor (sim::defaultImagePath ()), &error);
    ASSERT_TRUE (map) << error;
    b.platform->image ().setMap (std::move (*map));
    b.platform->protocols ().smm ().install (gCheckpointListGuid, head);
    b.platform->log ().failCall (lookup, EFI_WARN_WRITE_FAILURE, /*runBody*/ true);
  });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (endedCleanly (b, EFI_SUCCESS));
  const sim::TableEntryCall *publish = nullptr;
  for (const sim::TableEntryCall &c : p.image ().tableCalls ()) {
    publish = c.name == "PublishCheckpointList" ? &c : publish;
  }
  ASSERT_NE (publish, nullptr) << "no constructor named PublishCheckpointList ran";
  EXPECT_TRUE (publish->returned);
  EXPECT_EQ (publish->status, EFI_WARN_WRITE_FAILURE) << sim::statusName (publish->status);
  EXPECT_EQ (p.log ().countCalls ("gSmst->SmmInstallProtocolInterface"), 0u) << "no second head";
  EXPECT_EQ (p.protocols ().smm ().find (gCheckpointListGuid), (void *)head);
  EXPECT_EQ (head->ForwardLink, head);
}

// ---------------------------------------------------------------------------------------------
// Without an SMRAM range table a buffer the SMM pool gave still goes back to the SMM pool: no
// wrong-pool free, no report of one, no buffer left but the checkpoint list head.

struct NoRangesCase {
  const char *name;
  bool smmAccess2;  // the protocol is there
  bool fillFails;   // its second GetCapabilities, which fills the table, fails
};

void
PrintTo (const NoRangesCase &c, std::ostream *os)
{
  *os << c.name;
}

class NoSmramRanges : public ::testing::TestWithParam<NoRangesCase> {};

TEST_P (NoSmramRanges, SmmPoolBuffersGoBackToTheSmmPool)
{
  const NoRangesCase &c = GetParam ();
  sim::scenario::Scenario scenario = sim::scenario::defaultScenario ();
  if (!c.smmAccess2) {
    scenario.protocols[sim::scenario::ProtocolId::SmmAccess2] = sim::scenario::When::Absent;
  }
  Booted b = bootScenario (scenario, [&] (Booted &b) {
    if (c.fillFails) {
      b.platform->log ().failNth ("SmmAccess2->GetCapabilities", 2, EFI_DEVICE_ERROR);
    }
  });
  sim::Platform &p = *b.platform;
  ASSERT_TRUE (b.boot.run.returned ()) << b.boot.run.message;
  EXPECT_EQ (b.boot.status, EFI_SUCCESS) << sim::statusName (b.boot.status);
  EXPECT_EQ (p.log ().countCalls ("SmmAccess2->GetCapabilities"), c.smmAccess2 ? 2u : 0u);
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
  // The one report is the range table's own.
  std::vector<sim::AssertionReport> reports = sim::statusCodeListener (p).assertions ();
  ASSERT_EQ (reports.size (), 1u);
  EXPECT_EQ (reports[0].file, "MdePkg/Library/SmmMemoryAllocationLib/MemoryAllocationLib");
  EXPECT_EQ (reports[0].expression, "!EFI_ERROR (Status)");
  // Only the hook file went to the boot-services pool; in SMRAM only the checkpoint list head is left.
  EXPECT_EQ (p.log ().countCalls ("gBS->FreePool"), 1u);
  std::vector<sim::Allocation> live = p.memory ().liveAllocations (sim::PoolId::Smram);
  live.erase (std::remove_if (live.begin (), live.end (), [] (const sim::Allocation &a) { return a.seq == 0; }), live.end ());
  ASSERT_EQ (live.size (), 1u);
  EXPECT_EQ (p.protocols ().smm ().find (gCheckpointListGuid), (void *)live[0].address);
}

INSTANTIATE_TEST_SUITE_P (, NoSmramRanges,
                          ::testing::Values (NoRangesCase{ "SmmAccess2Absent", false, false }, NoRangesCase{ "FillFails", true, true }),
                          casenames::ByName ());

}  // namespace
