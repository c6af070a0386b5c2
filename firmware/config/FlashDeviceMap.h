// The flash device map: a packed table of flash regions, found through a PCD and validated at every query.
#pragma once
#include "Uefi.h"

#define FLASH_MAP_SIGNATURE_0      'R'
#define FLASH_MAP_SIGNATURE_1      'K'
#define FLASH_MAP_SIGNATURE_2      'V'
#define FLASH_MAP_SIGNATURE_3      'T'
#define FLASH_MAP_ENTRY_NOT_IN_USE 0x00000002U

#pragma pack(push, 1)
// The five fields before BaseAddress take 4 + 4 + 4 + 4 + 4 = 20 bytes, so the 64-bit value there
// is off an 8-byte boundary whenever the header itself sits on one.
struct FLASH_MAP_HEADER {
  UINT8 Signature[4];
  UINT32 Length;
  UINT32 EntriesOffset;
  UINT32 EntrySize;
  UINT8 Reserved[4];
  UINT8 BaseAddress[8];  // a UINT64 at byte 20, read with ReadUnalignedUint64
};
// Two 16-byte GUIDs put Offset at byte 32, Size at 40 and Attributes at 48. As 52 is no multiple
// of 8, back-to-back entries shift the alignment of the 64-bit fields, which are therefore held as
// bytes.
struct FLASH_MAP_ENTRY {
  EFI_GUID RegionType;
  EFI_GUID Identifier;
  UINT8 Offset[8];
  UINT8 Size[8];
  UINT32 Attributes;
};
#pragma pack(pop)
// A field added or resized breaks the build here instead of silently moving what is read from the
// map.
static_assert (sizeof (FLASH_MAP_HEADER) == 28, "flash map header is packed");
static_assert (sizeof (FLASH_MAP_ENTRY) == 52, "flash map entry is packed");

EFI_STATUS EFIAPI GetFlashMapEntryCount (UINT8 *Count);
EFI_STATUS EFIAPI GetFlashMapEntry (const EFI_GUID *RegionType, UINT8 Instance, EFI_GUID *Identifier,
                                    UINT64 *Offset, UINT64 *Size, UINT32 *Attributes);
EFI_STATUS EFIAPI GetFlashRegionByType (const EFI_GUID *RegionType, UINT8 Instance, UINT64 *Address, UINT64 *Size);
// Gives no status: LocateFlashRegions takes 0 as no region and then skips reading the volume
// header.
UINT64 EFIAPI GetFlashRegionAddressByType (const EFI_GUID *RegionType, UINT8 Instance);
EFI_STATUS EFIAPI GetFlashRegionById (const EFI_GUID *RegionType, const EFI_GUID *Identifier, UINT8 Instance,
                                      UINT64 *Address, UINT64 *Size);
UINT64 EFIAPI GetFlashRegionAddressById (const EFI_GUID *RegionType, const EFI_GUID *Identifier, UINT8 Instance);
UINT64 EFIAPI GetFlashRegionSizeById (const EFI_GUID *RegionType, const EFI_GUID *Identifier, UINT8 Instance);
UINT64 EFIAPI GetFlashMapBase ();

EFI_STATUS EFIAPI FlashMapLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashMapLibDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void EFIAPI FlashMapExitBootServicesNotify (EFI_EVENT Event, void *Context);

extern BOOLEAN mFlashMapAtRuntime;
extern EFI_EVENT mFlashMapExitBootServicesEvent;
