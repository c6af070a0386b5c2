// Debug messages and assertion reports leave the image as status codes; the platform's listener formats them.
#include "diagnostics/Debug.h"
#include "BuildSettings.h"
#include "Guids.h"
#include "Protocols.h"
#include "base/BaseLib.h"
#include "diagnostics/DebugLevel.h"
#include "diagnostics/ReportStatusCode.h"

#define DEBUG_SOURCE_PATH "Library/PeiDxeDebugLibReportStatusCode/DebugLib"

BOOLEAN EFIAPI
IsAssertEnabled ()
{
  return (PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}

BOOLEAN EFIAPI
IsPrintEnabled ()
{
  return (PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}

BOOLEAN EFIAPI
IsPrintLevelAllowed (UINTN ErrorLevel)
{
  return (ErrorLevel & PCD_FIXED_PRINT_LEVEL_MASK) != 0;
}

void EFIAPI
DebugPrint (UINTN ErrorLevel, const CHAR8 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  ReportDebugMessage (ErrorLevel, Format, Marker, nullptr);
  VA_END (Marker);
}

void EFIAPI
ReportDebugMessage (UINTN ErrorLevel, const CHAR8 *Format, VA_LIST VaListMarker, void *BaseListMarker)
{
  ASSERT_TEXT (Format != nullptr, "Format != ((void *) 0)");
  // The listener would have nothing to format.
  if (Format == nullptr) {
    return;
  }
  if ((ErrorLevel & GetDebugMessageLevel ()) == 0) {
    return;
  }

  DEBUG_MESSAGE_RECORD Record;
  Record.ErrorLevel = (UINT32)ErrorLevel;
  Record.Reserved = 0;  // the record may leave SMRAM: no stack contents with it
  Record.Format = Format;
  Record.VaListMarker = VaListMarker;
  Record.BaseListMarker = BaseListMarker;
  if (DebugCodesEnabled ()) {
    ReportStatusCodeWithData (EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED, 0, nullptr,
                              &gEfiStatusCodeDataTypeDebugGuid, &Record, sizeof (Record));
  }
}

// Copies Size bytes of a text (its first Size - 1 characters and a closing zero); Size is at least 1.
static void
PutAssertText (UINT8 *Destination, const CHAR8 *Text, UINTN Size)
{
  if (Size > 1) {
    CopyMem (Destination, Text, Size - 1);
  }
  Destination[Size - 1] = 0;
}

void EFIAPI
DebugAssert (const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description)
{
  UINT8 Buffer[DEBUG_ASSERT_RECORD_SIZE];
  // The record may leave SMRAM: the fields left undefined go out as zeros, never as stack contents.
  ZeroMem (Buffer, sizeof (Buffer));

  UINTN NameSize = AsciiStringSize (MODULE_BASE_NAME) + 2;  // "[" name "] ", no zero
  // A missing text goes out empty rather than being read through a null pointer.
  UINTN FileSize = FileName != nullptr ? AsciiStringSize (FileName) : 1;
  UINTN TextSize = Description != nullptr ? AsciiStringSize (Description) : 1;

  const UINTN Limit = DEBUG_ASSERT_RECORD_SIZE;
  const UINTN Base = DEBUG_ASSERT_TEXT_OFFSET;
  if (Base + NameSize + FileSize + TextSize > Limit) {
    NameSize = 0;
    if (Base + FileSize + TextSize > Limit) {
      if (Base + FileSize < Limit) {
        TextSize = Limit - Base - FileSize;
      } else {
        FileSize = Limit - Base - 1;
        TextSize = 1;
      }
    }
  }

  UINT32 Line = (UINT32)LineNumber;
  CopyMem (&Buffer[DEBUG_ASSERT_LINE_OFFSET], &Line, sizeof (Line));

  UINT8 *Cursor = &Buffer[Base];
  if (NameSize != 0) {
    Cursor[0] = '[';
    CopyMem (Cursor + 1, MODULE_BASE_NAME, NameSize - 3);
    Cursor[NameSize - 2] = ']';
    Cursor[NameSize - 1] = ' ';
    Cursor += NameSize;
  }
  PutAssertText (Cursor, FileName, FileSize);
  Cursor += FileSize;
  PutAssertText (Cursor, Description, TextSize);

  if (ErrorCodesEnabled ()) {
    ReportStatusCodeWithData (EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE,
                              0, nullptr, nullptr, Buffer, Base + NameSize + FileSize + TextSize);
  }

  if ((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    RaiseBreakpoint ();
  } else if ((PCD_DEBUG_PROPERTY_MASK & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    DeadLoop ();
  }
}

void EFIAPI
RaiseBreakpoint ()
{
  __asm__ volatile("int3");
}

void EFIAPI
DeadLoop ()
{
  // Only a debugger that writes a non-zero value here releases the loop.
  volatile UINT64 Index = 0;
  while (Index == 0) {
  }
}
