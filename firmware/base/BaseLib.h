// Memory, string, GUID, list and unaligned routines used by every library instead of loops of their own.
#pragma once
#include "Base.h"

void *EFIAPI CopyMem (void *DestinationBuffer, const void *SourceBuffer, UINTN Length);
void *EFIAPI ZeroMem (void *Buffer, UINTN Length);
INTN EFIAPI CompareMem (const void *DestinationBuffer, const void *SourceBuffer, UINTN Length);
UINTN EFIAPI AsciiStringLength (const CHAR8 *String);
UINTN EFIAPI AsciiStringSize (const CHAR8 *String);
BOOLEAN EFIAPI CompareGuid (const EFI_GUID *Guid1, const EFI_GUID *Guid2);
EFI_GUID *EFIAPI CopyGuid (EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid);
LIST_ENTRY *EFIAPI InitListHead (LIST_ENTRY *ListHead);
UINT64 EFIAPI ReadUnalignedUint64 (const void *Buffer);
UINT64 EFIAPI WriteUnalignedUint64 (void *Buffer, UINT64 Value);

// Workers without argument tests, called only by the wrappers with a count of at least 1.
void *EFIAPI InternalCopyBytes (void *Destination, const void *Source, UINTN Count);
void *EFIAPI InternalZeroBytes (void *Buffer, UINTN Count);
INTN EFIAPI InternalCompareBytes (const void *Destination, const void *Source, UINTN Count);
