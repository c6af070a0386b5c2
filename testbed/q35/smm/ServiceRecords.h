// Pools and protocol databases, one kind for both environments: the SMM core keeps one of each in
// SMRAM, the boot side one of each in normal RAM.
#pragma once
#include "format/poison.h"
#include "smm/SmmCore.h"

// Pools hand out 16-byte aligned blocks after a header; freed blocks are not reused, so that a
// second free or a free of a foreign pointer is always seen.
constexpr UINT32 kBlockMagic = 0x4B4C4250;  // "PBLK"
constexpr UINT32 kFreedMagic = 0x44455246;  // "FRED"
struct BLOCK {
  UINT32 Magic;
  UINT32 Reserved;
  UINT64 Size;
};
static_assert (sizeof (BLOCK) == 16, "pool block header");

struct POOL {
  const CHAR8 *Name;
  UINT64 Base;
  UINT64 Size;
  UINT64 Next;
  BOOLEAN Poison;  // fresh blocks carry the poison pattern (the SMM pool: format/poison.h)
  // AllocatePool's answer: a block, or EFI_OUT_OF_RESOURCES.
  EFI_STATUS Answer (UINTN Bytes, void **Buffer)
  {
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Buffer = Allocate (Bytes);
    return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  void *Allocate (UINTN Bytes)
  {
    UINT64 Need = (sizeof (BLOCK) + Bytes + 15) & ~15ULL;
    if (Bytes > Size || Next + Need > Base + Size) {
      return nullptr;
    }
    BLOCK *Block = (BLOCK *)(UINTN)Next;
    Block->Magic = kBlockMagic;
    Block->Size = Bytes;
    Next += Need;
    if (Poison) {
      format::fillPoison ((UINT8 *)(Block + 1), Bytes);
    }
    return Block + 1;
  }
  bool Owns (const void *Buffer) const
  {
    UINT64 A = (UINT64)(UINTN)Buffer;
    // <= Next: a zero-byte block ends where it starts.
    return A >= Base + sizeof (BLOCK) && A <= Next && (A & 15) == 0;
  }
  EFI_STATUS Free (void *Buffer, const CHAR8 *Service)
  {
    if (!Owns (Buffer)) {
      PlatformFault ("%s(%p): not a block of the %s", Service, Buffer, Name);
      return EFI_INVALID_PARAMETER;
    }
    BLOCK *Block = (BLOCK *)Buffer - 1;
    if (Block->Magic != kBlockMagic) {
      PlatformFault ("%s(%p): %s", Service, Buffer, Block->Magic == kFreedMagic ? "freed twice" : "not a block start");
      return EFI_INVALID_PARAMETER;
    }
    Block->Magic = kFreedMagic;
    return EFI_SUCCESS;
  }
};

// Protocol databases: handles are small records of ours, so that a handle is checked before use.
constexpr UINT32 kHandleMagic = 0x4C444E48;  // "HNDL"
struct HANDLE_RECORD {
  UINT32 Magic;
};
struct PROTOCOL_ENTRY {
  HANDLE_RECORD *Handle;
  EFI_GUID Guid;
  void *Interface;
};
struct NOTIFY_ENTRY {
  EFI_GUID Guid;
  EFI_SMM_NOTIFY_FN Function;  // null once cancelled
};
constexpr UINTN kMaxEntries = 48;
struct DATABASE {
  HANDLE_RECORD Handles[16];
  UINTN HandleCount;
  PROTOCOL_ENTRY Entries[kMaxEntries];
  UINTN Count;
  NOTIFY_ENTRY Notifies[8];
  UINTN NotifyCount;

  bool IsHandle (EFI_HANDLE Handle) const
  {
    for (UINTN I = 0; I < HandleCount; I++) {
      if (Handle == &Handles[I]) {
        return true;
      }
    }
    return false;
  }
  EFI_STATUS Install (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface)
  {
    if (Handle == nullptr || Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (*Handle == nullptr) {
      if (HandleCount == sizeof (Handles) / sizeof (Handles[0])) {
        return EFI_OUT_OF_RESOURCES;
      }
      Handles[HandleCount].Magic = kHandleMagic;
      *Handle = &Handles[HandleCount++];
    } else if (!IsHandle (*Handle)) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (Entries[I].Handle == *Handle && SameGuid (&Entries[I].Guid, Guid)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (Count == kMaxEntries) {
      return EFI_OUT_OF_RESOURCES;
    }
    Entries[Count++] = { (HANDLE_RECORD *)*Handle, *Guid, Interface };
    for (UINTN I = 0; I < NotifyCount; I++) {
      if (Notifies[I].Function != nullptr && SameGuid (&Notifies[I].Guid, Guid)) {
        Notifies[I].Function (Guid, Interface, *Handle);
      }
    }
    return EFI_SUCCESS;
  }
  EFI_STATUS Locate (const EFI_GUID *Guid, void **Interface) const
  {
    if (Guid == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (SameGuid (&Entries[I].Guid, Guid)) {
        *Interface = Entries[I].Interface;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  EFI_STATUS OnHandle (EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface) const
  {
    if (Guid == nullptr || Interface == nullptr || !IsHandle (Handle)) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (Entries[I].Handle == Handle && SameGuid (&Entries[I].Guid, Guid)) {
        *Interface = Entries[I].Interface;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
};

// Fills every opaque entry of a table with Function, from the byte First on.
inline void
FillTable (void *Table, UINTN First, UINTN Size, void *Function)
{
  for (UINTN Offset = First; Offset + sizeof (void *) <= Size; Offset += sizeof (void *)) {
    *(void **)((UINT8 *)Table + Offset) = Function;
  }
}
