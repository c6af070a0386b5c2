// The HOB list is left by the pre-boot phase outside SMRAM. Walks over any list must stay on the
// chain of HOBs, never read a GUID HOB's name or data past its length, and take the debug level
// only from a well-formed level HOB.
#include "fuzz_env.h"

#include "diagnostics/DebugLevel.h"
#include "services/HobLib.h"
#include "services/ServiceTables.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  fuzz::Input in (data, size);
  uint8_t flags = in.u8 ();
  uint16_t queryType = in.u16 ();
  EFI_GUID queryName;
  auto q = in.bytes (16);
  q.resize (16);
  std::memcpy (&queryName, q.data (), 16);
  if (flags & 1) {
    queryName = gDebugMessageConfigGuid;
  }
  std::vector<uint8_t> bytes = in.rest ();

  // The list carries no length of its own: the harness keeps the chain inside the buffer (a HOB
  // that would reach past it is cut to end there) and ends it with an end HOB. Lengths below a
  // header, and contents, stay as the input has them.
  std::vector<size_t> chain;
  size_t at = 0;
  while (true) {
    if (at + 8 > bytes.size ()) {
      bytes.resize (at);
      bytes.insert (bytes.end (), { 0xFF, 0xFF, 8, 0, 0, 0, 0, 0 });
      chain.push_back (at);
      break;
    }
    chain.push_back (at);
    uint16_t type = format::get16 (&bytes[at]);
    uint16_t length = format::get16 (&bytes[at + 2]);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) {
      break;
    }
    if (at + length > bytes.size ()) {
      length = (uint16_t)(bytes.size () - at);
      bytes[at + 2] = (uint8_t)length;
      bytes[at + 3] = (uint8_t)(length >> 8);
      if (length < 8) {
        break;
      }
    }
    at += length;
  }
  fuzz::Exact list (bytes);
  bool published = (flags & 2) == 0;
  if (published) {
    fuzz::setConfigurationTable (gEfiHobListGuid, list.data ());
  }
  auto onChain = [&] (const void *hob) {
    for (size_t c : chain) {
      if (hob == list.data () + c) {
        return true;
      }
    }
    return false;
  };

  // The HOB path of the debug level: no SMM table.
  gSmst = nullptr;
  mDebugLevelReady = FALSE;
  mDebugLevel = 0;

  void *first = LocateHobList ();
  FUZZ_CHECK (first == (published ? list.data () : nullptr), "LocateHobList gave %p", first);
  if (first != nullptr) {
    void *hob = FindNextHobOfType (queryType, first);
    if (hob != nullptr) {
      FUZZ_CHECK (onChain (hob), "FindNextHobOfType returned %p, off the chain", hob);
      FUZZ_CHECK (format::get16 ((const uint8_t *)hob) == queryType && queryType != EFI_HOB_TYPE_END_OF_HOB_LIST, "a HOB of another type was returned");
    }
  }
  for (const EFI_GUID *name : { (const EFI_GUID *)&queryName, &gDebugMessageConfigGuid }) {
    void *guidHob = FindFirstGuidHob (name);
    if (guidHob != nullptr) {
      FUZZ_CHECK (onChain (guidHob), "FindFirstGuidHob returned %p, off the chain", guidHob);
      const auto *h = (const EFI_HOB_GUID_TYPE *)guidHob;
      FUZZ_CHECK (h->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->Header.HobLength >= sizeof (EFI_HOB_GUID_TYPE) &&
                      fuzz::sameGuid (h->Name, *name),
                  "FindFirstGuidHob returned a HOB that is not a whole GUID HOB of that name");
    }
  }

  // The level HOB: the first GUID HOB of that name decides; only a length of 32 sets the level.
  const EFI_HOB_GUID_TYPE *levelHob = published ? (const EFI_HOB_GUID_TYPE *)FindFirstGuidHob (&gDebugMessageConfigGuid) : nullptr;
  UINT32 level = GetDebugMessageLevel ();
  if (levelHob != nullptr && levelHob->Header.HobLength == 32) {
    UINT32 word;
    std::memcpy (&word, levelHob + 1, 4);
    FUZZ_CHECK (level == word && mDebugLevelReady, "the level HOB's word 0x%x did not become the level (0x%x)", word, level);
  } else {
    FUZZ_CHECK (level == 0 && !mDebugLevelReady, "a level 0x%x came from no valid level HOB", level);
  }
  fuzz::checkClean ();
  return 0;
}
