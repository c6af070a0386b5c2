// The machine's status code listener: debug message records are formatted (the image formats
// nothing), assertion records printed, each line on COM1 as "  | ...". Every pointer a record carries
// must lie in SMRAM; one that does not is a platform fault, never followed.
#include "smm/SmmCore.h"
#include "common/Serial.h"
#include "format/debug_format.h"
#include "format/status_record.h"

UINT32 gDebugMessages;
UINT32 gAssertionReports;
CHAR8 gFirstAssertion[Q35_ASSERTION_TEXT_SIZE];

namespace {

using format::kAssertLineOffset;
using format::kAssertTextOffset;
using format::kDebugRecordSize;

CHAR8 mLine[200];
UINTN mLineLength;

void
Put (CHAR8 C)
{
  if (C == '\n') {
    if (mLineLength != 0) {
      mLine[mLineLength] = 0;
      Print ("  | %s\n", mLine);
    }
    mLineLength = 0;
    return;
  }
  if (mLineLength + 1 < sizeof (mLine)) {
    mLine[mLineLength++] = C;
  }
}
void
PutText (const CHAR8 *Text)
{
  for (; *Text != 0; Text++) {
    Put (*Text);
  }
}

// An ASCII text inside SMRAM, or null.
const CHAR8 *
SmramText (UINT64 Address)
{
  for (UINT64 A = Address;; A++) {
    if (!InSmram (A, 1)) {
      return nullptr;
    }
    if (*(const CHAR8 *)(UINTN)A == 0) {
      return (const CHAR8 *)(UINTN)Address;
    }
  }
}

// The arguments and what they point at must lie in SMRAM: an argument slot outside it is a platform
// fault (read as 0), a string outside it is printed as such.
void
FormatMessage (const CHAR8 *Format, UINT64 Args)
{
  format::DebugSource Source;
  Source.context = &Args;
  Source.nextArgument = [] (void *Context, uint64_t *Value) {
    UINT64 &At = *(UINT64 *)Context;
    if (!InSmram (At, 8)) {
      PlatformFault ("debug message argument outside SMRAM at %llx", At);
      return false;
    }
    *Value = *(const UINT64 *)(UINTN)At;
    At += 8;
    return true;
  };
  Source.read = [] (void *Context, uint64_t Address, void *Out, size_t Size) {
    if (!InSmram (Address, Size)) {
      return false;
    }
    for (size_t I = 0; I < Size; I++) {
      ((UINT8 *)Out)[I] = ((const UINT8 *)(UINTN)Address)[I];
    }
    return true;
  };
  Source.unreadableString = "<text outside SMRAM>";
  format::CharSink Sink{ nullptr, [] (void *, char C) { Put (C); } };
  UINTN Length = 0;
  while (Format[Length] != 0) {
    Length++;
  }
  format::formatDebugMessage (Format, Length, Source, Sink);
}

}  // namespace

EFI_STATUS
ListenStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                  const EFI_STATUS_CODE_DATA *Data)
{
  if (Data == nullptr) {
    return EFI_SUCCESS;
  }
  if (!InSmram ((UINT64)(UINTN)Data, sizeof (EFI_STATUS_CODE_DATA)) ||
      !InSmram ((UINT64)(UINTN)Data, (UINT64)Data->HeaderSize + Data->Size)) {
    PlatformFault ("status code data outside SMRAM at %p", (const void *)Data);
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = (const UINT8 *)Data + Data->HeaderSize;
  UINT32 Class = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (Class == EFI_DEBUG_CODE && SameGuid (&Data->Type, &gEfiStatusCodeDataTypeDebugGuid) && Data->Size >= kDebugRecordSize) {
    UINT64 FormatAddress, Args;
    __builtin_memcpy (&FormatAddress, Bytes + format::kDebugRecordFormat, 8);
    __builtin_memcpy (&Args, Bytes + format::kDebugRecordArgs, 8);
    const CHAR8 *Format = SmramText (FormatAddress);
    if (Format == nullptr) {
      PlatformFault ("debug message format outside SMRAM at %llx", FormatAddress);
      return EFI_INVALID_PARAMETER;
    }
    gDebugMessages++;
    FormatMessage (Format, Args);
  } else if (Class == EFI_ERROR_CODE && Data->Size >= kAssertTextOffset + 2 && SameGuid (&Data->Type, &gEfiStatusCodeSpecificDataGuid)) {
    UINT32 Line;
    __builtin_memcpy (&Line, Bytes + kAssertLineOffset, 4);
    // Module, file and expression: zero-terminated texts from offset 40, cut at the record's end.
    CHAR8 Text[180];
    UINTN Length = 0;
    UINTN Zeros = 0;
    for (UINTN I = kAssertTextOffset; I < Data->Size && Length + 1 < sizeof (Text); I++) {
      CHAR8 C = (CHAR8)Bytes[I];
      if (C == 0) {
        if (++Zeros == 1) {
          SPrint (Text + Length, sizeof (Text) - Length, "(%u): ", Line);
          while (Text[Length] != 0) {
            Length++;
          }
          continue;
        }
        break;
      }
      Text[Length++] = C;
    }
    Text[Length] = 0;
    if (gAssertionReports++ == 0) {
      SPrint (gFirstAssertion, sizeof (gFirstAssertion), "ASSERT %s", Text);
    }
    PutText ("ASSERT ");
    PutText (Text);
    Put ('\n');
  } else if (Class == EFI_ERROR_CODE) {
    CHAR8 Out[64];
    SPrint (Out, sizeof (Out), FORMAT_ERROR_CODE_LINE, Type, Value, Instance);
    PutText (Out);
  }
  return EFI_SUCCESS;
}
