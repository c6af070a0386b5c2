/*
 * Reads fw_cfg items byte by byte through the selector and data ports. Finding a file walks the
 * directory item, whose numbers are big-endian, to get the key that FwCfgRead then selects.
 */
#include "common/FwCfg.h"

#include "common/Io.h"

namespace {

constexpr UINT16 kFwCfgSelector = 0x510;
constexpr UINT16 kFwCfgData = 0x511;
constexpr UINT16 kFwCfgFileDir = 0x19;

}  // namespace

void
FwCfgRead (UINT16 Key, void *Buffer, UINTN Size)
{
  // Selecting a key also rewinds its data to offset 0.
  OutWord (kFwCfgSelector, Key);
  for (UINTN I = 0; I < Size; I++) {
    ((UINT8 *)Buffer)[I] = InByte (kFwCfgData);
  }
}

BOOLEAN
FwCfgFindFile (const CHAR8 *Name, UINT16 *Key, UINT32 *Size)
{
  UINT32 Count;
  FwCfgRead (kFwCfgFileDir, &Count, 4);
  Count = __builtin_bswap32 (Count);
  for (UINT32 I = 0; I < Count; I++) {
    struct {
      UINT32 Size;
      UINT16 Select;
      UINT16 Reserved;
      CHAR8 Name[56];
    } Entry;
    // Nothing is selected here: the reads continue in the directory where the count ended.
    for (UINTN B = 0; B < sizeof (Entry); B++) {
      ((UINT8 *)&Entry)[B] = InByte (kFwCfgData);
    }
    UINTN C = 0;
    for (; C < 56 && Entry.Name[C] == Name[C] && Name[C] != 0; C++) {
    }
    if (C < 56 && Entry.Name[C] == 0 && Name[C] == 0) {
      *Key = __builtin_bswap16 (Entry.Select);
      *Size = __builtin_bswap32 (Entry.Size);
      return TRUE;
    }
  }
  return FALSE;
}

UINT32
FwCfgReadFile (const CHAR8 *Name, void *Buffer, UINT32 Size)
{
  UINT16 Key;
  UINT32 FileSize;
  if (!FwCfgFindFile (Name, &Key, &FileSize)) {
    return 0;
  }
  // A 100-byte file with Size 64 copies 64 bytes and still returns 100, so callers can detect
  // truncation.
  FwCfgRead (Key, Buffer, FileSize < Size ? FileSize : Size);
  return FileSize;
}
