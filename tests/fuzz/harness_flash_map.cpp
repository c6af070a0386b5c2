// The flash device map comes from flash, outside SMRAM: every query over any table must stay inside
// the length the table declares, never loop, and answer only with entries that are really there.
#include "fuzz_env.h"

#include "config/FlashDeviceMap.h"
#include "services/PcdAccess.h"

namespace {

struct Table {
  const uint8_t *bytes;
  uint32_t length, entriesOffset, entrySize;
};

// Hands `visit` a copy of each entry whose bytes all lie inside the table (a copy: the table's layout
// fields may place an entry at any byte), until it answers true; true then.
template <typename Visit>
bool
forEachEntry (const Table &t, Visit visit)
{
  for (uint64_t at = t.entriesOffset; at + sizeof (FLASH_MAP_ENTRY) <= t.length; at += t.entrySize) {
    FLASH_MAP_ENTRY e;
    std::memcpy (&e, t.bytes + at, sizeof e);
    if (visit (e)) {
      return true;
    }
    if (t.entrySize == 0) {
      break;
    }
  }
  return false;
}

// True when the fields match an in-use entry of the type inside the table.
bool
isInUseEntry (const Table &t, const EFI_GUID &type, const EFI_GUID &id, uint64_t offset, uint64_t size)
{
  return forEachEntry (t, [&] (const FLASH_MAP_ENTRY &e) {
    uint64_t o, s;
    std::memcpy (&o, e.Offset, 8);
    std::memcpy (&s, e.Size, 8);
    return (e.Attributes & FLASH_MAP_ENTRY_NOT_IN_USE) == 0 && fuzz::sameGuid (e.RegionType, type) && fuzz::sameGuid (e.Identifier, id) &&
           o == offset && s == size;
  });
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  fuzz::Input in (data, size);
  uint8_t instance = in.u8 ();
  EFI_GUID queryType, queryId;
  auto q = in.bytes (32);
  q.resize (32);
  std::memcpy (&queryType, q.data (), 16);
  std::memcpy (&queryId, q.data () + 16, 16);
  std::vector<uint8_t> bytes = in.rest ();

  // The table is trusted to be as long as it says, and memory behind the PCD's address holds at
  // least a header: the harness makes it so (zeros after the input).
  if (bytes.size () < sizeof (FLASH_MAP_HEADER)) {
    bytes.resize (sizeof (FLASH_MAP_HEADER), 0);
  }
  uint32_t declared = format::get32 (&bytes[4]);
  if (declared > (64u << 10)) {
    return 0;
  }
  if (bytes.size () < declared) {
    bytes.resize (declared, 0);
  }
  fuzz::Exact table (bytes);
  fuzz::env ().get64 = [&] (const EFI_GUID *guid, uint64_t token) -> uint64_t {
    FUZZ_CHECK (fuzz::sameGuid (*guid, gFlashMapTokenSpaceGuid) && token == PCD_FLASH_MAP_ADDRESS_TOKEN, "an unexpected PCD was read");
    return (uintptr_t)table.data ();
  };

  bool signature = bytes.size () >= 4 && std::memcmp (bytes.data (), "RKVT", 4) == 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof (FLASH_MAP_HEADER); i++) {
    sum = (uint8_t)(sum + bytes[i]);
  }
  Table t{ table.data (), declared, format::get32 (&bytes[8]), format::get32 (&bytes[12]) };

