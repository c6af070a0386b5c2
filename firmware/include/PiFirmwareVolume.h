// Firmware volume, FFS file and section formats.
#pragma once
#include "Base.h"

#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH"

#pragma pack(push, 1)
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // The first entry of a run that ends with an all-zero entry; HeaderLength counts the whole run,
  // so sizeof falls short of it.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
struct EFI_FFS_INTEGRITY_CHECK {
  UINT8 Header;
  UINT8 File;
};
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};
struct EFI_COMMON_SECTION_HEADER {
  // A 24-bit size, low byte first, with the header included: bytes 10 01 00 (hex) mean 0x110, or
  // 272 bytes.
  UINT8 Size[3];
  UINT8 Type;
};
#pragma pack(pop)
static_assert (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 0x40, "volume header without the block map terminator");
static_assert (__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength at byte 48");
static_assert (sizeof (EFI_FFS_FILE_HEADER) == 24, "FFS file header");

#define EFI_FV2_REVISION        2
#define EFI_FVB2_ERASE_POLARITY 0x00000800U

#define EFI_FV_FILETYPE_RAW      0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_DRIVER   0x07
#define EFI_FV_FILETYPE_MM       0x0A
#define EFI_FV_FILETYPE_FFS_PAD  0xF0

#define FFS_ATTRIB_CHECKSUM          0x40
#define FFS_FIXED_CHECKSUM           0xAA
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID        0x02
#define EFI_FILE_DATA_VALID          0x04
#define EFI_FILE_MARKED_FOR_UPDATE   0x08
#define EFI_FILE_DELETED             0x10
#define EFI_FILE_HEADER_INVALID      0x20

// Encapsulation sections: their bytes hold other sections (compressed, GUID-defined, disposable).
#define EFI_SECTION_COMPRESSION     0x01
#define EFI_SECTION_GUID_DEFINED    0x02
#define EFI_SECTION_DISPOSABLE      0x03
#define EFI_SECTION_PE32            0x10
#define EFI_SECTION_USER_INTERFACE  0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_RAW             0x19
#define EFI_SECTION_SMM_DEPEX       0x1C
