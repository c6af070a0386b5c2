// The q35 chipset as both sides drive it: PAM attributes of C0000h-FFFFFh.
#pragma once
#include "Base.h"

// PAM attribute of one segment: bit 0 reads from DRAM, bit 1 writes to DRAM.
#define PAM_READ  0x1
#define PAM_WRITE 0x2

enum LEGACY_REGION_CHANGE { RegionLock,
                            RegionUnlock,
                            RegionDecodeOn,
                            RegionDecodeOff };

// Changes every PAM segment that [Start, Start + Length) touches. EFI_INVALID_PARAMETER when the
// range leaves C0000h-FFFFFh; Granularity (may be null) gets the size of the segment at Start.
EFI_STATUS ChangeLegacyRegion (UINT32 Start, UINT32 Length, LEGACY_REGION_CHANGE Change, UINT32 *Granularity);
// The PAM attribute of the segment holding Address (C0000h-FFFFFh).
UINT8 LegacyRegionAttribute (UINT32 Address);
