// Loads the volume's SMM driver into SMRAM as an SMM core does: the first file of type MM with a
// PE32 section, checked, copied to a page-aligned SMM pool block, relocated, given a loaded-image
// protocol (in boot-services memory, as the boot database's protocols are) on its own handle, and
// started with the UEFI system table.
#include "PiFirmwareVolume.h"
#include "dxe/BootServices.h"
#include "common/Serial.h"
#include "format/volume.h"

namespace {

template <typename T>
T
Read (const UINT8 *Image, UINTN Offset)
{
  T Value;
  __builtin_memcpy (&Value, Image + Offset, sizeof (T));
  return Value;
}

constexpr UINT32 kScnExecute = 0x20000000U;
constexpr UINT32 kScnWrite = 0x80000000U;

struct PE_LAYOUT {
  UINT32 EntryPoint;
  UINT64 PreferredBase;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 RelocationRva;
  UINT32 RelocationSize;
  UINT32 SectionTable;
  UINT16 NumberOfSections;
};

// Every field the loader uses, checked against the section's size.
const CHAR8 *
CheckImage (const UINT8 *File, UINT32 Size, PE_LAYOUT *Pe)
{
  if (Size < 0x40 || Read<UINT16> (File, 0) != 0x5A4D) {
    return "no MZ header";
  }
  UINT32 Pe32 = Read<UINT32> (File, 0x3C);
  if (Pe32 > Size - 24 || Read<UINT32> (File, Pe32) != 0x00004550) {
    return "no PE signature";
  }
  if (Read<UINT16> (File, Pe32 + 4) != 0x8664) {
    return "not an x64 image";
  }
  Pe->NumberOfSections = Read<UINT16> (File, Pe32 + 6);
  UINT16 OptionalSize = Read<UINT16> (File, Pe32 + 20);
  UINT32 Optional = Pe32 + 24;
  if (OptionalSize < 112 || Optional + OptionalSize > Size || Read<UINT16> (File, Optional) != 0x20B) {
    return "no PE32+ optional header";
  }
  Pe->EntryPoint = Read<UINT32> (File, Optional + 16);
  Pe->PreferredBase = Read<UINT64> (File, Optional + 24);
  UINT32 SectionAlignment = Read<UINT32> (File, Optional + 32);
  Pe->SizeOfImage = Read<UINT32> (File, Optional + 56);
  Pe->SizeOfHeaders = Read<UINT32> (File, Optional + 60);
  UINT16 Subsystem = Read<UINT16> (File, Optional + 68);
  UINT32 Directories = Read<UINT32> (File, Optional + 108);
  if (SectionAlignment != 0x1000) {
    return "section alignment is not 4 KiB";
  }
  if (Subsystem != 11) {
    return "not a boot-service driver";
  }
  if (Pe->SizeOfImage == 0 || Pe->SizeOfImage > Q35_SMM_POOL_SIZE / 2 || Pe->SizeOfHeaders > Size ||
      Pe->SizeOfHeaders > Pe->SizeOfImage || Pe->EntryPoint >= Pe->SizeOfImage) {
    return "image sizes do not fit";
  }
  Pe->RelocationRva = 0;
  Pe->RelocationSize = 0;
  if (Directories > 5 && OptionalSize >= 112 + 6 * 8) {
    Pe->RelocationRva = Read<UINT32> (File, Optional + 112 + 5 * 8);
    Pe->RelocationSize = Read<UINT32> (File, Optional + 112 + 5 * 8 + 4);
  }
  if (Pe->RelocationSize > Pe->SizeOfImage || Pe->RelocationRva > Pe->SizeOfImage - Pe->RelocationSize) {
    return "relocation directory outside the image";
  }
  Pe->SectionTable = Optional + OptionalSize;
  if ((UINT64)Pe->SectionTable + (UINT64)Pe->NumberOfSections * 40 > Size) {
    return "section table outside the file";
  }
  for (UINT16 S = 0; S < Pe->NumberOfSections; S++) {
    UINT32 H = Pe->SectionTable + S * 40U;
    UINT32 VirtualSize = Read<UINT32> (File, H + 8);
    UINT32 Rva = Read<UINT32> (File, H + 12);
    UINT32 RawSize = Read<UINT32> (File, H + 16);
    UINT32 RawOffset = Read<UINT32> (File, H + 20);
    UINT32 Flags = Read<UINT32> (File, H + 36);
    if ((Flags & (kScnExecute | kScnWrite)) == (kScnExecute | kScnWrite)) {
      return "a section is writable and executable";
    }
    UINT32 Span = VirtualSize > RawSize ? VirtualSize : RawSize;
    if (Rva > Pe->SizeOfImage || Span > Pe->SizeOfImage - Rva || RawSize > Size || RawOffset > Size - RawSize) {
      return "a section lies outside the image or the file";
    }
  }
  return nullptr;
}

const CHAR8 *
Relocate (UINT8 *Image, const PE_LAYOUT &Pe)
{
  UINT64 Delta = (UINT64)(UINTN)Image - Pe.PreferredBase;
  UINT32 Offset = 0;
  while (Offset + 8 <= Pe.RelocationSize) {
    UINT32 Page = Read<UINT32> (Image, Pe.RelocationRva + Offset);
    UINT32 BlockSize = Read<UINT32> (Image, Pe.RelocationRva + Offset + 4);
    if (BlockSize < 8 || BlockSize > Pe.RelocationSize - Offset) {
      return "a relocation block overruns the directory";
    }
    for (UINT32 Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      UINT16 Value = Read<UINT16> (Image, Pe.RelocationRva + Offset + Entry);
      UINT32 Type = Value >> 12;
      UINT32 Target = Page + (Value & 0xFFF);
      if (Type == 0) {
        continue;
      }
      if (Type != 10 || Target > Pe.SizeOfImage - 8) {
        return "a relocation of an unknown type or outside the image";
      }
      UINT64 Word = Read<UINT64> (Image, Target) + Delta;
      __builtin_memcpy (Image + Target, &Word, 8);
    }
    Offset += BlockSize;
  }
  return nullptr;
}

}  // namespace

