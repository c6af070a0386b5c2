#include "sim/legacy/legacy_volume.h"

#include <cstring>

#include "Guids.h"
#include "sim/core/call_log.h"
#include "sim/core/call_outputs.h"
#include "sim/core/names.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"
#include "sim/core/components.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/core/service_calls.h"
#include "sim/core/traps.h"

namespace sim {
namespace {

constexpr uint32_t kFvFileAttribMemoryMapped = 0x00000200;

EFI_STATUS EFIAPI
Fv2ReadFile (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, void **Buffer, UINTN *BufferSize,
             EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (
      Service::Fv2ReadFile, { This, NameGuid, Buffer, BufferSize, FoundType, FileAttributes, AuthenticationStatus },
      [&] () -> EFI_STATUS {
        if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        const auto *volume = reinterpret_cast<const FirmwareVolume *> (This);
        fv::ParseResult parsed = fv::parseVolume (volume->bytes);
        if (!parsed.ok ()) {
          platform.log ().note ("Fv2->ReadFile: " + parsed.error);
          return EFI_VOLUME_CORRUPTED;
        }
        const fv::ParsedFile *file = parsed.volume->find (*NameGuid);
        if (file == nullptr) {
          return EFI_NOT_FOUND;
        }
        if (FoundType != nullptr) {
          *FoundType = file->type;
        }
        if (FileAttributes != nullptr) {
          *FileAttributes = kFvFileAttribMemoryMapped;
        }
        if (AuthenticationStatus != nullptr) {
          *AuthenticationStatus = 0;
        }
        UINTN size = file->data.size ();
        if (Buffer == nullptr) {
          *BufferSize = size;
          return EFI_SUCCESS;
        }
        EFI_STATUS status = EFI_SUCCESS;
        UINTN copy = size;
        if (*Buffer == nullptr) {
          if (EFI_ERROR (platform.memory ().bootAllocate (EfiBootServicesData, size, Buffer))) {
            return EFI_OUT_OF_RESOURCES;
          }
        } else if (*BufferSize < size) {
          copy = *BufferSize;
          status = EFI_WARN_BUFFER_TOO_SMALL;
        }
        std::memcpy (*Buffer, file->data.data (), copy);
        *BufferSize = size;
        return status;
      },
      // The size written back and the type, also with a warning, and the data read when it succeeded
      // into a buffer (without one, the size alone was asked). An error hands nothing back.
      [&] (EFI_STATUS status) {
        CallOutputs out;
        if (EFI_ERROR (status)) {
          return out;
        }
        out.push_back (outputValue ("size", *BufferSize));
        if (FoundType != nullptr) {
          out.push_back (outputValue ("type", *FoundType));
        }
        if (status == EFI_SUCCESS && Buffer != nullptr) {
          out.push_back (outputDigest ("data", *Buffer, *BufferSize));
        }
        return out;
      });
}

}  // namespace

std::vector<uint8_t>
buildTarveloVolume (std::span<const uint8_t> driverPe, std::span<const uint8_t> hookImage, uint32_t blockSize)
{
  return format::buildVolume (format::tarveloVolumeFiles (driverPe, hookImage), blockSize);
}

std::string
defaultVolumePath ()
{
  return std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.fv";
}
std::string
defaultHookImagePath ()
{
  return std::string (TARVELO_IMAGE_DIR) + "/Int15Hook.bin";
}

// The platform's components own the volume. The protocol database receives a pointer to its
// protocol member, so the object must stay at its address for as long as the interface is
// installed.
FirmwareVolume &
installFirmwareVolume (Platform &platform, std::vector<uint8_t> bytes)
{
  FirmwareVolume &volume = platform.components ().own<FirmwareVolume> ();
  volume.bytes = std::move (bytes);
  volume.protocol.GetVolumeAttributes = unimplementedEntry (Service::Fv2GetVolumeAttributes);
  volume.protocol.SetVolumeAttributes = unimplementedEntry (Service::Fv2SetVolumeAttributes);
  volume.protocol.ReadFile = Fv2ReadFile;
  volume.protocol.ReadSection = (EFI_FV_READ_SECTION)unimplementedEntry (Service::Fv2ReadSection);
  volume.protocol.WriteFile = unimplementedEntry (Service::Fv2WriteFile);
  volume.protocol.GetNextFile = unimplementedEntry (Service::Fv2GetNextFile);
  volume.protocol.GetInfo = unimplementedEntry (Service::Fv2GetInfo);
  volume.protocol.SetInfo = unimplementedEntry (Service::Fv2SetInfo);
  volume.handle = platform.protocols ().boot ().install (gEfiFirmwareVolume2ProtocolGuid, &volume.protocol);
  return volume;
}

BootResult
bootFromVolume (Platform &platform, const FirmwareVolume &volume, const EFI_GUID &file)
{
  return bootFromVolume (platform, volume.bytes, volume.handle, file);
}

// Each refusal returns before the image loader is reached, with the reason in loadError.
BootResult
bootFromVolume (Platform &platform, std::span<const uint8_t> bytes, EFI_HANDLE deviceHandle, const EFI_GUID &file)
{
  BootResult refused;
  fv::ParseResult parsed = fv::parseVolume (bytes);
  if (!parsed.ok ()) {
    refused.loadError = "volume: " + parsed.error;
    return refused;
  }
  const fv::ParsedFile *driver = parsed.volume->find (file);
  if (driver == nullptr) {
    refused.loadError = "volume: no file " + guidString (file);
    return refused;
  }
  // Finding the file by name is not enough: a file of another type is refused even if it holds a
  // PE32 section.
  if (driver->type != EFI_FV_FILETYPE_MM) {
    refused.loadError = "volume: file " + guidString (file) + " is not an SMM driver";
    return refused;
  }
  std::string error;
  auto sections = fv::parseSections (driver->data, &error);
  if (!sections) {
    refused.loadError = "volume: " + error;
    return refused;
  }
  for (const fv::ParsedSection &section : *sections) {
    // Sections of other types in front are passed over. The first PE32 section decides the result,
    // and later ones are not tried.
    if (section.type == EFI_SECTION_PE32) {
      std::vector<uint8_t> pe (section.data.begin (), section.data.end ());
      BootResult result = platform.image ().boot (pe, deviceHandle);
      // A crash on the legacy region is the driver writing it while locked (or not decoded): say so.
      if (LegacyWorld *world = legacyWorld (platform); world != nullptr) {
        std::string why = world->explainCrash (result.run);
        if (!why.empty ()) {
          // The loader's own message is kept in parentheses behind the explanation.
          result.run.message = why + " (" + result.run.message + ")";
        }
      }
      return result;
    }
  }
  // Reached when the file parsed correctly but the loop met no PE32 section, an empty section list
  // included.
  refused.loadError = "volume: the SMM driver file has no PE32 section";
  return refused;
}

}  // namespace sim
