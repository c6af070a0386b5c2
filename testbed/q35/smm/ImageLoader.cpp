// Loads the volume's SMM driver into SMRAM as an SMM core does: the first file of type MM with a
// PE32 section, checked, copied to a page-aligned SMM pool block, relocated, given a loaded-image
// protocol (in boot-services memory, as the boot database's protocols are) on its own handle, and
// started with the UEFI system table.
#include "PiFirmwareVolume.h"
#include "dxe/BootServices.h"
#include "common/Serial.h"
#include "format/pe.h"
#include "format/text.h"
#include "format/volume.h"

namespace {

// The SMM pool aligns to 4 KiB, and the image must fit half of it.
constexpr format::PePolicy kSmmImages = { 0x1000, Q35_SMM_POOL_SIZE / 2 };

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
  format::PeHeaders Pe;
  format::PeRefusal Refusal32;
  const CHAR8 *Refused = nullptr;
  UINT8 *Image = nullptr;
  if (!format::checkPe (Image32, kSmmImages, &Pe, &Refusal32)) {
    Refused = Refusal32.words;
  } else if (Pe.sectionAlignment != 0x1000) {
    Refused = "section alignment is not 4 KiB";
  }
  if (Refused == nullptr) {
    UINT8 *Block = (UINT8 *)SmmPoolAllocate (Pe.sizeOfImage + 0x1000);
    Image = Block == nullptr ? nullptr : (UINT8 *)(((UINTN)Block + 0xFFF) & ~(UINTN)0xFFF);
    Refused = Image == nullptr ? "no SMM pool for the image" : nullptr;
  }
  if (Refused == nullptr) {
    for (UINT32 I = 0; I < Pe.sizeOfImage; I++) {
      Image[I] = 0;
    }
    format::layOutPe (Image32, Pe, Image);
    UINT64 Delta = (UINT64)(UINTN)Image - Pe.preferredBase;
    if (!format::relocatePe (Pe, Image, 0, false, nullptr, &Refusal32) || !format::relocatePe (Pe, Image, Delta, true, nullptr, &Refusal32)) {
      Refused = Refusal32.words;
    }
  }
  if (Refused != nullptr) {
    PlatformFault ("driver image refused: %s", Refused);
    return Start;
  }

  Start.Found = TRUE;
  Start.ImageBase = (UINT64)(UINTN)Image;
  Start.ImageSize = Pe.sizeOfImage;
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
  LoadedImage->ImageSize = Pe.sizeOfImage;
  LoadedImage->ImageCodeType = EfiRuntimeServicesCode;
  LoadedImage->ImageDataType = EfiRuntimeServicesData;
  EFI_HANDLE ImageHandle = nullptr;
  InstallBootProtocol (&ImageHandle, &gEfiLoadedImageProtocolGuid, LoadedImage);
  NameBootObject (LoadedImage, sizeof (*LoadedImage), "loaded image protocol");

  CHAR8 NameText[format::kGuidTextSize];
  format::TextSink (NameText, sizeof NameText).guid (*Name);
  Print ("  smm: driver %s from the volume: PE32+ 0x%x bytes at %llx, entry %llx\n", NameText, Pe.sizeOfImage, (UINT64)(UINTN)Image,
         (UINT64)(UINTN)Image + Pe.entryRva);
  gDebugger.DriverBase = (UINT64)(UINTN)Image;
  gDebugger.DriverLinkedBase = Pe.preferredBase;
  gDebugger.DriverSize = Pe.sizeOfImage;
  DebuggerImageLoaded ();
  EFI_IMAGE_ENTRY_POINT Entry = (EFI_IMAGE_ENTRY_POINT)(UINTN)(Image + Pe.entryRva);
  Start.EntryStatus = Entry (ImageHandle, gSystemTable);
  return Start;
}
