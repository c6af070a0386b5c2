// Configuration-table lookup and HOB list walks, on well-formed and malformed lists.
#include <cstring>
#include <vector>

#include "Guids.h"
#include "services/HobLib.h"
#include "support/firmware_fixture.h"
#include "sim/diagnostics/hob_list.h"
#include "sim/diagnostics/hob_publish.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"

namespace {

using simtest::DiagnosticsTest;

constexpr EFI_GUID kTableA = { 0xA0A0A0A0, 0x1, 0x2, { 3, 4, 5, 6, 7, 8, 9, 10 } };
constexpr EFI_GUID kTableB = { 0xB0B0B0B0, 0x1, 0x2, { 3, 4, 5, 6, 7, 8, 9, 10 } };

class HobTest : public DiagnosticsTest {
 protected:
  const UINT8 *Publish (const sim::HobListBuilder &list)
  {
    builder = list;
    return static_cast<const UINT8 *> (sim::publishHobList (platform (), builder));
  }
  sim::HobListBuilder builder;
};

TEST_F (HobTest, ConfigurationTableLookup)
{
  int first = 1, second = 2, other = 3;
  void *table = &other;
  // The platform's table holds only its own entries: none of these GUIDs.
  EXPECT_EQ (FindConfigurationTable (&kTableA, &table), EFI_NOT_FOUND);
  EXPECT_EQ (table, nullptr);

  // Two entries with one GUID: the lower index wins.
  EFI_CONFIGURATION_TABLE entries[3] = { { kTableB, &other }, { kTableA, &first }, { kTableA, &second } };
  EFI_SYSTEM_TABLE st = *platform ().tables ().systemTable ();
  st.NumberOfTableEntries = 3;
  st.ConfigurationTable = entries;
  gST = &st;
  EXPECT_EQ (FindConfigurationTable (&kTableA, &table), EFI_SUCCESS);
  EXPECT_EQ (table, &first);

  st.NumberOfTableEntries = 0;
  table = &other;
  EXPECT_EQ (FindConfigurationTable (&kTableB, &table), EFI_NOT_FOUND);
  EXPECT_EQ (table, nullptr);
  EXPECT_TRUE (listener->records ().empty ());
}

TEST_F (HobTest, ConfigurationTableLookupWithoutSystemTableOrArguments)
{
  gST = nullptr;
  void *table = &table;
  EXPECT_EQ (FindConfigurationTable (&kTableA, &table), EFI_NOT_FOUND);
  EXPECT_EQ (table, nullptr);

  gST = platform ().tables ().systemTable ();
  EXPECT_EQ (FindConfigurationTable (&kTableA, nullptr), EFI_INVALID_PARAMETER);
  table = &table;
  EXPECT_EQ (FindConfigurationTable (nullptr, &table), EFI_NOT_FOUND);
  EXPECT_EQ (table, nullptr);
  std::vector<sim::AssertionReport> reports = listener->assertions ();
  ASSERT_EQ (reports.size (), 2u);
  EXPECT_EQ (reports[0].file, "MdePkg/Library/UefiLib/UefiLib");
  EXPECT_EQ (reports[0].expression, "Table != ((void *) 0)");
  EXPECT_EQ (reports[1].expression, "TableGuid != ((void *) 0)");
}

TEST_F (HobTest, FindNextHobOfType)
{
  std::vector<uint8_t> body (16, 0x11);
  const UINT8 *list = Publish (sim::HobListBuilder ()
                                   .generic (EFI_HOB_TYPE_HANDOFF, body)
                                   .generic (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, body)
                                   .guidWord (kTableA, 1)
                                   .generic (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)
                                   .end ());
  auto at = [&] (size_t index) { return const_cast<UINT8 *> (list + builder.offsetOf (index)); };
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, list), at (1));
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, at (1)), at (1));  // the start itself
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, at (2)), at (3));
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_FV, list), nullptr);
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_END_OF_HOB_LIST, list), nullptr);  // never the end HOB
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_HANDOFF, at (4)), nullptr);
}

TEST_F (HobTest, FindGuidHobsByName)
{
  const UINT8 *list = Publish (sim::HobListBuilder ()
                                   .guidWord (kTableB, 1)
                                   .generic (EFI_HOB_TYPE_MEMORY_ALLOCATION)
                                   .guidWord (kTableA, 2)
                                   .guidWord (kTableA, 3)
                                   .end ());
  auto at = [&] (size_t index) { return const_cast<UINT8 *> (list + builder.offsetOf (index)); };
  EXPECT_EQ (FindFirstGuidHob (&kTableA), at (2));
  EXPECT_EQ (FindNextGuidHob (&kTableA, at (3)), at (3));
  EXPECT_EQ (FindNextGuidHob (&kTableB, at (1)), nullptr);
  EXPECT_EQ (FindFirstGuidHob (&gDebugMessageConfigGuid), nullptr);
  EXPECT_EQ (mHobList, list);
}

