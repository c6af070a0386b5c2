// Symbolic status names ("EFI_NOT_FOUND"), shared by the simulator's messages and the test machine's
// serial log, beside the texts of status_text.h. Header only, freestanding.
#pragma once
#include "Base.h"

namespace format {

// Indexed by the code without the error bit; a null entry has no name.
inline constexpr const CHAR8 *kStatusErrorNames[] = {
  nullptr,
  "EFI_LOAD_ERROR",
  "EFI_INVALID_PARAMETER",
  "EFI_UNSUPPORTED",
  "EFI_BAD_BUFFER_SIZE",
  "EFI_BUFFER_TOO_SMALL",
  "EFI_NOT_READY",
  "EFI_DEVICE_ERROR",
  "EFI_WRITE_PROTECTED",
  "EFI_OUT_OF_RESOURCES",
  "EFI_VOLUME_CORRUPTED",
  "EFI_VOLUME_FULL",
  "EFI_NO_MEDIA",
  "EFI_MEDIA_CHANGED",
  "EFI_NOT_FOUND",
  "EFI_ACCESS_DENIED",
  "EFI_NO_RESPONSE",
  "EFI_NO_MAPPING",
  "EFI_TIMEOUT",
  "EFI_NOT_STARTED",
  "EFI_ALREADY_STARTED",
  "EFI_ABORTED",
  "EFI_ICMP_ERROR",
  "EFI_TFTP_ERROR",
  "EFI_PROTOCOL_ERROR",
  "EFI_INCOMPATIBLE_VERSION",
  "EFI_SECURITY_VIOLATION",
  "EFI_CRC_ERROR",
  "EFI_END_OF_MEDIA",
  nullptr,
  nullptr,
  "EFI_END_OF_FILE",
  "EFI_INVALID_LANGUAGE",
  "EFI_COMPROMISED_DATA",
};

inline constexpr const CHAR8 *kStatusWarningNames[] = {
  "EFI_SUCCESS",
  "EFI_WARN_UNKNOWN_GLYPH",
  "EFI_WARN_DELETE_FAILURE",
  "EFI_WARN_WRITE_FAILURE",
  "EFI_WARN_BUFFER_TOO_SMALL",
};

// The name of a status, or null for one without a name.
constexpr const CHAR8 *
StatusName (EFI_STATUS Status)
{
  if (EFI_ERROR (Status)) {
    UINT64 Code = Status & ~MAX_BIT;
    return Code < sizeof (kStatusErrorNames) / sizeof (kStatusErrorNames[0]) ? kStatusErrorNames[Code] : nullptr;
  }
  return Status < sizeof (kStatusWarningNames) / sizeof (kStatusWarningNames[0]) ? kStatusWarningNames[Status]
                                                                                 : nullptr;
}

// The reverse of StatusName, from the same tables: false for a name no status has.
constexpr bool
StatusFromName (const CHAR8 *Name, EFI_STATUS *Status)
{
  auto same = [] (const CHAR8 *a, const CHAR8 *b) {
    while (*a != 0 && *a == *b) {
      a++;
      b++;
    }
    return *a == *b;
  };
  for (UINT64 Code = 0; Code < sizeof (kStatusErrorNames) / sizeof (kStatusErrorNames[0]); Code++) {
    if (kStatusErrorNames[Code] != nullptr && same (kStatusErrorNames[Code], Name)) {
      *Status = Code | MAX_BIT;
      return true;
    }
  }
  for (UINT64 Code = 0; Code < sizeof (kStatusWarningNames) / sizeof (kStatusWarningNames[0]); Code++) {
    if (same (kStatusWarningNames[Code], Name)) {
      *Status = Code;
      return true;
    }
  }
  return false;
}

}  // namespace format
