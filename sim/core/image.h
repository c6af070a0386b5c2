// sim::Image: the driver image booted on a platform. Loading the PE32+ file into SMRAM, its loaded
// image protocol, the guarded entry call, the image's linker map, and (with the map) the trampolines
// over the constructor and destructor tables that record each entry's calls and status exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/image_map.h"
#include "sim/core/pe_loader.h"
#include "sim/core/platform_options.h"
#include "sim/core/run_result.h"

namespace sim {

class Platform;

struct BootResult {
  bool loaded = false;
  std::string loadError;  // when not loaded: why the loader refused the image
  RunResult run;          // the guarded entry call
  EFI_STATUS status = 0;  // the entry's EFI_STATUS when run.returned()
  EFI_HANDLE imageHandle = nullptr;
  uint64_t imageBase = 0;
  uint64_t imageSize = 0;
  uint64_t entryPoint = 0;
  bool signedImage = false;  // the image carries a certificate table (Authenticode)
  bool ok () const { return loaded && run.returned (); }
};

// One call of an entry of the image's constructor or destructor table, recorded exactly by the
// trampoline the loader places over the entry (found through the image's map).
struct TableEntryCall {
  bool destructor = false;
  size_t index = 0;       // in its table
  std::string name;       // the function's name in the map
  uint64_t firstSeq = 0;  // the service calls it made: firstSeq < seq <= lastSeq
  uint64_t lastSeq = 0;
  bool returned = false;  // false: it crashed or hung (the run left through it)
  EFI_STATUS status = 0;
};

class Image {
 public:
  explicit Image (Platform &platform) : platform_ (platform) {}
  Image (const Image &) = delete;
  Image &operator= (const Image &) = delete;

  // Loads the PE32+ bytes into SMRAM, installs EFI_LOADED_IMAGE_PROTOCOL on a new image handle (with
  // DeviceHandle), and calls the entry guarded with (image handle, system table). One boot per platform.
  BootResult boot (std::span<const uint8_t> peBytes, EFI_HANDLE deviceHandle = nullptr);
  BootResult bootFile (const std::string &path, EFI_HANDLE deviceHandle = nullptr);
  // The same with the file's bytes already read (a pipe can be read once only).
  BootResult bootFile (const std::string &path, std::span<const uint8_t> bytes, EFI_HANDLE deviceHandle = nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *loadedImage () { return booted_ ? &loadedImage_ : nullptr; }
  EFI_HANDLE handle () const { return handle_; }
  uint64_t base () const { return base_; }
  uint64_t size () const { return size_; }
  bool contains (uint64_t address) const { return address - base_ < size_; }
  // The image's symbols (its linker map), given before boot; bootFile finds a map beside the file by
  // itself. A map that does not describe the booted image is dropped (mapNote says why).
  void setMap (ImageMap map) { map_ = std::move (map); }
  const ImageMap *map () const { return map_ ? &*map_ : nullptr; }
  const std::string &mapNote () const { return mapNote_; }
  // "InstallInt15OpRom+0x1a3" for a return address in the image; empty when unknown (no map, or
  // the caller is not image code).
  std::string callerOf (uint64_t returnAddress) const;
  // The constructor and destructor calls, in the order they ran (empty without a map).
  const std::vector<TableEntryCall> &tableCalls () const { return tableCalls_; }
  size_t constructorCount () const;                                                    // entries of the image's constructor table (0 without a map)
  EFI_STATUS runTableEntry (size_t slot, EFI_HANDLE image, EFI_SYSTEM_TABLE *system);  // the trampolines' work

 private:
  struct TableSlot {
    bool destructor;
    size_t index;
    uint64_t function;
    std::string name;
  };
  void placeTableTrampolines (uint8_t *base, const PeInfo &info);

  Platform &platform_;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  std::optional<ImageMap> map_;
  std::string mapNote_;
  std::vector<TableSlot> tableSlots_;
  std::vector<TableEntryCall> tableCalls_;
  bool booted_ = false;
  EFI_HANDLE handle_ = nullptr;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
};

// The image built by this tree.
std::string defaultImagePath ();                          // TARVELO_IMAGE_DIR "/Tarvelo.efi"
std::vector<uint8_t> readFile (const std::string &path);  // a volume or an image; empty when unreadable or larger than any

}  // namespace sim