DEBUGGER_RECORD gDebugger;

// Empty, but the compiler must neither drop the call nor move the record's stores past it.
__attribute__ ((noinline)) void
DebuggerImageLoaded ()
{
  __asm__ volatile("" ::
                       : "memory");
}

DRIVER_START
StartVolumeDriver (const void *Volume, UINTN VolumeSize, EFI_HANDLE VolumeHandle)
{
  DRIVER_START Start = { FALSE, EFI_NOT_FOUND, 0, 0 };
  format::Bytes VolumeBytes{ (const UINT8 *)Volume, VolumeSize };
  format::VolumeFile File;
  format::VolumeRefusal Refusal;
  format::FileSection Section;
  bool Found = format::findFile (VolumeBytes, format::kPlatformVolumes, nullptr, EFI_FV_FILETYPE_MM, &File, &Refusal);
  format::Bytes Contents = Found ? format::fileData (VolumeBytes, File) : format::Bytes{};
  if (!Found || !format::findSection (Contents, EFI_SECTION_PE32, &Section)) {
    CHAR8 Words[160];
    format::describe (Refusal, Words, sizeof Words);
    if (Refusal.fault != format::VolumeFault::None) {
      PlatformFault ("the volume is refused: %s", Words);
    } else {
      PlatformFault ("the volume holds no SMM driver with a PE32 section");
    }
    return Start;
  }
  const EFI_GUID *Name = &File.name;
  format::Bytes Image32 = format::sectionData (Contents, Section);
  const UINT8 *Pe32 = Image32.data;
  UINT32 Pe32Size = (UINT32)Image32.size;
  PE_LAYOUT Pe;
  const CHAR8 *Refused = CheckImage (Pe32, Pe32Size, &Pe);
  UINT8 *Image = nullptr;
  if (Refused == nullptr) {
    UINT8 *Block = (UINT8 *)SmmPoolAllocate (Pe.SizeOfImage + 0x1000);
    Image = Block == nullptr ? nullptr : (UINT8 *)(((UINTN)Block + 0xFFF) & ~(UINTN)0xFFF);
    Refused = Image == nullptr ? "no SMM pool for the image" : nullptr;
  }
  if (Refused == nullptr) {
    for (UINT32 I = 0; I < Pe.SizeOfImage; I++) {
      Image[I] = 0;
    }
    for (UINT32 I = 0; I < Pe.SizeOfHeaders; I++) {
      Image[I] = Pe32[I];
    }
    for (UINT16 S = 0; S < Pe.NumberOfSections; S++) {
      UINT32 H = Pe.SectionTable + S * 40U;
      UINT32 VirtualSize = Read<UINT32> (Pe32, H + 8);
      UINT32 Rva = Read<UINT32> (Pe32, H + 12);
      UINT32 RawSize = Read<UINT32> (Pe32, H + 16);
      UINT32 RawOffset = Read<UINT32> (Pe32, H + 20);
      UINT32 Copy = RawSize < VirtualSize || VirtualSize == 0 ? RawSize : VirtualSize;
      for (UINT32 I = 0; I < Copy; I++) {
        Image[Rva + I] = Pe32[RawOffset + I];
      }
    }
    Refused = Relocate (Image, Pe);
  }
  if (Refused != nullptr) {
    PlatformFault ("driver image refused: %s", Refused);
    return Start;
  }

  Start.Found = TRUE;
  Start.ImageBase = (UINT64)(UINTN)Image;
  Start.ImageSize = Pe.SizeOfImage;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = (EFI_LOADED_IMAGE_PROTOCOL *)BootPoolAllocate (sizeof (EFI_LOADED_IMAGE_PROTOCOL));
  if (LoadedImage == nullptr) {
    PlatformFault ("no boot-services pool for the loaded image protocol");
    return Start;
  }
  *LoadedImage = {};
  LoadedImage->Revision = 0x1000;
  LoadedImage->ParentHandle = nullptr;
  LoadedImage->SystemTable = gSystemTable;
  LoadedImage->DeviceHandle = VolumeHandle;
  LoadedImage->ImageBase = Image;
  LoadedImage->ImageSize = Pe.SizeOfImage;
  LoadedImage->ImageCodeType = EfiRuntimeServicesCode;
  LoadedImage->ImageDataType = EfiRuntimeServicesData;
  EFI_HANDLE ImageHandle = nullptr;
  InstallBootProtocol (&ImageHandle, &gEfiLoadedImageProtocolGuid, LoadedImage);
  NameBootObject (LoadedImage, sizeof (*LoadedImage), "loaded image protocol");

  Print ("  smm: driver %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X from the volume: PE32+ 0x%x bytes at %llx, entry %llx\n",
         Name->Data1, Name->Data2, Name->Data3, Name->Data4[0], Name->Data4[1], Name->Data4[2], Name->Data4[3], Name->Data4[4],
         Name->Data4[5], Name->Data4[6], Name->Data4[7], Pe.SizeOfImage, (UINT64)(UINTN)Image, (UINT64)(UINTN)Image + Pe.EntryPoint);
  gDebugger.DriverBase = (UINT64)(UINTN)Image;
  gDebugger.DriverLinkedBase = Pe.PreferredBase;
  gDebugger.DriverSize = Pe.SizeOfImage;
  DebuggerImageLoaded ();
  EFI_IMAGE_ENTRY_POINT Entry = (EFI_IMAGE_ENTRY_POINT)(UINTN)(Image + Pe.EntryPoint);
  Start.EntryStatus = Entry (ImageHandle, gSystemTable);
  return Start;
}
