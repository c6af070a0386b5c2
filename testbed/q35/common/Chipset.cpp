/*
 * Switches the C0000h-FFFFFh segments between DRAM and ROM by editing two-bit PAM fields in the
 * host bridge. Reading and changing share PamField, so both agree on which field covers an
 * address.
 */
#include "common/Chipset.h"
#include "common/Io.h"

namespace {

constexpr UINT32 kRegionStart = 0xC0000;
constexpr UINT32 kRegionEnd = 0x100000;

// The PAM register, nibble shift and segment size for an address in C0000h-FFFFFh.
void
PamField (UINT32 Address, UINT8 *Register, UINT8 *Shift, UINT32 *Size)
{
  if (Address >= 0xF0000) {
    *Register = MCH_PAM0;
    *Shift = 4;
    *Size = 0x10000;
    return;
  }
  // For D4000h the index is 5, giving register 0x93 and shift 4.
  UINT32 Index = (Address - kRegionStart) >> 14;
  *Register = (UINT8)(MCH_PAM0 + 1 + Index / 2);
  *Shift = (UINT8)((Index & 1) * 4);
  *Size = 0x4000;
}

}  // namespace

UINT8
LegacyRegionAttribute (UINT32 Address)
{
  UINT8 Register, Shift;
  UINT32 Size;
  PamField (Address, &Register, &Shift, &Size);
  return (PciRead8 (MCH_DEVICE, 0, Register) >> Shift) & 3;
}

EFI_STATUS
ChangeLegacyRegion (UINT32 Start, UINT32 Length, LEGACY_REGION_CHANGE Change, UINT32 *Granularity)
{
  // Comparing Length with the room left keeps Start + Length from wrapping.
  if (Length == 0 || Start < kRegionStart || Start >= kRegionEnd || Length > kRegionEnd - Start) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Address = Start;
  while (Address < Start + Length) {
    UINT8 Register, Shift;
    UINT32 Size;
    PamField (Address, &Register, &Shift, &Size);
    if (Address == Start && Granularity != nullptr) {
      *Granularity = Size;
    }
    UINT8 Value = PciRead8 (MCH_DEVICE, 0, Register);
    UINT8 Attribute = (Value >> Shift) & 3;
    switch (Change) {
      // Locking drops write access but keeps the read source as it was.
      case RegionLock: Attribute &= (UINT8)~PAM_WRITE; break;
      case RegionUnlock: Attribute = PAM_READ | PAM_WRITE; break;
      case RegionDecodeOn: Attribute |= PAM_READ; break;
      case RegionDecodeOff: Attribute = 0; break;
    }
    // The other nibble belongs to a neighbouring segment and must survive.
    Value = (UINT8)((Value & ~(3 << Shift)) | (Attribute << Shift));
    PciWrite8 (MCH_DEVICE, 0, Register, Value);
    // Steps to the next segment boundary: from C1000h to C4000h.
    Address = (Address & ~(Size - 1)) + Size;
  }
  return EFI_SUCCESS;
}
