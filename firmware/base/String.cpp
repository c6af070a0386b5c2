// Lengths and sizes of zero-terminated ASCII strings.
#include "BuildSettings.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Override/Library/BaseLib/String"

UINTN EFIAPI
AsciiStringLength (const CHAR8 *String)
{
  ASSERT_TEXT (String != nullptr, "String != ((void *) 0)");
  // Nothing to measure: no read through a null pointer.
  if (String == nullptr) {
    return 0;
  }

  const UINTN Maximum = PCD_MAXIMUM_ASCII_STRING_LENGTH;
  UINTN Length = 0;
  for (; String[Length] != 0; Length++) {
    // Every character past the maximum is reported; the string is still measured to its end.
    if (Maximum != 0 && Length > Maximum) {
      ASSERT_TEXT (FALSE, "((BOOLEAN)(0==1))");
    }
  }
  return Length;
}

UINTN EFIAPI
AsciiStringSize (const CHAR8 *String)
{
  return AsciiStringLength (String) + 1;
}