TEST_F (HobTest, HobListFoundOnceAndKept)
{
  const UINT8 *list = Publish (sim::HobListBuilder ().end ());
  EXPECT_EQ (HobListConstructor (nullptr, gST), EFI_SUCCESS);
  EXPECT_EQ (mHobList, list);
  // Later calls use the kept pointer, not the configuration table.
  platform ().tables ().setConfigurationTable (gEfiHobListGuid, nullptr);
  EXPECT_EQ (LocateHobList (), list);
  EXPECT_TRUE (listener->records ().empty ());
}

TEST_F (HobTest, MissingHobListIsReportedAndNeverWalked)
{
  EXPECT_EQ (HobListConstructor (nullptr, gST), EFI_SUCCESS);
  EXPECT_EQ (mHobList, nullptr);
  EXPECT_EQ (FindFirstGuidHob (&kTableA), nullptr);
  std::vector<sim::AssertionReport> reports = listener->assertions ();
  ASSERT_EQ (reports.size (), 4u);  // two for the constructor, two for the lookup that searched again
  EXPECT_EQ (reports[0].expression, "!EFI_ERROR (Status)");
  EXPECT_EQ (reports[1].expression, "mHobList != ((void *) 0)");
  EXPECT_EQ (reports[2].expression, "!EFI_ERROR (Status)");
  // Found later, the list is taken then.
  const UINT8 *list = Publish (sim::HobListBuilder ().guidWord (kTableA, 9).end ());
  EXPECT_EQ (FindFirstGuidHob (&kTableA), list);
}

// A HOB whose length is below the 8-byte header, or not a multiple of 8 (the next header would sit
// off its alignment), ends the walk instead of stalling it or reading misaligned headers.
TEST_F (HobTest, MalformedHobLengthsEndTheWalk)
{
  for (uint16_t length : { 0, 1, 4, 7, 12, 33 }) {
    mHobList = nullptr;
    // Where a walk that trusted the length would land, a GUID HOB named kTableA waits.
    std::vector<uint8_t> filler (72, 0);
    if (length >= 8) {
      const uint16_t fake[2] = { EFI_HOB_TYPE_GUID_EXTENSION, 32 };
      std::memcpy (&filler[length - 8], fake, sizeof fake);
      std::memcpy (&filler[length], &kTableA, sizeof kTableA);
    }
    Publish (sim::HobListBuilder ()
                 .generic (EFI_HOB_TYPE_HANDOFF)
                 .malformed (EFI_HOB_TYPE_MEMORY_ALLOCATION, length, filler)
                 .guidWord (kTableA, 1)
                 .end ());
    sim::RunResult run = platform ().guard ().run ([] {
      return (uint64_t)(uintptr_t)FindFirstGuidHob (&kTableA);
    });
    ASSERT_TRUE (run.returned ()) << length << ": " << run.message;
    EXPECT_EQ (run.value, 0u) << length;
    EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_MEMORY_ALLOCATION, mHobList), nullptr) << length;
  }
}

TEST_F (HobTest, GuidHobTooShortForItsNameNeverMatches)
{
  // A 16-byte GUID HOB whose would-be name runs on into the next HOB's header: a name read past its
  // end would match kSpill.
  constexpr EFI_GUID kSpill = { 0xC0C0C0C0, 0x1, 0x2, { 0x05, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00 } };
  std::vector<uint8_t> half (8);
  std::memcpy (half.data (), &kSpill, 8);
  Publish (sim::HobListBuilder ().malformed (EFI_HOB_TYPE_GUID_EXTENSION, 16, half).generic (EFI_HOB_TYPE_FV).end ());
  EXPECT_EQ (FindFirstGuidHob (&kSpill), nullptr);
}

// A GUID HOB of exactly 24 bytes holds its whole name and no data: it is found.
TEST_F (HobTest, GuidHobOfExactlyItsHeaderIsFound)
{
  std::vector<uint8_t> name (sizeof (EFI_GUID));
  std::memcpy (name.data (), &kTableA, sizeof kTableA);
  const UINT8 *list = Publish (sim::HobListBuilder ().malformed (EFI_HOB_TYPE_GUID_EXTENSION, 24, name).guidWord (kTableA, 1).end ());
  EXPECT_EQ (FindFirstGuidHob (&kTableA), list);
}

TEST_F (HobTest, NullArgumentsFindNothing)
{
  EXPECT_EQ (FindNextHobOfType (EFI_HOB_TYPE_HANDOFF, nullptr), nullptr);
  EXPECT_EQ (FindNextGuidHob (&kTableA, nullptr), nullptr);
  const UINT8 *list = Publish (sim::HobListBuilder ().guidWord (kTableA, 1).end ());
  EXPECT_EQ (FindNextGuidHob (nullptr, list), nullptr);
  std::vector<sim::AssertionReport> reports = listener->assertions ();
  ASSERT_EQ (reports.size (), 2u);
  EXPECT_EQ (reports[0].expression, "HobStart != ((void *) 0)");
}

}  // namespace
