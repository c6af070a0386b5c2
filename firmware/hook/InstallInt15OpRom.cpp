// Places the 16-bit INT 15h hook image in the E0000h block and starts it: the 16-bit BIOS allocates the
// room through its Compatibility16 dispatcher, the image is copied there, its initialisation entry runs
// with the software-SMI value and port, and the four parameter bytes are written into it.
#define DEBUG_SOURCE_PATH "Tarvelo/InstallInt15OpRom"
#include "hook/Int15Hook.h"
#include "BuildSettings.h"
#include "Guids.h"
#include "PiFirmwareVolume.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "services/MemoryAllocation.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

#define LEGACY_REGION_START         0xE0000U
#define LEGACY_REGION_LENGTH        0x20000U
// The block the allocation asks for (BX = 2): E0000h-EFFFFh. Above it lie the BIOS's own code and tables.
#define LEGACY16_BLOCK_E0000_START  0xE0000U
#define LEGACY16_BLOCK_E0000_END    0xF0000U
#define LEGACY_PAGE_SIZE            0x1000U
#define LEGACY16_TABLE_SEARCH_FIRST 0xFE000U
#define LEGACY16_TABLE_SEARCH_LAST  0xFFFF0U
#define LEGACY16_TABLE_SEARCH_STEP  0x10U
#define LEGACY16_REGION_E0000       0x0002U
#define LEGACY16_ALIGNMENT_ANY      0x0001U
#define HOOK_SECTION_HEADER_SIZE    4U
// The image must hold everything up to its last parameter byte (offset 9).
#define HOOK_IMAGE_MINIMUM_SIZE 10U
// The allocation request carries the size in CX.
#define HOOK_FILE_MAXIMUM_SIZE 0xFFFFU
#define HOOK_SECTION_EXTENDED_SIZE 0xFFFFFFU
#define HOOK_INIT_ENTRY_OFFSET 3U
#define HOOK_PARAMETER_OFFSET  6U

static EFI_COMPATIBILITY16_TABLE *
FindCompatibility16Table ()
{
  for (UINTN Address = LEGACY16_TABLE_SEARCH_FIRST; Address <= LEGACY16_TABLE_SEARCH_LAST; Address += LEGACY16_TABLE_SEARCH_STEP) {
    if (*(const volatile UINT32 *)Address == EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      return (EFI_COMPATIBILITY16_TABLE *)Address;
    }
  }
  return nullptr;
}

