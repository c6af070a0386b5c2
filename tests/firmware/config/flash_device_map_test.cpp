// Flash device map queries over tables built by the simulator, sound and malformed.
#include "support/case_names.h"
#include "config/FlashDeviceMap.h"
#include "config/Variable.h"
#include "services/CheckpointList.h"
#include "services/PcdAccess.h"
#include "sim/config/checkpoint_list.h"
#include "sim/config/flash_map.h"
#include "sim/config/lifecycle.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/events.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"
#include "sim/core/names.h"
#include "support/firmware_fixture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "Guids.h"

namespace config_test {

using simtest::ConfigFixture;
using simtest::Setting;
using simtest::settingName;
namespace {

// Queries flash device maps that the simulator builds and publishes through a PCD holding the
// table's address. Small helpers gather each query's status and outputs, and the fixtures set up
// the platform and PCD access before a table is published. Tests cover instance counting, address
// arithmetic, rejected tables and the exact end of the walk. The lifecycle tests then run the
// library's constructor, ExitBootServices and the destructor inside and outside SMM. Since queries
// read the table anew, a test can publish one, change its bytes and ask again.
constexpr EFI_GUID kTypeT = { 0x7A7A0001, 0x1111, 0x2222, { 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA } };
constexpr EFI_GUID kTypeU = { 0x7A7A0002, 0x1111, 0x2222, { 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA } };
constexpr EFI_GUID kIdA = { 0x1D1D000A, 0x0000, 0x0000, { 0, 0, 0, 0, 0, 0, 0, 0xA } };
constexpr EFI_GUID kIdB = { 0x1D1D000B, 0x0000, 0x0000, { 0, 0, 0, 0, 0, 0, 0, 0xB } };

// The outputs start at zero, so after a failed query they hold zero unless the query wrote to
// them.
struct Entry {
  EFI_STATUS status;
  EFI_GUID identifier{};
  UINT64 offset = 0;
  UINT64 size = 0;
  UINT32 attributes = 0;
};

// Instances are numbered from 1 among the entries in use of the given type.
Entry
entry (const EFI_GUID &type, UINT8 instance)
{
  Entry e{};
  e.status = GetFlashMapEntry (&type, instance, &e.identifier, &e.offset, &e.size, &e.attributes);
  return e;
}

struct Region {
  EFI_STATUS status;
  UINT64 address = 0;
  UINT64 size = 0;
};

// Returns an address where entry () returns an offset: the region queries add the table's base.
Region
byType (const EFI_GUID &type, UINT8 instance)
{
  Region r{};
  r.status = GetFlashRegionByType (&type, instance, &r.address, &r.size);
  return r;
}

// Here the instance counts only entries matching both the type and the identifier.
Region
byId (const EFI_GUID &type, const EFI_GUID &id, UINT8 instance)
{
  Region r{};
  r.status = GetFlashRegionById (&type, &id, instance, &r.address, &r.size);
  return r;
}

class FlashMap : public ConfigFixture {
 protected:
  // In SMM, as the system runs; PCD access constructed so that the SMM instance serves.
  void SetUp () override
  {
    // The platform has to be started before PCD can be installed in it, and PCD installed before
    // the access constructor looks for it.
    Start (Setting::InSmm);
    sim::installPcd (platform ());
    ASSERT_EQ (PcdAccessConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  }
  // Gives back the published table itself, so that a test can alter its bytes in place.
  uint8_t *publish (const sim::FlashMapLayout &layout) { return sim::publishFlashMap (platform (), layout); }
};

TEST_F (FlashMap, InstancesCountOnlyEntriesInUse)
{
  sim::FlashMapLayout layout;
  // The third entry is not in use, so the count is 3 and the fourth entry becomes the second
  // instance of its type.
  layout.entries = { { kTypeT, kIdA, 0x1000, 0x100, 0 },
                     { kTypeU, kIdA, 0x2000, 0x200, 0 },
                     { kTypeT, kIdB, 0x3000, 0x300, sim::kFlashMapEntryNotInUse },
                     { kTypeT, kIdB, 0x4000, 0x400, 0x8001 } };  // other bits set: still in use
  publish (layout);

  // The odd starting value shows that the query wrote the count.
  UINT8 count = 0xEE;
  EXPECT_EQ (GetFlashMapEntryCount (&count), EFI_SUCCESS);
  EXPECT_EQ (count, 3);

  const Entry second = entry (kTypeT, 2);
  ASSERT_EQ (second.status, EFI_SUCCESS);
  EXPECT_TRUE (sim::sameGuid (second.identifier, kIdB));
  EXPECT_EQ (second.offset, 0x4000u);
  EXPECT_EQ (second.size, 0x400u);
  EXPECT_EQ (second.attributes, 0x8001u);
  EXPECT_EQ (entry (kTypeT, 3).status, EFI_NOT_FOUND);
  // Instance 0 is refused as a bad parameter, whereas an instance past the last one is merely not
  // found.
  EXPECT_EQ (entry (kTypeT, 0).status, EFI_INVALID_PARAMETER);
  EXPECT_EQ (entry (kIdA, 1).status, EFI_NOT_FOUND);  // no entry of that type
}

TEST_F (FlashMap, AddressIsBasePlusOffsetWithNoBound)
{
  sim::FlashMapLayout layout;
  layout.baseAddress = 0xFF000000;
  layout.entrySize = 64;  // a longer entry: its extra bytes are not read
  layout.entries = { { kTypeT, gZeroGuid, 0x10000, 0x20000, 0 }, { kTypeU, gZeroGuid, 0x0100000000000000ULL, 1, 0 } };
  uint8_t *table = publish (layout);

  const Region t = byType (kTypeT, 1);
  EXPECT_EQ (t.status, EFI_SUCCESS);
  EXPECT_EQ (t.address, 0xFF010000u);
  EXPECT_EQ (t.size, 0x20000u);
  EXPECT_EQ (GetFlashRegionAddressByType (&kTypeT, 1), 0xFF010000u);
  // 0x0100000000000000 + 0xFF000000. The offset lies far outside any real flash part and is still
  // added without complaint.
  EXPECT_EQ (GetFlashRegionAddressById (&kTypeU, &gZeroGuid, 1), 0x01000000FF000000ULL);
  EXPECT_EQ (GetFlashMapBase (), 0xFF000000u);

  // The sum wraps at 64 bits; the table is read again by every query.
  const uint64_t highBase = 0xFFFFFFFFFFFF8000ULL;
  // The base address occupies bytes 20 to 27 of the header. With the new base, 0xFFFFFFFFFFFF8000
  // + 0x10000 leaves 0x8000 after the wrap.
  std::memcpy (table + 20, &highBase, 8);
  // The checksum byte is cleared before summing so that its old value does not count. It then
  // becomes the complement that brings the sum to 0 modulo 256: a sum of 0x40 needs 0xC0, and a
  // sum of 0 gives 0x100, which the cast cuts to 0. Without this the changed header would be
  // rejected.
  table[16] = 0;
  table[16] = uint8_t (0x100 - sim::flashMapHeaderSum (table));
  EXPECT_EQ (byType (kTypeT, 1).address, 0x8000u);
  EXPECT_EQ (GetFlashRegionSizeById (&kTypeT, &gZeroGuid, 1), 0x20000u);
  // The region query turns the entry query's EFI_INVALID_PARAMETER for instance 0 into
  // EFI_NOT_FOUND.
  EXPECT_EQ (byType (kTypeT, 0).status, EFI_NOT_FOUND);
  EXPECT_EQ (GetFlashRegionAddressByType (&kTypeT, 0), 0u);
}

TEST_F (FlashMap, ByIdFindsTheInstanceAmongEntriesInUseOfTypeAndIdentifier)
{
  sim::FlashMapLayout layout;
  // For type T with identifier B the second entry is skipped as not in use, so instance 1 is at
  // 0x400 and instance 2 at 0x500. The first entry shares only the identifier and the third only
  // the type.
  layout.entries = { { kTypeU, kIdB, 0x100, 1, 0 },
                     { kTypeT, kIdB, 0x200, 2, sim::kFlashMapEntryNotInUse },  // matches but not in use
                     { kTypeT, kIdA, 0x300, 3, 0 },
                     { kTypeT, kIdB, 0x400, 4, 0 },
                     { kTypeT, kIdB, 0x500, 5, 0 } };
  publish (layout);

  struct Case {
    const EFI_GUID *type;
    const EFI_GUID *id;
    UINT8 instance;
    EFI_STATUS status;
    UINT64 address;
  } cases[] = {
    { &kTypeT, &kIdB, 1, EFI_SUCCESS, 0x400 },
    { &kTypeT, &kIdB, 2, EFI_SUCCESS, 0x500 },
    { &kTypeT, &kIdA, 1, EFI_SUCCESS, 0x300 },
    { &kTypeT, &kIdA, 2, EFI_NOT_FOUND, 0 },
    { &kTypeU, &kIdB, 1, EFI_SUCCESS, 0x100 },
    { &kTypeU, &kIdA, 1, EFI_NOT_FOUND, 0 },
    { &kTypeT, &kIdB, 3, EFI_NOT_FOUND, 0 },
    { &kTypeT, &kIdB, 0, EFI_NOT_FOUND, 0 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (::testing::Message () << sim::guidString (*c.id) << " instance " << int (c.instance));
    const Region r = byId (*c.type, *c.id, c.instance);
    EXPECT_EQ (r.status, c.status);
    // On failure the region's address is still zero, so one expected value serves both this query
    // and the wrapper, which answers 0.
    EXPECT_EQ (r.address, c.address);
    EXPECT_EQ (GetFlashRegionAddressById (c.type, c.id, c.instance), c.address);
  }
}

// Each malformed table gives its status from the count and entry queries; the region queries then
// answer EFI_NOT_FOUND and the wrappers 0.
struct Malformed {
  const char *name;
  // Alters the layout before the table is built; null leaves it as it is.
  void (*shape) (sim::FlashMapLayout &);
  // Alters bytes of the table after it is published, without mending the checksum; null leaves
  // them alone.
  void (*damage) (uint8_t *table);
  EFI_STATUS validation;
};

// The order of the checks shows in the statuses. A bad signature byte also upsets the checksum yet
// gives EFI_NOT_FOUND, so the signature is tested first. The entry sizes are set in the layout, so
// the table is built with them and gets past the checksum to the size test. A size of 0 would keep
// a walk from advancing, and 51 is one byte less than an entry's used part.
const Malformed kMalformed[] = {
  { "signature", nullptr, [] (uint8_t *t) { t[3] = 'X'; }, EFI_NOT_FOUND },
  { "header byte changed", nullptr, [] (uint8_t *t) { t[17] ^= 0x01; }, EFI_SECURITY_VIOLATION },
  { "base address changed", nullptr, [] (uint8_t *t) { t[27] ^= 0x80; }, EFI_SECURITY_VIOLATION },
  { "entry size 0", [] (sim::FlashMapLayout &l) { l.entrySize = 0; }, nullptr, EFI_VOLUME_CORRUPTED },
  { "entry size 51", [] (sim::FlashMapLayout &l) { l.entrySize = 51; }, nullptr, EFI_VOLUME_CORRUPTED },
};

class FlashMapMalformed : public FlashMap, public ::testing::WithParamInterface<Malformed> {};

TEST_P (FlashMapMalformed, IsRejectedByEveryQuery)
{
  const Malformed &m = GetParam ();
  sim::FlashMapLayout layout;
  layout.baseAddress = 0xFF000000;
  layout.entries = { { kTypeT, kIdA, 0x10, 0x20, 0 }, { kTypeT, kIdA, 0x30, 0x40, 0 } };
  if (m.shape) m.shape (layout);
  uint8_t *table = publish (layout);
  if (m.damage) m.damage (table);

  // A walk that loops or leaves the table would crash or hang here instead of returning.
  const sim::RunResult run = platform ().guard ().run ([&] {
    UINT8 count = 0xEE;
    EXPECT_EQ (GetFlashMapEntryCount (&count), m.validation);
    // A rejected table leaves the caller's count unwritten.
    EXPECT_EQ (count, 0xEE);
    EXPECT_EQ (entry (kTypeT, 1).status, m.validation);
    EXPECT_EQ (byType (kTypeT, 1).status, EFI_NOT_FOUND);
    EXPECT_EQ (byId (kTypeT, kIdA, 1).status, EFI_NOT_FOUND);
    EXPECT_EQ (GetFlashRegionAddressByType (&kTypeT, 1), 0u);
    EXPECT_EQ (GetFlashRegionAddressById (&kTypeT, &kIdA, 1), 0u);
    EXPECT_EQ (GetFlashRegionSizeById (&kTypeT, &kIdA, 1), 0u);
    return 0ULL;
  });
  EXPECT_TRUE (run.returned ()) << run.message;
}

INSTANTIATE_TEST_SUITE_P (, FlashMapMalformed, ::testing::ValuesIn (kMalformed),
                          casenames::ByName ());

// Where the table's stated length ends the walk: an entry counts while it starts below the end and its
// 52 used bytes lie within the table. The table is placed so that its last byte is the last readable
// one, so a walk that reads past the end crashes instead of returning.
struct WalkBound {
  const char *name;
  // Sets the stated length, and where needed the entry size or entries offset, on a layout of
  // three entries.
  void (*shape) (sim::FlashMapLayout &);
  // How many of those entries lie far enough inside the length to count.
  UINT8 count;
};

// The header takes 28 bytes. With size 64 the length is 144: the second entry starts at 92 and its
// 52 used bytes end exactly at 144, though its full 64 would not fit. With size 52 and length 131
// the second entry would end at 132, one byte too far, so only the first counts. Entries that
// start at 154 in a table of 150 are not looked at.
const WalkBound kWalkBounds[] = {
  { "size 64 last holds 52", [] (sim::FlashMapLayout &l) { l.entrySize = 64; l.length = 28 + 64 + 52; }, 2 },
  { "offset past length", [] (sim::FlashMapLayout &l) { l.length = 150; l.entriesOffset = 154; }, 0 },
  { "last one byte short", [] (sim::FlashMapLayout &l) { l.length = 28 + 2 * 52 - 1; }, 1 },
  { "one and a half", [] (sim::FlashMapLayout &l) { l.length = 28 + 52 + 26; }, 1 },
  { "first one byte short", [] (sim::FlashMapLayout &l) { l.length = 28 + 51; }, 0 },
  { "exactly two", [] (sim::FlashMapLayout &l) { l.length = 28 + 2 * 52; }, 2 },
};

class FlashMapWalk : public FlashMap, public ::testing::WithParamInterface<WalkBound> {
 protected:
  // The pages are mapped by the test and not by the platform, so they are released here; a null
  // pointer means that nothing was mapped.
  void TearDown () override
  {
    if (fence_ != nullptr) {
      munmap (fence_, 2 * kPage);
    }
    FlashMap::TearDown ();
  }
  // The table's first `Length` bytes, ending where an unreadable page begins.
  void publishFenced (const sim::FlashMapLayout &layout)
  {
    std::vector<uint8_t> bytes = sim::buildFlashMap (layout);
    uint32_t length = 0;
    // The stated length is read back from bytes 4 to 7 of the built table, because it may be less
    // than the bytes actually built.
    std::memcpy (&length, bytes.data () + 4, 4);
    // The table has to fit in the single readable page in front of the fence.
    ASSERT_LE (std::max<uint32_t> (length, 28), kPage);
    fence_ = static_cast<uint8_t *> (mmap (nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (fence_, MAP_FAILED);
    // Protection works on whole pages, so the table is pushed up against the boundary instead of
    // the boundary being moved to the table.
    ASSERT_EQ (mprotect (fence_ + kPage, kPage, PROT_NONE), 0);
    // A table shorter than its header still has the header.
    uint8_t *table = fence_ + kPage - std::max<uint32_t> (length, 28);
    // Only the stated length is copied. The entries beyond it exist in the built bytes but not in
    // front of the fence.
    std::memcpy (table, bytes.data (), std::max<uint32_t> (length, 28));
    // Points the PCD at the fenced copy directly, since publishing the layout would place the
    // table elsewhere.
    sim::pcdDatabase (platform ()).set64 (sim::kFlashMapTokenSpace, sim::kFlashMapAddressToken, reinterpret_cast<uintptr_t> (table));
  }
  static constexpr size_t kPage = 4096;
  uint8_t *fence_ = nullptr;
};

TEST_P (FlashMapWalk, CountsEntriesWithin)
{
  const WalkBound &b = GetParam ();
  sim::FlashMapLayout layout;
  // The offsets rise by 0x20 from 0x10, so the offset found tells which entry was reached.
  layout.entries = { { kTypeT, kIdA, 0x10, 0x20, 0 }, { kTypeT, kIdB, 0x30, 0x40, 0 }, { kTypeT, kIdA, 0x50, 0x60, 0 } };
  b.shape (layout);
  publishFenced (layout);

  const sim::RunResult run = platform ().guard ().run ([&] {
    UINT8 count = 0xEE;
    EXPECT_EQ (GetFlashMapEntryCount (&count), EFI_SUCCESS);
    EXPECT_EQ (count, b.count);
    // The last entry counted is found, the next one is not.
    if (b.count > 0) {
      const Entry last = entry (kTypeT, b.count);
      EXPECT_EQ (last.status, EFI_SUCCESS);
      // Count 1 gives 0x10 + 0x20 - 0x20 = 0x10, and count 2 gives 0x30, the offsets of the first
      // and second entries.
      EXPECT_EQ (last.offset, 0x10u + 0x20u * b.count - 0x20u);
    }
    EXPECT_EQ (entry (kTypeT, b.count + 1).status, EFI_NOT_FOUND);
    // The second entry is the only one with identifier B.
    EXPECT_EQ (byId (kTypeT, kIdB, 1).status, b.count >= 2 ? EFI_SUCCESS : EFI_NOT_FOUND);
    return 0ULL;
  });
  EXPECT_TRUE (run.returned ()) << run.message;
}

INSTANTIATE_TEST_SUITE_P (, FlashMapWalk, ::testing::ValuesIn (kWalkBounds), casenames::ByName ());

TEST_F (FlashMap, SignatureAloneDecidesTheBase)
{
  sim::FlashMapLayout layout;
  layout.baseAddress = 0xFEDC0000;
  uint8_t *table = publish (layout);
  table[17] ^= 1;  // the checksum is not the base's concern
  EXPECT_EQ (GetFlashMapBase (), 0xFEDC0000u);
  // Changing one letter of the signature is enough for the base to read as 0.
  table[0] = 'r';
  EXPECT_EQ (GetFlashMapBase (), 0u);
}

TEST_F (FlashMap, NoTableAndEmptyTable)
{
  // PCD value 0: no table.
  UINT8 count = 0xEE;
  EXPECT_EQ (GetFlashMapEntryCount (&count), EFI_NOT_FOUND);
  EXPECT_EQ (GetFlashMapBase (), 0u);
  EXPECT_EQ (byId (kTypeT, kIdA, 1).status, EFI_NOT_FOUND);

  // Table length equal to the entries offset: a sound table without entries.
  sim::FlashMapLayout layout;
  publish (layout);
  // An empty table succeeds with count 0, which sets it apart from a missing table, where the
  // query itself fails.
  EXPECT_EQ (GetFlashMapEntryCount (&count), EFI_SUCCESS);
  EXPECT_EQ (count, 0);
  EXPECT_EQ (entry (kTypeT, 1).status, EFI_NOT_FOUND);
  EXPECT_EQ (byType (kTypeT, 1).status, EFI_NOT_FOUND);
  EXPECT_EQ (byId (kTypeT, kIdA, 1).status, EFI_NOT_FOUND);
}

// The constructor's two settings and ExitBootServices.
class FlashMapLifecycle : public ConfigFixture, public ::testing::WithParamInterface<Setting> {};

TEST_P (FlashMapLifecycle, OutsideSmmQueriesStopAtExitBootServices)
{
  const Setting setting = GetParam ();
  Start (setting);
  sim::installPcd (platform ());
  ASSERT_EQ (PcdAccessConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  sim::FlashMapLayout layout;
  layout.entries = { { kTypeT, kIdA, 0x10, 0x20, 0 } };
  sim::publishFlashMap (platform (), layout);

  EXPECT_EQ (FlashMapLibConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  const bool inSmm = setting == Setting::InSmm;
  // Inside SMM no event is made, because queries there go on working after ExitBootServices.
  EXPECT_EQ (mFlashMapExitBootServicesEvent == nullptr, inSmm);
  if (!inSmm) {
    const sim::EventRecord *event = platform ().events ().find (mFlashMapExitBootServicesEvent);
    ASSERT_NE (event, nullptr);
    EXPECT_EQ (event->tpl, (EFI_TPL)TPL_NOTIFY);
    EXPECT_EQ (event->notify, &FlashMapExitBootServicesNotify);
    EXPECT_TRUE (sim::sameGuid (*event->group, gEfiEventExitBootServicesGuid));
  }
  EXPECT_EQ (byId (kTypeT, kIdA, 1).status, EFI_SUCCESS);

  // The number of notifications that ran: one for the library's event outside SMM, none inside.
  EXPECT_EQ (sim::signalExitBootServices (platform ()), inSmm ? 0u : 1u);
  // Reads are summed over both PCD protocols, so the check below holds whichever one serves this
  // setting.
  const size_t pcdReads = platform ().log ().countCalls ("Pcd->Get64") + platform ().log ().countCalls ("SmmPcd->Get64");
  UINT8 count = 0;
  // Outside SMM the region queries pass EFI_UNSUPPORTED on and do not turn it into EFI_NOT_FOUND,
  // as they do for a malformed table.
  const EFI_STATUS refused = inSmm ? EFI_SUCCESS : EFI_UNSUPPORTED;
  EXPECT_EQ (GetFlashMapEntryCount (&count), refused);
  EXPECT_EQ (entry (kTypeT, 1).status, refused);
  EXPECT_EQ (byType (kTypeT, 1).status, refused);
  EXPECT_EQ (byId (kTypeT, kIdA, 1).status, refused);
  EXPECT_EQ (GetFlashRegionAddressById (&kTypeT, &kIdA, 1), inSmm ? 0x10u : 0u);
  if (!inSmm) {
    // An unchanged count shows that the refusal comes before the table's address is even looked
    // up.
    EXPECT_EQ (platform ().log ().countCalls ("Pcd->Get64") + platform ().log ().countCalls ("SmmPcd->Get64"), pcdReads);
  }

  // The notification closed its event; the destructor must not close it again.
  EXPECT_EQ (FlashMapLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), inSmm ? 0u : 1u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

INSTANTIATE_TEST_SUITE_P (, FlashMapLifecycle,
                          ::testing::Values (Setting::InSmm, Setting::NoSmmBase2, Setting::InSmmFalse),
                          [] (const ::testing::TestParamInfo<Setting> &info) { return settingName (info.param); });

// Starts no platform of its own, so each test picks the setting and arranges failures before the
// constructor runs.
class FlashMapConstructor : public ConfigFixture {};

TEST_F (FlashMapConstructor, DestructorBeforeExitBootServicesClosesTheEvent)
{
  Start (Setting::InSmmFalse);
  ASSERT_EQ (FlashMapLibConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  // The handle is kept from before the destructor, so the event's record can be found whatever
  // becomes of the global.
  EFI_EVENT event = mFlashMapExitBootServicesEvent;
  EXPECT_EQ (FlashMapLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_TRUE (platform ().events ().find (event)->closed);
}

// An event that was not created is not closed, whatever the failed creation wrote.
TEST_F (FlashMapConstructor, FailedEventCreationLeavesNothingToClose)
{
  Start (Setting::InSmmFalse);
  // The replacement fails and also writes to the event output. The constructor must succeed all
  // the same and leave the global null, since the destructor goes by it.
  platform ().tables ().bootServices ()->CreateEventEx = simtest::CreateEventExFailingWithJunk;
  EXPECT_EQ (FlashMapLibConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (mFlashMapExitBootServicesEvent, nullptr);
  EXPECT_EQ (FlashMapLibDestructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), 0u);
}

TEST_F (FlashMapConstructor, SmmConstructorReturnsGetSmstLocationStatus)
{
  Start (Setting::InSmm);
  // Makes the first GetSmstLocation call fail. The constructor passes that status on and does not
  // fall back to the event used outside SMM.
  platform ().log ().failNth ("SmmBase2->GetSmstLocation", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (FlashMapLibConstructor (nullptr, platform ().tables ().systemTable ()), EFI_DEVICE_ERROR);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CreateEventEx"), 0u);
}

}  // namespace
}  // namespace config_test
