// The CSM side the driver's start-up uses: the Legacy BIOS protocol (FarCall86 runs our
// Compatibility16 BIOS and the hook on the CPU in real mode), the Legacy Region2 protocol (the PAM
// registers) and the firmware volume protocol over the volume in the ROM.
#include "PiFirmwareVolume.h"
#include "dxe/BootServices.h"
#include "common/Chipset.h"
#include "common/Io.h"
#include "common/Serial.h"
#include "smm/CallLog.h"
#include "smm/ServiceRecords.h"
#include "format/volume.h"

#pragma clang section bss = ".boot.bss" data = ".boot.data" rodata = ".boot.rodata" text = ".boot.text"

namespace {

// Where the variant bios-call-hangs sends the allocation call: a loop in free conventional memory.
constexpr UINT32 kHangLoop = 0x500;

BOOLEAN
SmramLocked ()
{
  return (PciRead8 (MCH_DEVICE, 0, MCH_SMRAM) & SMRAM_D_LCK) != 0;
}

// Legacy BIOS. Real mode runs code outside SMRAM: allowed while the platform boots, refused once
// SMRAM is locked (an SMI handler must never call out of SMRAM).
// The registers after the call are its outputs, with the carry set as well as clear (then they hold
// the BIOS's error code); a refused call has none.
BOOLEAN
RunReal (CALL_LOG &Log, const CHAR8 *Service, EFI_IA32_REGISTER_SET *Regs, UINT32 Target, UINT32 Kind, void *Stack, UINTN StackSize)
{
  if (Regs == nullptr || (Stack != nullptr && StackSize != 0)) {
    PlatformFault ("%s: %s", Service, Regs == nullptr ? "no register set" : "stack arguments are not supported");
    return TRUE;
  }
  if (SmramLocked ()) {
    PlatformFault ("%s after the SMRAM lock: refused", Service);
    return TRUE;
  }
  // The BIOS's allocation call, which the variants below change (AX is its function only before the call).
  const BOOLEAN Allocation = Kind == Q35_THUNK_FAR_CALL && Regs->X.AX == Legacy16GetTableAddress;
  const UINT32 Called = Target;
  // The variant whose BIOS never returns from the allocation call: it is sent into a loop of its own.
  if (Allocation && IsVariant ("bios-call-hangs")) {
    *(volatile UINT16 *)(UINTN)kHangLoop = 0xFEEB;  // jmp $
    Target = kHangLoop;
  }
  // A far call is bounded as in the simulator: one that never returns is abandoned and said, and
  // answers failure, instead of hanging the machine.
  if (Kind == Q35_THUNK_FAR_CALL) {
    UINT64 Stop = CallRealBounded (Regs, Target, Q35_BIOS_CALL_BOUND);
    if (Stop != 0) {
      PlatformFault ("%s %04X:%04X: instruction bound of %u exceeded at %04X:%04X", Service, (unsigned)(Called >> 16), (unsigned)(Called & 0xFFFF),
                     Q35_BIOS_CALL_BOUND, (unsigned)((Stop >> 16) & 0xFFFF), (unsigned)(Stop & 0xFFFF));
      return TRUE;
    }
  } else {
    CallReal (Regs, Target, Kind);
  }
  // The variant whose BIOS raises the hook's SMI inside the allocation call: in SMM, the chipset holds it.
  if (Allocation && IsVariant ("smi-in-entry")) {
    OutByte (APM_CNT, 0xC1);
  }
  // The variant whose BIOS answers the allocation with room on itself: its dispatcher, F000:E010,
  // outside the E0000h block that was asked for.
  if (Allocation && IsVariant ("room-on-the-bios")) {
    Regs->X.DS = 0xF000;
    Regs->X.BX = 0xE010;
  }
  Log.OutRegisters (Regs);
  return (Regs->E.EFlags & EFI_FLAGS_CARRY) != 0;
}
BOOLEAN EFIAPI
Int86 (EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt, EFI_IA32_REGISTER_SET *Regs)
{
  Q35_CALL (LegacyBiosInt86);
  Log.Value (BiosInt).Input ("register set", Regs, sizeof (*Regs));
  Q35_INJECT_BOOLEAN;
  return Log.EndBoolean (RunReal (Log, Log.Service (), Regs, BiosInt, Q35_THUNK_INT, nullptr, 0));
}
UINT32 mFarCalls;
UINT32 mFarCallTargets[Q35_FAR_CALLS_KEPT];

BOOLEAN EFIAPI
FarCall86 (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs, void *Stack, UINTN StackSize)
{
  if (mFarCalls < Q35_FAR_CALLS_KEPT) {
    mFarCallTargets[mFarCalls] = ((UINT32)Segment << 16) | Offset;
  }
  mFarCalls++;
  Q35_CALL (LegacyBiosFarCall86);
  Log.Value (Segment).Value (Offset).Input ("register set", Regs, sizeof (*Regs)).Input ("stack", Stack, StackSize);
  Q35_INJECT_BOOLEAN;
  return Log.EndBoolean (RunReal (Log, Log.Service (), Regs, ((UINT32)Segment << 16) | Offset, Q35_THUNK_FAR_CALL, Stack, StackSize));
}
EFI_STATUS EFIAPI
LegacyNotProvided ()
{
  return EFI_UNSUPPORTED;
}
EFI_LEGACY_BIOS_PROTOCOL mLegacyBios;

// Legacy Region2 over the PAM registers.
EFI_STATUS EFIAPI
LegacyRegionDecode (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity, BOOLEAN *On)
{
  Q35_CALL (LegacyRegion2Decode);
  Log.Value (Start).Value (Length);
  Q35_INJECT (EFI_DEVICE_ERROR);
  if (On == nullptr) {
    return Log.End (EFI_INVALID_PARAMETER);
  }
  return Log.End (ChangeLegacyRegion (Start, Length, *On ? RegionDecodeOn : RegionDecodeOff, Granularity));
}
EFI_STATUS
LockRegion (UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  // The broken variant answers success and leaves the region writable.
  if (IsVariant ("region-lock-ignored")) {
    return EFI_SUCCESS;
  }
  return ChangeLegacyRegion (Start, Length, RegionLock, Granularity);
}
EFI_STATUS EFIAPI
LegacyRegionLock (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  Q35_CALL (LegacyRegion2Lock);
  Log.Value (Start).Value (Length);
  EFI_STATUS Status = LockRegion (Start, Length, Granularity);
  return Log.End (Log.Injected () ? EFI_DEVICE_ERROR : Status);
}
EFI_STATUS EFIAPI
LegacyRegionBootLock (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  Q35_CALL (LegacyRegion2BootLock);
  Log.Value (Start).Value (Length);
  EFI_STATUS Status = LockRegion (Start, Length, Granularity);
  return Log.End (Log.Injected () ? EFI_DEVICE_ERROR : Status);
}
EFI_STATUS EFIAPI
LegacyRegionUnLock (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  Q35_CALL (LegacyRegion2UnLock);
  Log.Value (Start).Value (Length);
  Q35_INJECT (EFI_DEVICE_ERROR);
  // The variants whose unlock fails leave the PAM registers read-only.
  if (IsVariant ("unlock-fails") || IsVariant ("unlock-fails-earlier-copy")) {
    return Log.End (EFI_DEVICE_ERROR);
  }
  return Log.End (ChangeLegacyRegion (Start, Length, RegionUnlock, Granularity));
}
EFI_LEGACY_REGION2_PROTOCOL mLegacyRegion2 = { LegacyRegionDecode, LegacyRegionLock, LegacyRegionBootLock, LegacyRegionUnLock, (void *)LegacyNotProvided };

// Firmware volume: the ROM's copy of the volume (flash, read in place).
format::Bytes mVolume;

// The contents of a valid file of the volume, read as every reader of volumes reads them; a volume
// the walker refuses is corrupted, as the simulator answers.
EFI_STATUS
FindContents (const EFI_GUID *Name, UINT8 *Type, format::Bytes *Contents)
{
  format::VolumeFile File;
  format::VolumeRefusal Refusal;
  if (!format::findFile (mVolume, format::kPlatformVolumes, Name, 0, &File, &Refusal)) {
    return Refusal.fault == format::VolumeFault::None ? EFI_NOT_FOUND : EFI_VOLUME_CORRUPTED;
  }
  *Type = File.type;
  *Contents = format::fileData (mVolume, File);
  return EFI_SUCCESS;
}

EFI_STATUS
ReturnBytes (const UINT8 *Data, UINTN Size, void **Buffer, UINTN *BufferSize)
{
  if (*Buffer == nullptr) {
    *Buffer = BootPoolAllocate (Size);
    if (*Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *BufferSize = Size;
  }
  UINTN Copy = *BufferSize < Size ? *BufferSize : Size;
  for (UINTN I = 0; I < Copy; I++) {
    ((UINT8 *)*Buffer)[I] = Data[I];
  }
  return Copy < Size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// A read's outputs: the size written back and a file's type, also with a warning, and the data read
// when it succeeded into a buffer (without one, the size alone was asked). An error hands nothing back.
void
LogReadOutputs (CALL_LOG &Log, EFI_STATUS Status, void *const *Buffer, const UINTN *BufferSize, const EFI_FV_FILETYPE *Type)
{
  if (EFI_ERROR (Status)) {
    return;
  }
  Log.Out ("size", *BufferSize);
  if (Type != nullptr) {
    Log.Out ("type", *Type);
  }
  if (Status == EFI_SUCCESS && Buffer != nullptr) {
    Log.OutDigest ("data", *Buffer, *BufferSize);
  }
}

EFI_STATUS
ReadVolumeFile (const EFI_GUID *Name, void **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                UINT32 *AuthenticationStatus)
{
  if (Name == nullptr || FoundType == nullptr || FileAttributes == nullptr || AuthenticationStatus == nullptr ||
      (Buffer != nullptr && BufferSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  format::Bytes Data;
  EFI_STATUS Status = FindContents (Name, FoundType, &Data);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {
    *BufferSize = Data.size;
    return EFI_SUCCESS;
  }
  return ReturnBytes (Data.data, Data.size, Buffer, BufferSize);
}
EFI_STATUS EFIAPI
ReadFile (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, void **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
          EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus)
{
  Q35_CALL (Fv2ReadFile);
  Log.Guid (Name).Input ("buffer pointer", Buffer, sizeof (*Buffer));
  Q35_INJECT (EFI_NOT_FOUND);
  EFI_STATUS Status = ReadVolumeFile (Name, Buffer, BufferSize, FoundType, FileAttributes, AuthenticationStatus);
  LogReadOutputs (Log, Status, Buffer, BufferSize, FoundType);
  return Log.End (Status);
}

EFI_STATUS
ReadVolumeSection (const EFI_GUID *Name, EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void **Buffer, UINTN *BufferSize,
                   UINT32 *AuthenticationStatus)
{
  if (Name == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr || SectionInstance != 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Type;
  format::Bytes Data;
  EFI_STATUS Status = FindContents (Name, &Type, &Data);
  format::FileSection Section;
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (!format::findSection (Data, SectionType, &Section)) {
    return EFI_NOT_FOUND;
  }
  *AuthenticationStatus = 0;
  format::Bytes Contents = format::sectionData (Data, Section);
  return ReturnBytes (Contents.data, Contents.size, Buffer, BufferSize);
}
EFI_STATUS EFIAPI
ReadSection (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
             void **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus)
{
  Q35_CALL (Fv2ReadSection);
  Log.Guid (Name).Value (SectionType).Value (SectionInstance);
  Q35_INJECT (EFI_DEVICE_ERROR);
  EFI_STATUS Status = ReadVolumeSection (Name, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus);
  LogReadOutputs (Log, Status, Buffer, BufferSize, nullptr);
  return Log.End (Status);
}

EFI_FIRMWARE_VOLUME2_PROTOCOL mVolumeProtocol;

}  // namespace

void
ListFarCalls (volatile CommPage *Page)
{
  Page->FarCalls = mFarCalls;
  for (UINTN I = 0; I < Q35_FAR_CALLS_KEPT; I++) {
    Page->FarCallTargets[I] = mFarCallTargets[I];
  }
}

void
InstallLegacyProtocols (const void *Volume, UINTN VolumeSize, EFI_HANDLE *VolumeHandle)
{
  FillTable (&mLegacyBios, 0, sizeof (mLegacyBios), (void *)LegacyNotProvided);
  mLegacyBios.Int86 = Int86;
  mLegacyBios.FarCall86 = FarCall86;
  EFI_HANDLE Handle = nullptr;
  InstallBootProtocol (&Handle, &gEfiLegacyBiosProtocolGuid, &mLegacyBios);
  InstallBootProtocol (&Handle, &gEfiLegacyRegion2ProtocolGuid, &mLegacyRegion2);

  mVolume = { (const UINT8 *)Volume, VolumeSize };
  mVolumeProtocol.GetVolumeAttributes = (void *)LegacyNotProvided;
  mVolumeProtocol.SetVolumeAttributes = (void *)LegacyNotProvided;
  mVolumeProtocol.ReadFile = ReadFile;
  mVolumeProtocol.ReadSection = ReadSection;
  mVolumeProtocol.WriteFile = (void *)LegacyNotProvided;
  mVolumeProtocol.GetNextFile = (void *)LegacyNotProvided;
  mVolumeProtocol.KeySize = 0;
  mVolumeProtocol.ParentHandle = nullptr;
  mVolumeProtocol.GetInfo = (void *)LegacyNotProvided;
  mVolumeProtocol.SetInfo = (void *)LegacyNotProvided;
  *VolumeHandle = nullptr;
  InstallBootProtocol (VolumeHandle, &gEfiFirmwareVolume2ProtocolGuid, &mVolumeProtocol);

  NameBootObject (&mLegacyBios, sizeof (mLegacyBios), "Legacy BIOS protocol");
  NameBootObject (&mLegacyRegion2, sizeof (mLegacyRegion2), "Legacy Region2 protocol");
  NameBootObject (&mVolumeProtocol, sizeof (mVolumeProtocol), "firmware volume protocol");
  NameBootEntry ((const void *)Int86, format::Service::LegacyBiosInt86);
  NameBootEntry ((const void *)FarCall86, format::Service::LegacyBiosFarCall86);
  NameBootEntry ((const void *)LegacyNotProvided, "a legacy service this machine does not provide");
  NameBootEntry ((const void *)LegacyRegionDecode, format::Service::LegacyRegion2Decode);
  NameBootEntry ((const void *)LegacyRegionLock, format::Service::LegacyRegion2Lock);
  NameBootEntry ((const void *)LegacyRegionBootLock, format::Service::LegacyRegion2BootLock);
  NameBootEntry ((const void *)LegacyRegionUnLock, format::Service::LegacyRegion2UnLock);
  NameBootEntry ((const void *)ReadFile, format::Service::Fv2ReadFile);
  NameBootEntry ((const void *)ReadSection, format::Service::Fv2ReadSection);
}