// Writes the complement of one byte in each page of the room and reads it back, restoring the byte:
// TRUE when every write landed.
static BOOLEAN
RoomIsWritable (UINT32 Address, UINTN Size)
{
  // The first byte, then the first byte of each following page.
  for (UINTN At = Address; At < Address + Size; At = (At & ~(UINTN)(LEGACY_PAGE_SIZE - 1)) + LEGACY_PAGE_SIZE) {
    volatile UINT8 *Byte = (volatile UINT8 *)At;
    const UINT8 Was = *Byte;
    *Byte = (UINT8)~Was;
    const BOOLEAN Landed = *Byte == (UINT8)~Was;
    *Byte = Was;
    if (!Landed) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS EFIAPI
InstallInt15OpRom (EFI_HANDLE ImageHandle)
{
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (void **)&LoadedImage);
  Status = LookupStatus (Status, LoadedImage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_FIRMWARE_VOLUME2_PROTOCOL *FirmwareVolume = nullptr;
  Status = gBS->HandleProtocol (LoadedImage->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid, (void **)&FirmwareVolume);
  Status = LookupStatus (Status, FirmwareVolume);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  void *FileBuffer = nullptr;
  UINTN FileSize = 0;
  EFI_FV_FILETYPE FoundType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  UINT32 AuthenticationStatus;
  Status = FirmwareVolume->ReadFile (FirmwareVolume, &gInt15HookFileGuid, &FileBuffer, &FileSize, &FoundType, &FileAttributes,
                                     &AuthenticationStatus);
  Status = LookupStatus (Status, FileBuffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Too short to hold the section header and the image's fixed bytes, or too long for the 16-bit size
  // of the allocation request (the copy would overrun the room the BIOS gave).
  if (FileSize < HOOK_SECTION_HEADER_SIZE + HOOK_IMAGE_MINIMUM_SIZE || FileSize > HOOK_FILE_MAXIMUM_SIZE) {
    FreePoolBuffer (FileBuffer);
    return EFI_BAD_BUFFER_SIZE;
  }
  // The contents are placed whole, whatever their first section's header says: a file may carry
  // further sections, and a header naming fewer bytes does not shorten the image. A header naming
  // more bytes than the contents hold is refused: that file was cut short. A header in the extended
  // form (size 0xFFFFFF, the real size after it) belongs to a section too large for the 16-bit
  // request, and its image would not start 4 bytes in.
  const EFI_COMMON_SECTION_HEADER *Section = (const EFI_COMMON_SECTION_HEADER *)FileBuffer;
  const UINTN SectionSize = Section->Size[0] | (UINTN)Section->Size[1] << 8 | (UINTN)Section->Size[2] << 16;
  EFI_STATUS FileStatus = EFI_SUCCESS;
  if (SectionSize == HOOK_SECTION_EXTENDED_SIZE) {
    FileStatus = EFI_BAD_BUFFER_SIZE;
  } else if (SectionSize > FileSize) {
    FileStatus = EFI_VOLUME_CORRUPTED;
  } else if (Section->Type == EFI_SECTION_COMPRESSION || Section->Type == EFI_SECTION_GUID_DEFINED ||
             Section->Type == EFI_SECTION_DISPOSABLE) {
    // An encapsulation section holds further sections, compressed or wrapped: its bytes are not
    // the image, and this installer does not unwrap them.
    FileStatus = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR (FileStatus)) {
    FreePoolBuffer (FileBuffer);
    return FileStatus;
  }

  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  Status = gBS->LocateProtocol (&gEfiLegacyBiosProtocolGuid, nullptr, (void **)&LegacyBios);
  Status = LookupStatus (Status, LegacyBios);
  if (EFI_ERROR (Status)) {
    FreePoolBuffer (FileBuffer);
    return Status;
  }

  EFI_LEGACY_REGION2_PROTOCOL *LegacyRegion = nullptr;
  Status = gBS->LocateProtocol (&gEfiLegacyRegion2ProtocolGuid, nullptr, (void **)&LegacyRegion);
  Status = LookupStatus (Status, LegacyRegion);
  if (EFI_ERROR (Status)) {
    FreePoolBuffer (FileBuffer);
    return Status;
  }

  EFI_COMPATIBILITY16_TABLE *Table = FindCompatibility16Table ();
  if (Table == nullptr) {
    DEBUG ((DEBUG_ERROR, "No Legacy16 table found\n"));
    FreePoolBuffer (FileBuffer);
    return EFI_NOT_FOUND;
  }

  // An unlock failure is reported and the installation goes on. From here on every return locks first.
  // The reported line is the line of the call: kept on one line.
  // clang-format off
  const UINTN UnlockLine = __LINE__; Status = LegacyRegion->UnLock (LegacyRegion, LEGACY_REGION_START, LEGACY_REGION_LENGTH, nullptr);
  // clang-format on
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[%a() line %d] : %r\n", "InstallInt15OpRom", UnlockLine, Status));
  }

  EFI_IA32_REGISTER_SET Regs;
  ZeroMem (&Regs, sizeof (Regs));
  Regs.X.AX = Legacy16GetTableAddress;
  Regs.X.BX = LEGACY16_REGION_E0000;
  Regs.X.CX = (UINT16)FileSize;
  Regs.X.DX = LEGACY16_ALIGNMENT_ANY;
  BOOLEAN Failed = LegacyBios->FarCall86 (LegacyBios, Table->Compatibility16CallSegment, Table->Compatibility16CallOffset, &Regs, nullptr, 0);
  if (Failed || Regs.X.AX != 0) {
    // DS:BX names no allocated room.
    LegacyRegion->Lock (LegacyRegion, LEGACY_REGION_START, LEGACY_REGION_LENGTH, nullptr);
    FreePoolBuffer (FileBuffer);
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 Address = (UINT32)Regs.X.DS * 16 + Regs.X.BX;
  DEBUG ((DEBUG_INFO, "CSM16 Hook TablePtr = 0x%x\n", (UINTN)Address));

  UINTN ImageSize = FileSize - HOOK_SECTION_HEADER_SIZE;
  if (Address < LEGACY16_BLOCK_E0000_START || Address > LEGACY16_BLOCK_E0000_END || LEGACY16_BLOCK_E0000_END - Address < ImageSize) {
    // The BIOS answered with room outside the block asked for, or too close to its end for the
    // image: the bytes would land on something else, in the F segment on the BIOS itself.
    LegacyRegion->Lock (LegacyRegion, LEGACY_REGION_START, LEGACY_REGION_LENGTH, nullptr);
    FreePoolBuffer (FileBuffer);
    return EFI_PROTOCOL_ERROR;
  }

  CopyMem ((void *)(UINTN)Address, (const UINT8 *)FileBuffer + HOOK_SECTION_HEADER_SIZE, ImageSize);
  // A region that stayed read-only drops the copy without a fault: whatever lay there would be far
  // called, and the image's own writes (its kept values, the parameter bytes) dropped too. Equal
  // bytes do not prove the copy landed (the room may hold an earlier copy), so each page of the
  // image must take a changed byte and give it back; only an image that landed is started.
  if (CompareMem ((const void *)(UINTN)Address, (const UINT8 *)FileBuffer + HOOK_SECTION_HEADER_SIZE, ImageSize) != 0 ||
      !RoomIsWritable (Address, ImageSize)) {
    LegacyRegion->Lock (LegacyRegion, LEGACY_REGION_START, LEGACY_REGION_LENGTH, nullptr);
    FreePoolBuffer (FileBuffer);
    return EFI_WRITE_PROTECTED;
  }
  FreePoolBuffer (FileBuffer);

  // Far-called so that the call lands on byte 3 of the image wherever in its paragraph it starts.
  ZeroMem (&Regs, sizeof (Regs));
  Regs.X.AX = HOOK_SW_SMI_VALUE;
  Regs.X.DX = PCD_SW_SMI_COMMAND_PORT;
  Failed = LegacyBios->FarCall86 (LegacyBios, (UINT16)(Address >> 4), (UINT16)((Address & 0xF) + HOOK_INIT_ENTRY_OFFSET), &Regs, nullptr, 0);
  if (Failed) {
    // The image did not take INT 15h: its parameter bytes would serve nobody.
    LegacyRegion->Lock (LegacyRegion, LEGACY_REGION_START, LEGACY_REGION_LENGTH, nullptr);
    return EFI_DEVICE_ERROR;
  }

  volatile UINT8 *Parameters = (volatile UINT8 *)(UINTN)(Address + HOOK_PARAMETER_OFFSET);
  Parameters[0] = PCD_HOOK_PARAMETER_BYTE6;
  Parameters[1] = mHookParameter7;
  Parameters[2] = mHookParameter8;
  Parameters[3] = PCD_HOOK_PARAMETER_BYTE9;

  LegacyRegion->Lock (LegacyRegion, LEGACY_REGION_START, LEGACY_REGION_LENGTH, nullptr);
  return EFI_SUCCESS;
}
