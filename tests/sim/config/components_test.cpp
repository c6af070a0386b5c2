// The simulator's configuration components against the contracts the firmware relies on: GetVariable's
// answers, the byte layout of the flash device map, and SMM protocol instances inside SMRAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/config/flash_map.h"
#include "sim/config/variable_store.h"
#include "Guids.h"
#include "sim/core/memory.h"
#include "sim/core/pool.h"
#include "sim/core/protocols.h"
#include "sim/scenario/compose.h"
#include "sim/core/names.h"

namespace {

// Calls the simulator's components directly, without booting the driver, and compares their
// answers with what firmware code would see. The variable store is asked with good and bad
// arguments, the flash map is built from a small layout and read back at fixed offsets, and the
// SMM protocols are checked by address after a scenario is composed. The tests share just the two
// GUIDs below; each one builds its own store, map or platform.
constexpr EFI_GUID kVendor = { 0xA1B2C3D4, 0x1122, 0x3344, { 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC } };
// Differs from kVendor in the last digit of the first field alone, so a lookup that did not
// compare the whole GUID would take one for the other.
constexpr EFI_GUID kOther = { 0xA1B2C3D5, 0x1122, 0x3344, { 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC } };

TEST (ConfigSimVariableStore, GetVariableAnswers)
{
  sim::VariableStore store;
  store.set (u"Thing", kVendor, { 1, 2, 3, 4, 5 }, 0x3);
  uint8_t buffer[8];

  // sizeAfter is what the caller's size holds after the call: the needed 5 when the buffer is too
  // small or the read succeeds, otherwise the value passed in. In the null size row get() receives
  // no pointer, so the local size stays 0. Thin is a prefix of Thing, so names have to match in
  // full.
  struct Case {
    const char *name;
    const CHAR16 *variable;
    const EFI_GUID *guid;
    bool nullSize;
    UINTN size;
    bool nullData;
    EFI_STATUS status;
    UINTN sizeAfter;
  } cases[] = {
    { "null name", nullptr, &kVendor, false, 8, false, EFI_INVALID_PARAMETER, 8 },
    { "null guid", u"Thing", nullptr, false, 8, false, EFI_INVALID_PARAMETER, 8 },
    { "null size", u"Thing", &kVendor, true, 0, false, EFI_INVALID_PARAMETER, 0 },
    { "null buffer with a size", u"Thing", &kVendor, false, 8, true, EFI_INVALID_PARAMETER, 8 },
    { "unknown name", u"Thin", &kVendor, false, 8, false, EFI_NOT_FOUND, 8 },
    { "unknown vendor", u"Thing", &kOther, false, 8, false, EFI_NOT_FOUND, 8 },
    { "size query", u"Thing", &kVendor, false, 0, true, EFI_BUFFER_TOO_SMALL, 5 },
    { "one byte short", u"Thing", &kVendor, false, 4, false, EFI_BUFFER_TOO_SMALL, 5 },
    { "exact", u"Thing", &kVendor, false, 5, false, EFI_SUCCESS, 5 },
    { "larger buffer", u"Thing", &kVendor, false, 8, false, EFI_SUCCESS, 5 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    // A fill value that is not in the data shows which bytes get() wrote.
    std::memset (buffer, 0xEE, sizeof (buffer));
    UINTN size = c.size;
    UINT32 attributes = 0;
    EXPECT_EQ (store.get (c.variable, c.guid, &attributes, c.nullSize ? nullptr : &size, c.nullData ? nullptr : buffer),
               c.status);
    EXPECT_EQ (size, c.sizeAfter);
    if (c.status == EFI_SUCCESS) {
      // Compares one byte more than the variable has: the sixth must still be 0xEE, so a larger
      // buffer is not written past the five bytes of data.
      EXPECT_EQ (std::memcmp (buffer, "\x01\x02\x03\x04\x05\xEE", 6), 0);
      EXPECT_EQ (attributes, 0x3u);
    } else {
      // A failed call must leave buffer and attributes alone, also when it answers
      // EFI_BUFFER_TOO_SMALL and updates the size.
      EXPECT_EQ (buffer[0], 0xEE);
      EXPECT_EQ (attributes, 0u);
    }
  }
}

TEST (ConfigSimVariableStore, GrowsOnceAfterATooSmallAnswer)
{
  sim::VariableStore store;
  store.set (u"Thing", kVendor, std::vector<uint8_t> (10, 1));
  // Arranges for the variable to grow by 6 bytes of 0x77 after the first too-small answer, as if
  // it were rewritten between a caller's size query and its read. The query says 10, the read with
  // 10 is refused and says 16, and the read with 16 succeeds. A caller that asks for the size just
  // once would fail here.
  store.growAfterSizeQuery (u"Thing", kVendor, 6, 0x77);
  uint8_t buffer[32];
  UINTN size = 0;
  EXPECT_EQ (store.get (u"Thing", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (size, 10u);
  EXPECT_EQ (store.get (u"Thing", &kVendor, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (size, 16u);
  EXPECT_EQ (store.get (u"Thing", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ (buffer[15], 0x77);
}

TEST (ConfigSimFlashMap, PackedLayoutAndChecksum)
{
  sim::FlashMapLayout layout;
  layout.baseAddress = 0x1122334455667788ULL;
  layout.entrySize = 60;
  // An entry's fields take 16 + 16 + 8 + 8 + 4 = 52 bytes, so an entry size of 60 leaves 8 bytes
  // of padding and shows that entries are spaced by entrySize.
  layout.entries = { { kVendor, kOther, 0x0102030405060708ULL, 0x1112131415161718ULL, 0xA5A5A5A5 }, {} };
  const std::vector<uint8_t> t = sim::buildFlashMap (layout);

  ASSERT_EQ (t.size (), 28u + 2 * 60u);
  EXPECT_EQ (std::memcmp (t.data (), "RKVT", 4), 0);
  // Copies the bytes out because the layout is packed: the 64-bit base address at offset 20, for
  // one, is not aligned.
  const auto u32 = [&] (size_t at) { uint32_t v; std::memcpy(&v, &t[at], 4); return v; };
  const auto u64 = [&] (size_t at) { uint64_t v; std::memcpy(&v, &t[at], 8); return v; };
  EXPECT_EQ (u32 (4), 28u + 2 * 60u);
  EXPECT_EQ (u32 (8), 28u);
  EXPECT_EQ (u32 (12), 60u);
  EXPECT_EQ (u64 (20), 0x1122334455667788ULL);
  unsigned sum = 0;
  // The sum runs over the 28 header bytes, not the entries. Bytes 16 to 19 are not compared on
  // their own and are checked through this sum alone.
  for (int i = 0; i < 28; ++i) sum += t[i];
  EXPECT_EQ (sum % 256, 0u);
  // The first entry: GUIDs in their stored byte order, then offset, size and attributes.
  EXPECT_EQ (std::memcmp (&t[28], &kVendor, 16), 0);
  EXPECT_EQ (std::memcmp (&t[44], &kOther, 16), 0);
  EXPECT_EQ (u64 (28 + 32), 0x0102030405060708ULL);
  EXPECT_EQ (u64 (28 + 40), 0x1112131415161718ULL);
  EXPECT_EQ (u32 (28 + 48), 0xA5A5A5A5u);
  EXPECT_EQ (u32 (28 + 52), 0u);  // padding up to the entry size
}

// The driver reads every SMM protocol's members from inside SMRAM, as on a platform: after the default
// scenario is composed, each instance in the SMM database (the components' and the core's) lies there,
// outside the SMM pool, and the SMM pool holds nothing new for them.
TEST (ConfigSimSmmProtocols, EveryInstanceInsideSmram)
{
  const sim::scenario::Scenario scenario = sim::scenario::load (std::string (TARVELO_SOURCE_DIR) + "/scenarios/default.toml");
  sim::Platform platform (sim::scenario::platformOptions (scenario));
  // Taken after the platform is built and before compose(), so that what the platform allocates
  // for itself is not counted as new.
  const size_t poolBefore = platform.memory ().liveAllocations (sim::PoolId::Smram).size ();
  sim::scenario::compose (platform, scenario);
  const std::vector<sim::ProtocolDatabase::Entry> &entries = platform.protocols ().smm ().entries ();
  for (const EFI_GUID &guid : { gEfiSmmVariableProtocolGuid, gEfiPcdProtocolGuid, gEfiSmmStatusCodeProtocolGuid,
                                gEfiSmmCpuProtocolGuid, gEfiSmmSwDispatch2ProtocolGuid }) {
    EXPECT_NE (platform.protocols ().smm ().find (guid), nullptr) << sim::guidName (guid);
  }
  // Gives 0 for a GUID it does not list, which fails the loop below: whoever adds an SMM protocol
  // to the default scenario has to add its size here.
  auto instanceSize = [] (const EFI_GUID &guid) -> size_t {
    if (sim::sameGuid (guid, gEfiSmmVariableProtocolGuid)) return sizeof (EFI_SMM_VARIABLE_PROTOCOL);
    if (sim::sameGuid (guid, gEfiPcdProtocolGuid)) return sizeof (EFI_PCD_PROTOCOL);
    if (sim::sameGuid (guid, gEfiSmmStatusCodeProtocolGuid)) return sizeof (EFI_SMM_STATUS_CODE_PROTOCOL);
    if (sim::sameGuid (guid, gEfiSmmCpuProtocolGuid)) return sizeof (EFI_SMM_CPU_PROTOCOL);
    if (sim::sameGuid (guid, gEfiSmmSwDispatch2ProtocolGuid)) return sizeof (EFI_SMM_SW_DISPATCH2_PROTOCOL);
    return 0;
  };
  for (const sim::ProtocolDatabase::Entry &e : entries) {
    const size_t size = instanceSize (e.guid);
    EXPECT_NE (size, 0u) << "an SMM protocol this test does not know: " << sim::guidName (e.guid);
    // The whole structure has to lie in SMRAM, not just its first byte. For an unknown protocol
    // the range is one byte instead of none, so the address is still checked.
    EXPECT_TRUE (platform.memory ().inSmram (e.interface, std::max<size_t> (size, 1))) << sim::guidName (e.guid);
    EXPECT_FALSE (platform.memory ().smramPool ().contains (e.interface, 1)) << sim::guidName (e.guid);
  }
  EXPECT_EQ (platform.memory ().liveAllocations (sim::PoolId::Smram).size (), poolBefore);
}

}  // namespace
