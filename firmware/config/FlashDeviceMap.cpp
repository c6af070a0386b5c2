// Flash device map queries. Nothing is cached: every query reads the PCD and validates the table again.
#include "config/FlashDeviceMap.h"
#include "Protocols.h"
#include "base/BaseLib.h"
#include "services/PcdAccess.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

BOOLEAN mFlashMapAtRuntime;
EFI_EVENT mFlashMapExitBootServicesEvent;

static const FLASH_MAP_HEADER *
FlashMapTable ()
{
  return (const FLASH_MAP_HEADER *)(UINTN)GetPcd64 (&gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN);
}

static BOOLEAN
HasSignature (const FLASH_MAP_HEADER *Header)
{
  return Header->Signature[0] == FLASH_MAP_SIGNATURE_0 && Header->Signature[1] == FLASH_MAP_SIGNATURE_1 &&
         Header->Signature[2] == FLASH_MAP_SIGNATURE_2 && Header->Signature[3] == FLASH_MAP_SIGNATURE_3;
}

// The step must be at least one entry, so that no walk can loop; where the entries end is the walk's
// concern.
static EFI_STATUS
ValidateFlashMap (const FLASH_MAP_HEADER **Table)
{
  const FLASH_MAP_HEADER *Header = FlashMapTable ();
  if (Header == nullptr || !HasSignature (Header)) {
    return EFI_NOT_FOUND;
  }

  UINT8 Sum = 0;
  const UINT8 *Bytes = (const UINT8 *)Header;
  for (UINTN Index = 0; Index < sizeof (FLASH_MAP_HEADER); Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  if (Sum != 0) {
    return EFI_SECURITY_VIOLATION;
  }

  if (Header->EntrySize < sizeof (FLASH_MAP_ENTRY)) {
    return EFI_VOLUME_CORRUPTED;
  }

  *Table = Header;
  return EFI_SUCCESS;
}

// Visits the entries in table order; the visitor returns TRUE to stop the walk at the entry it was given.
// The walk ends at the first entry whose used bytes do not all lie within the table's length, so that
// nothing past the table is read. The offsets are 32-bit values summed in 64 bits: no wrap.
template <typename Visitor>
static const FLASH_MAP_ENTRY *
WalkFlashMap (const FLASH_MAP_HEADER *Header, Visitor Visit)
{
  const UINT8 *Start = (const UINT8 *)Header;
  for (UINT64 Offset = Header->EntriesOffset; Offset + sizeof (FLASH_MAP_ENTRY) <= Header->Length; Offset += Header->EntrySize) {
    const FLASH_MAP_ENTRY *Entry = (const FLASH_MAP_ENTRY *)(Start + Offset);
    if ((Entry->Attributes & FLASH_MAP_ENTRY_NOT_IN_USE) == 0 && Visit (Entry)) {
      return Entry;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI
GetFlashMapEntryCount (UINT8 *Count)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  const FLASH_MAP_HEADER *Header = nullptr;
  EFI_STATUS Status = ValidateFlashMap (&Header);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT8 InUse = 0;
  WalkFlashMap (Header, [&] (const FLASH_MAP_ENTRY *) {
    InUse++;
    return FALSE;
  });
  *Count = InUse;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
GetFlashMapEntry (const EFI_GUID *RegionType, UINT8 Instance, EFI_GUID *Identifier, UINT64 *Offset, UINT64 *Size,
                  UINT32 *Attributes)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if (Instance == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const FLASH_MAP_HEADER *Header = nullptr;
  EFI_STATUS Status = ValidateFlashMap (&Header);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT8 Seen = 0;
  const FLASH_MAP_ENTRY *Entry = WalkFlashMap (Header, [&] (const FLASH_MAP_ENTRY *Candidate) {
    if (CompareMem (&Candidate->RegionType, RegionType, sizeof (EFI_GUID)) != 0) {
      return FALSE;
    }
    Seen++;
    return (BOOLEAN)(Seen == Instance);
  });
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }

  CopyMem (Identifier, &Entry->Identifier, sizeof (EFI_GUID));
  *Offset = ReadUnalignedUint64 (Entry->Offset);
  *Size = ReadUnalignedUint64 (Entry->Size);
  *Attributes = Entry->Attributes;
  return EFI_SUCCESS;
}

UINT64 EFIAPI
GetFlashMapBase ()
{
  const FLASH_MAP_HEADER *Header = FlashMapTable ();
  if (Header == nullptr || !HasSignature (Header)) {
    return 0;
  }
  return ReadUnalignedUint64 (Header->BaseAddress);
}

EFI_STATUS EFIAPI
GetFlashRegionByType (const EFI_GUID *RegionType, UINT8 Instance, UINT64 *Address, UINT64 *Size)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  EFI_GUID Identifier;
  UINT64 Offset = 0;
  UINT64 RegionSize = 0;
  UINT32 Attributes = 0;
  if (EFI_ERROR (GetFlashMapEntry (RegionType, Instance, &Identifier, &Offset, &RegionSize, &Attributes))) {
    return EFI_NOT_FOUND;
  }
  *Address = GetFlashMapBase () + Offset;
  *Size = RegionSize;
  return EFI_SUCCESS;
}

UINT64 EFIAPI
GetFlashRegionAddressByType (const EFI_GUID *RegionType, UINT8 Instance)
{
  UINT64 Address = 0;
  UINT64 Size = 0;
  return EFI_ERROR (GetFlashRegionByType (RegionType, Instance, &Address, &Size)) ? 0 : Address;
}

EFI_STATUS EFIAPI
GetFlashRegionById (const EFI_GUID *RegionType, const EFI_GUID *Identifier, UINT8 Instance, UINT64 *Address,
                    UINT64 *Size)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  // Instances count from 1, as for the other lookups.
  if (Instance == 0) {
    return EFI_NOT_FOUND;
  }
  UINT8 Count = 0;
  if (EFI_ERROR (GetFlashMapEntryCount (&Count))) {
    return EFI_NOT_FOUND;
  }

  UINT8 Matches = 0;
  for (UINTN TypeInstance = 1; TypeInstance <= Count; TypeInstance++) {
    EFI_GUID EntryIdentifier;
    UINT64 Offset = 0;
    UINT64 RegionSize = 0;
    UINT32 Attributes = 0;
    if (EFI_ERROR (GetFlashMapEntry (RegionType, (UINT8)TypeInstance, &EntryIdentifier, &Offset, &RegionSize,
                                     &Attributes))) {
      return EFI_NOT_FOUND;
    }
    if (CompareMem (&EntryIdentifier, Identifier, sizeof (EFI_GUID)) == 0 && ++Matches == Instance) {
      *Address = GetFlashMapBase () + Offset;
      *Size = RegionSize;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

UINT64 EFIAPI
GetFlashRegionAddressById (const EFI_GUID *RegionType, const EFI_GUID *Identifier, UINT8 Instance)
{
  UINT64 Address = 0;
  UINT64 Size = 0;
  return EFI_ERROR (GetFlashRegionById (RegionType, Identifier, Instance, &Address, &Size)) ? 0 : Address;
}

UINT64 EFIAPI
GetFlashRegionSizeById (const EFI_GUID *RegionType, const EFI_GUID *Identifier, UINT8 Instance)
{
  UINT64 Address = 0;
  UINT64 Size = 0;
  return EFI_ERROR (GetFlashRegionById (RegionType, Identifier, Instance, &Address, &Size)) ? 0 : Size;
}

EFI_STATUS EFIAPI
FlashMapLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  if (LocateSmmBase2AndAskInSmm (SmmBase2AnyNonError, &SmmBase2)) {
    // Inside SMM there is no ExitBootServices to follow; the table is only asked for.
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    return SmmBase2->GetSmstLocation (SmmBase2, &Smst);
  }

  // The creation's status is no failure of the library; an event it did not create is none to close.
  if (EFI_ERROR (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FlashMapExitBootServicesNotify, nullptr,
                                     &gEfiEventExitBootServicesGuid, &mFlashMapExitBootServicesEvent))) {
    mFlashMapExitBootServicesEvent = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FlashMapLibDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (mFlashMapExitBootServicesEvent != nullptr) {
    gBS->CloseEvent (mFlashMapExitBootServicesEvent);
    mFlashMapExitBootServicesEvent = nullptr;
  }
  return EFI_SUCCESS;
}

void EFIAPI
FlashMapExitBootServicesNotify (EFI_EVENT Event, void *Context)
{
  gBS->CloseEvent (mFlashMapExitBootServicesEvent);
  // Forget the closed event so that a later destructor does not close it a second time.
  mFlashMapExitBootServicesEvent = nullptr;
  mFlashMapAtRuntime = 1;
}
