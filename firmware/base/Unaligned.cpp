// 64-bit reads and writes at any alignment: one access each, which x86-64 allows.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseLib/Unaligned"

// A one-byte-aligned view of a 64-bit word: the compiler emits a single unaligned move.
typedef UINT64 UNALIGNED_UINT64 __attribute__ ((aligned (1), may_alias));

UINT64 EFIAPI
ReadUnalignedUint64 (const void *Buffer)
{
  ASSERT_TEXT (Buffer != nullptr, "Buffer != ((void *) 0)");
  if (Buffer == nullptr) {
    return 0;
  }
  return *(const UNALIGNED_UINT64 *)Buffer;
}

UINT64 EFIAPI
WriteUnalignedUint64 (void *Buffer, UINT64 Value)
{
  ASSERT_TEXT (Buffer != nullptr, "Buffer != ((void *) 0)");
  if (Buffer == nullptr) {
    return Value;
  }
  *(UNALIGNED_UINT64 *)Buffer = Value;
  return Value;
}
