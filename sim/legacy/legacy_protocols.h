// The legacy BIOS and legacy region protocols of a legacy world: Int86 and FarCall86 run 16-bit code
// in the world's emulator, the region members change its page states; the members the simulator does
// not serve trap under their registered names.
#pragma once

#include "sim/legacy/legacy_bios.h"

namespace sim {

void fillLegacyProtocols (EFI_LEGACY_BIOS_PROTOCOL &bios, EFI_LEGACY_REGION2_PROTOCOL &region);

}  // namespace sim
