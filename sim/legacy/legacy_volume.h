// The driver's firmware volume (its layout: format::tarveloVolumeFiles), its
// EFI_FIRMWARE_VOLUME2_PROTOCOL, and booting the driver out of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/legacy/firmware_volume.h"

namespace sim {

using format::tarveloVolumeFiles;
std::vector<uint8_t> buildTarveloVolume (std::span<const uint8_t> driverPe, std::span<const uint8_t> hookImage, uint32_t blockSize = 0x1000);

std::string defaultVolumePath ();     // TARVELO_IMAGE_DIR "/Tarvelo.fv"
std::string defaultHookImagePath ();  // TARVELO_IMAGE_DIR "/Int15Hook.bin"

// One volume published to the firmware. `bytes` may be changed by tests after installation (ReadFile
// parses and validates them on every call).
struct FirmwareVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};  // first: This points here
  std::vector<uint8_t> bytes;
  EFI_HANDLE handle = nullptr;
};

// Installs EFI_FIRMWARE_VOLUME2_PROTOCOL for the bytes on a new handle of the boot-services database.
// ReadFile ("Fv2->ReadFile" in the call log) validates the volume on each call: a volume or file that
// fails validation gives EFI_VOLUME_CORRUPTED, a missing file EFI_NOT_FOUND. With *Buffer null it
// returns a new boot-services pool buffer (EfiBootServicesData) holding the file's contents (every
// section with its header) and their size in *BufferSize; with a caller's buffer it copies at most
// *BufferSize bytes (EFI_WARN_BUFFER_TOO_SMALL when short); with Buffer null only the size and type.
FirmwareVolume &installFirmwareVolume (Platform &platform, std::vector<uint8_t> bytes);

// Boots the driver out of the volume: the PE32 section of the SMM driver file named `file`, with the
// volume's handle as the loaded image's DeviceHandle. A volume or file that cannot be read gives a
// BootResult that is not loaded, with the reason in loadError. With a legacy world installed, a crash
// on the legacy region is explained in run.message ("write to locked legacy region at 0x...").
BootResult bootFromVolume (Platform &platform, const FirmwareVolume &volume, const EFI_GUID &file = gTarveloModuleFileGuid);
// The same out of a volume's bytes that no FV2 protocol publishes (DeviceHandle as given).
BootResult bootFromVolume (Platform &platform, std::span<const uint8_t> bytes, EFI_HANDLE deviceHandle,
                           const EFI_GUID &file = gTarveloModuleFileGuid);

}  // namespace sim
