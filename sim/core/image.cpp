// Image loading: the PE32+ file into SMRAM, its loaded image protocol, the guarded entry call, and
// (with the image's map) trampolines over the constructor and destructor tables that record each
// entry's calls and status exactly.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "sim/core/image.h"

#include "format/host/strings.h"
#include "format/pe.h"
#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/pe_loader.h"
#include "sim/core/platform.h"
#include "sim/core/protocols.h"
#include "sim/core/text.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"
#include "sim/core/names.h"
#include "sim/core/image_map.h"

namespace sim {

namespace {

// One trampoline per table slot: the table entry calls it in place of the library's function.
constexpr size_t kMaxTableSlots = 64;

template <size_t I>
EFI_STATUS EFIAPI
tableTrampoline (EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
  return Platform::current ().image ().runTableEntry (I, image, system);
}

template <size_t... I>
constexpr std::array<void *, sizeof...(I)>
makeTrampolines (std::index_sequence<I...>)
{
  return { (void *)&tableTrampoline<I>... };
}

const std::array<void *, kMaxTableSlots> kTrampolines = makeTrampolines (std::make_index_sequence<kMaxTableSlots> ());

// The tables as the image's start-up code knows them: an array of function pointers and its count.
struct TableNames {
  const char *table;
  const char *count;
  bool destructor;
};
constexpr TableNames kTables[] = {
  { "gLibraryConstructors", "gLibraryConstructorCount", false },
  { "gLibraryDestructors", "gLibraryDestructorCount", true },
};

}  // namespace

void
Image::placeTableTrampolines (uint8_t *base, const PeInfo &info)
{
  auto inImage = [&] (uint64_t rva, uint64_t size) { return rva < info.sizeOfImage && size <= info.sizeOfImage - rva; };
  for (const TableNames &t : kTables) {
    const ImageSymbol *table = map_->find (t.table);
    const ImageSymbol *count = map_->find (t.count);
    if (table == nullptr || count == nullptr || !inImage (count->rva, 8)) {
      continue;
    }
    uint64_t n = 0;
    std::memcpy (&n, base + count->rva, sizeof n);
    if (n > kMaxTableSlots - tableSlots_.size () || !inImage (table->rva, n * 8)) {
      mapNote_ = std::string (t.table) + ": more entries than the simulator can follow";
      continue;
    }
    for (uint64_t i = 0; i < n; i++) {
      uint64_t function = 0;
      std::memcpy (&function, base + table->rva + i * 8, sizeof function);
      const ImageSymbol *named = map_->functionAt (function - (uint64_t)(uintptr_t)base);
      tableSlots_.push_back ({ t.destructor, (size_t)i, function, named != nullptr ? named->name : formatText ("0x%llx", (unsigned long long)function) });
      void *trampoline = kTrampolines[tableSlots_.size () - 1];
      std::memcpy (base + table->rva + i * 8, &trampoline, sizeof trampoline);
    }
  }
}

EFI_STATUS
Image::runTableEntry (size_t slot, EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
  const TableSlot &s = tableSlots_[slot];
  size_t record = tableCalls_.size ();
  tableCalls_.push_back ({ s.destructor, s.index, s.name, platform_.log ().callCount (), platform_.log ().callCount (), false, 0 });
  // Already inside the guarded entry run: a crash in the function leaves through the entry's guard,
  // and this record stays as it is (never returned).
  const uint64_t args[] = { (uint64_t)(uintptr_t)image, (uint64_t)(uintptr_t)system };
  EFI_STATUS status = platform_.guard ().engine ().call (s.function, args);
  TableEntryCall &c = tableCalls_[record];
  c.lastSeq = platform_.log ().callCount ();
  c.returned = true;
  c.status = status;
  return status;
}

size_t
Image::constructorCount () const
{
  return (size_t)std::count_if (tableSlots_.begin (), tableSlots_.end (), [] (const TableSlot &s) { return !s.destructor; });
}

std::string
Image::callerOf (uint64_t returnAddress) const
{
  if (!map_ || !contains (returnAddress) || returnAddress == base_) {
    return {};
  }
  // The return address follows the call: the calling function is the one that holds the byte before.
  uint64_t rva = returnAddress - base_;
  const ImageSymbol *f = map_->functionAt (rva - 1);
  return f == nullptr ? std::string () : f->name + formatText ("+0x%llx", (unsigned long long)(rva - f->rva));
}

BootResult
Image::boot (std::span<const uint8_t> peBytes, EFI_HANDLE deviceHandle)
{
  BootResult result;
  if (booted_) {
    result.loadError = "an image was already booted on this platform";
    return result;
  }
  uint8_t *area = platform_.memory ().imageArea ();
  PeResult<PeInfo> parsed = parsePe (peBytes);
  if (map_ && parsed && (map_->entryRva () != parsed->entryRva || map_->preferredBase () != parsed->preferredBase)) {
    mapNote_ = "the map does not describe this image (another entry point or base)";
    map_.reset ();
  }
  // The SMM objects and the SMM stack take the top of the image area.
  PeResult<LoadedPe> loaded = loadPe (peBytes, area, (uint64_t)(platform_.memory ().smmObjects ().data () - area), [this] (uint8_t *base, const PeInfo &info) {
    if (map_) {
      placeTableTrampolines (base, info);
    }
  });
  if (!loaded) {
    result.loadError = loaded.error;
    return result;
  }
  booted_ = true;
  base_ = (uint64_t)(uintptr_t)loaded->base;
  size_ = loaded->size;
  loadedImage_.Revision = 0x1000;
  loadedImage_.ParentHandle = nullptr;
  loadedImage_.SystemTable = platform_.tables ().systemTable ();
  loadedImage_.DeviceHandle = deviceHandle;
  loadedImage_.ImageBase = loaded->base;
  loadedImage_.ImageSize = loaded->size;
  loadedImage_.ImageCodeType = platform_.options ().imageCodeType;
  loadedImage_.ImageDataType = platform_.options ().imageDataType;
  loadedImage_.Unload = nullptr;
  handle_ = platform_.protocols ().boot ().install (gEfiLoadedImageProtocolGuid, &loadedImage_);

  result.loaded = true;
  format::PeSignature signature;
  result.signedImage = format::peSignature ({ peBytes.data (), peBytes.size () }, &signature) && signature.isSigned ();
  result.imageHandle = handle_;
  result.imageBase = base_;
  result.imageSize = size_;
  result.entryPoint = loaded->entry;
  platform_.log ().note (formatText ("entry 0x%llx", (unsigned long long)loaded->entry));
  result.run = platform_.guard ().call ((const void *)(uintptr_t)loaded->entry, handle_, platform_.tables ().systemTable ());
  result.status = result.run.value;
  platform_.log ().note ("entry returned " + (result.run.returned () ? statusName (result.status) : result.run.message));
  return result;
}

BootResult
Image::bootFile (const std::string &path, EFI_HANDLE deviceHandle)
{
  std::vector<uint8_t> bytes;
  if (std::string why = format::readFile (path, format::kPeImage, bytes); !why.empty ()) {
    BootResult result;
    result.loadError = "cannot read " + path + ": " + why;
    return result;
  }
  return bootFile (path, bytes, deviceHandle);
}

BootResult
Image::bootFile (const std::string &path, std::span<const uint8_t> bytes, EFI_HANDLE deviceHandle)
{
  if (bytes.empty ()) {
    BootResult result;
    result.loadError = "cannot read " + path + ": an empty file";
    return result;
  }
  if (std::string mapPath = mapPathFor (path); !map_ && !mapPath.empty ()) {
    std::string error;
    if (std::optional<ImageMap> map = ImageMap::read (mapPath, &error)) {
      map_ = std::move (map);
    } else {
      mapNote_ = error;
    }
  }
  BootResult result = boot (bytes, deviceHandle);
  if (!result.loaded) {
    result.loadError = path + ": " + result.loadError;
  }
  return result;
}

std::string
defaultImagePath ()
{
  return std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.efi";
}

std::vector<uint8_t>
readFile (const std::string &path)
{
  std::vector<uint8_t> bytes;
  format::readFile (path, format::kVolumeFile, bytes);
  return bytes;
}

}  // namespace sim
