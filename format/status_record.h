// The status-code records the driver reports, as both platforms' listeners read them (the
// simulator's sim/diagnostics/status_code_listener.cpp and the q35 machine's
// testbed/q35/smm/StatusCodeListener.cpp): the layout written once, apart from the firmware's own
// headers, so that a listener reads what the bytes say and not what the driver meant. Header only,
// freestanding.
#pragma once
#include "Base.h"

namespace format {

// EFI_STATUS_CODE_DATA: HeaderSize (2 bytes), Size (2), the data's type GUID (16); the data follow
// HeaderSize bytes after the record's start.
inline constexpr UINTN kStatusHeaderSize = 20;

// A debug message (data type gEfiStatusCodeDataTypeDebugGuid): the error level, the format's
// address, the arguments' address (one 8-byte slot each) and a BASE_LIST address, in 32 bytes.
inline constexpr UINTN kDebugRecordErrorLevel = 0;
inline constexpr UINTN kDebugRecordFormat = 8;
inline constexpr UINTN kDebugRecordArgs = 16;
inline constexpr UINTN kDebugRecordBaseList = 24;
inline constexpr UINTN kDebugRecordSize = 32;

// An assertion (gEfiStatusCodeSpecificDataGuid on an error code): the line number at 20, then the
// zero-terminated file name and expression from 40.
inline constexpr UINTN kAssertLineOffset = 20;
inline constexpr UINTN kAssertTextOffset = 40;

// The console line of any other error code: type, value, instance.
#define FORMAT_ERROR_CODE_LINE "ERROR: C%08X:V%08X I%X\n"

}  // namespace format
