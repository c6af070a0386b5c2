// Names of GUIDs and statuses for log lines and messages.
#pragma once

#include <string>

#include "Protocols.h"
#include "format/bytes.h"

namespace sim {

// "gEfiSmmBase2ProtocolGuid" for GUIDs of firmware/include/Guids.h, otherwise the registry format
// "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191".
std::string guidName (const EFI_GUID &guid);
std::string guidString (const EFI_GUID &guid);  // always the registry format
// "EFI_NOT_FOUND", "EFI_SUCCESS", or "0x8000000000000042" for values without a name.
std::string statusName (EFI_STATUS status);
using format::sameGuid;

}  // namespace sim
