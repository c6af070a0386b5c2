// The names of the GUIDs of firmware/include/Guids.h, as the call log prints them and scenario files
// write them: one table, both directions. Header only, freestanding.
#pragma once
#include <stddef.h>

#include "Guids.h"
#include "format/bytes.h"

namespace format {

struct GuidName {
  EFI_GUID guid;
  const char *name;
};

#define TARVELO_GUID_NAME(n) \
  GuidName { n, #n }
inline constexpr GuidName kGuidNames[] = {
  TARVELO_GUID_NAME (gEfiLoadedImageProtocolGuid),
  TARVELO_GUID_NAME (gEfiSmmBase2ProtocolGuid),
  TARVELO_GUID_NAME (gEfiSmmAccess2ProtocolGuid),
  TARVELO_GUID_NAME (gEfiSmmSwDispatch2ProtocolGuid),
  TARVELO_GUID_NAME (gEfiSmmCpuProtocolGuid),
  TARVELO_GUID_NAME (gEfiLegacyBiosProtocolGuid),
  TARVELO_GUID_NAME (gEfiLegacyRegion2ProtocolGuid),
  TARVELO_GUID_NAME (gEfiFirmwareVolume2ProtocolGuid),
  TARVELO_GUID_NAME (gEfiSmmStatusCodeProtocolGuid),
  TARVELO_GUID_NAME (gEfiStatusCodeRuntimeProtocolGuid),
  TARVELO_GUID_NAME (gEfiSmmVariableProtocolGuid),
  TARVELO_GUID_NAME (gPcdProtocolGuid),
  TARVELO_GUID_NAME (gEfiPcdProtocolGuid),
  TARVELO_GUID_NAME (gGetPcdInfoProtocolGuid),
  TARVELO_GUID_NAME (gEfiGetPcdInfoProtocolGuid),
  TARVELO_GUID_NAME (gEfiEventExitBootServicesGuid),
  TARVELO_GUID_NAME (gEfiEventVirtualAddressChangeGuid),
  TARVELO_GUID_NAME (gEfiHobListGuid),
  TARVELO_GUID_NAME (gEfiStatusCodeSpecificDataGuid),
  TARVELO_GUID_NAME (gEfiStatusCodeDataTypeDebugGuid),
  TARVELO_GUID_NAME (gTarveloModuleFileGuid),
  TARVELO_GUID_NAME (gSetupVariableGuid),
  TARVELO_GUID_NAME (gDebugMessageConfigGuid),
  TARVELO_GUID_NAME (gEfiDebugVariableGuid),
  TARVELO_GUID_NAME (gFlashMapTokenSpaceGuid),
  TARVELO_GUID_NAME (gCheckpointListGuid),
  TARVELO_GUID_NAME (gInt15HookFileGuid),
  TARVELO_GUID_NAME (gFlashRegionFirstTypeGuid),
  TARVELO_GUID_NAME (gFlashRegionVolumeTypeGuid),
  TARVELO_GUID_NAME (gZeroGuid),
  TARVELO_GUID_NAME (gEfiFirmwareFileSystem2Guid),
};
#undef TARVELO_GUID_NAME

// "gEfiSmmBase2ProtocolGuid", or null for a GUID without a name.
constexpr const char *
guidName (const EFI_GUID &guid)
{
  for (const GuidName &entry : kGuidNames) {
    if (sameGuid (entry.guid, guid)) {
      return entry.name;
    }
  }
  return nullptr;
}

// The GUID of a name (`length` characters, not necessarily terminated), or null.
constexpr const EFI_GUID *
guidNamed (const char *name, size_t length)
{
  for (const GuidName &entry : kGuidNames) {
    size_t i = 0;
    while (i < length && entry.name[i] != 0 && entry.name[i] == name[i]) {
      i++;
    }
    if (i == length && entry.name[i] == 0) {
      return &entry.guid;
    }
  }
  return nullptr;
}

}  // namespace format
