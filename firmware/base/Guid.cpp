// GUIDs compared and copied as two 64-bit halves.
#include "base/BaseLib.h"

// Bytes 8 to 15; a null GUID stays null so the unaligned read reports it and reads nothing.
static const void *
HighHalf (const EFI_GUID *Guid)
{
  return Guid == nullptr ? nullptr : (const UINT8 *)Guid + 8;
}

BOOLEAN EFIAPI
CompareGuid (const EFI_GUID *Guid1, const EFI_GUID *Guid2)
{
  UINT64 LowPartOfGuid1 = ReadUnalignedUint64 (Guid1);
  UINT64 LowPartOfGuid2 = ReadUnalignedUint64 (Guid2);
  UINT64 HighPartOfGuid1 = ReadUnalignedUint64 (HighHalf (Guid1));
  UINT64 HighPartOfGuid2 = ReadUnalignedUint64 (HighHalf (Guid2));
  return (BOOLEAN)(LowPartOfGuid1 == LowPartOfGuid2 && HighPartOfGuid1 == HighPartOfGuid2);
}

EFI_GUID *EFIAPI
CopyGuid (EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid)
{
  WriteUnalignedUint64 (DestinationGuid, ReadUnalignedUint64 (SourceGuid));
  WriteUnalignedUint64 ((void *)HighHalf (DestinationGuid), ReadUnalignedUint64 (HighHalf (SourceGuid)));
  return DestinationGuid;
}
