// Image loading: the PE32+ file into SMRAM, its loaded image protocol, and the guarded entry call.
#include <fstream>
#include <iterator>

#include "sim/core/pe_loader.h"
#include "sim/core/platform.h"
#include "sim/core/text.h"

namespace sim {

BootResult
Platform::boot (std::span<const uint8_t> peBytes, EFI_HANDLE deviceHandle)
{
  BootResult result;
  if (booted_) {
    result.loadError = "an image was already booted on this platform";
    return result;
  }
  uint8_t *area = smramRangesHost_.empty () ? nullptr : smramRangesHost_[0].base;
  PeResult<LoadedPe> loaded = loadPe (peBytes, area, imageAreaSize ());
  if (!loaded) {
    result.loadError = loaded.error;
    return result;
  }
  booted_ = true;
  imageBase_ = (uint64_t)(uintptr_t)loaded->base;
  imageSize_ = loaded->size;
  loadedImage_.Revision = 0x1000;
  loadedImage_.ParentHandle = nullptr;
  loadedImage_.SystemTable = &st_;
  loadedImage_.DeviceHandle = deviceHandle;
  loadedImage_.ImageBase = loaded->base;
  loadedImage_.ImageSize = loaded->size;
  loadedImage_.ImageCodeType = options_.imageCodeType;
  loadedImage_.ImageDataType = options_.imageDataType;
  loadedImage_.Unload = nullptr;
  imageHandle_ = bootDb_->install (gEfiLoadedImageProtocolGuid, &loadedImage_);

  result.loaded = true;
  result.imageHandle = imageHandle_;
  result.imageBase = imageBase_;
  result.imageSize = imageSize_;
  result.entryPoint = loaded->entry;
  note (format ("entry 0x%llx", (unsigned long long)loaded->entry));
  result.run = callGuarded ((const void *)(uintptr_t)loaded->entry, imageHandle_, &st_);
  result.status = result.run.value;
  note ("entry returned " + (result.run.returned () ? statusName (result.status) : result.run.message));
  return result;
}

BootResult
Platform::bootFile (const std::string &path, EFI_HANDLE deviceHandle)
{
  std::vector<uint8_t> bytes = readFile (path);
  if (bytes.empty ()) {
    BootResult result;
    result.loadError = "cannot read " + path;
    return result;
  }
  return boot (bytes, deviceHandle);
}

std::string
defaultImagePath ()
{
  return std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.efi";
}

std::vector<uint8_t>
readFile (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  if (!in) {
    return {};
  }
  return std::vector<uint8_t> ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
}

}  // namespace sim