  UINT8 count = 0xEE;
  EFI_STATUS countStatus = GetFlashMapEntryCount (&count);
  if (!signature) {
    FUZZ_CHECK (countStatus == EFI_NOT_FOUND, "a table without its signature gave 0x%llx", countStatus);
  } else if (sum != 0) {
    FUZZ_CHECK (countStatus == EFI_SECURITY_VIOLATION, "a bad header checksum gave 0x%llx", countStatus);
  }
  if (countStatus == EFI_SUCCESS) {
    // An accepted table steps by whole entries. Its entries are those up to the first whose bytes do
    // not all lie within its length: a last one cut short, or entries that start past the end, count
    // as none.
    FUZZ_CHECK (t.entrySize >= sizeof (FLASH_MAP_ENTRY), "a table with entry size %u was accepted", t.entrySize);
    unsigned inUse = 0;
    forEachEntry (t, [&] (const FLASH_MAP_ENTRY &e) {
      inUse += (e.Attributes & FLASH_MAP_ENTRY_NOT_IN_USE) == 0;
      return false;
    });
    FUZZ_CHECK (count == (UINT8)inUse, "count %u for %u entries in use", count, inUse);
  } else {
    FUZZ_CHECK (count == 0xEE, "a failed count wrote its output");
  }

  // Queries for the type asked and for the type of the table's first entry.
  EFI_GUID types[2] = { queryType, queryType };
  if (countStatus == EFI_SUCCESS && t.entriesOffset + sizeof (FLASH_MAP_ENTRY) <= t.length) {
    std::memcpy (&types[1], t.bytes + t.entriesOffset, sizeof (EFI_GUID));
  }
  for (const EFI_GUID &type : types) {
    EFI_GUID id{};
    UINT64 offset = 0, regionSize = 0;
    UINT32 attributes = 0;
    EFI_STATUS s = GetFlashMapEntry (&type, instance, &id, &offset, &regionSize, &attributes);
    if (instance == 0) {
      FUZZ_CHECK (s == EFI_INVALID_PARAMETER, "instance 0 gave 0x%llx", s);
    }
    if (s == EFI_SUCCESS) {
      FUZZ_CHECK (countStatus == EFI_SUCCESS, "an entry came out of a table the count refused");
      FUZZ_CHECK ((attributes & FLASH_MAP_ENTRY_NOT_IN_USE) == 0, "an entry not in use was returned");
      FUZZ_CHECK (isInUseEntry (t, type, id, offset, regionSize), "the entry returned is not one of the table's");
    }

    UINT64 address = 1, size2 = 1;
    EFI_STATUS r = GetFlashRegionByType (&type, instance, &address, &size2);
    FUZZ_CHECK (r == EFI_SUCCESS || r == EFI_NOT_FOUND, "GetFlashRegionByType gave 0x%llx", r);
    FUZZ_CHECK ((r == EFI_SUCCESS) == (s == EFI_SUCCESS), "GetFlashRegionByType and GetFlashMapEntry disagree");
    uint64_t base;
    std::memcpy (&base, &bytes[20], 8);
    if (r == EFI_SUCCESS) {
      FUZZ_CHECK (address == base + offset && size2 == regionSize, "region address or size is not base plus offset");
    }
    FUZZ_CHECK (GetFlashRegionAddressByType (&type, instance) == (r == EFI_SUCCESS ? address : 0), "address wrapper disagrees");

    UINT64 byIdAddress = 1, byIdSize = 1;
    EFI_STATUS b = GetFlashRegionById (&type, &queryId, instance, &byIdAddress, &byIdSize);
    FUZZ_CHECK (b == EFI_SUCCESS || b == EFI_NOT_FOUND, "GetFlashRegionById gave 0x%llx", b);
    if (instance == 0) {
      FUZZ_CHECK (b == EFI_NOT_FOUND, "GetFlashRegionById with instance 0 gave 0x%llx", b);
    }
    if (b == EFI_SUCCESS) {
      FUZZ_CHECK (isInUseEntry (t, type, queryId, byIdAddress - base, byIdSize), "GetFlashRegionById answered with no such entry");
    }
    FUZZ_CHECK (GetFlashRegionAddressById (&type, &queryId, instance) == (b == EFI_SUCCESS ? byIdAddress : 0), "address-by-id wrapper disagrees");
    FUZZ_CHECK (GetFlashRegionSizeById (&type, &queryId, instance) == (b == EFI_SUCCESS ? byIdSize : 0), "size-by-id wrapper disagrees");
  }
  GetFlashMapBase ();
  fuzz::checkClean ();
  return 0;
}
