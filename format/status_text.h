// The text a console prints for a status with %r ("Not Found"), in the wording UEFI gives it: one
// table for the simulator's listener and the q35 SMM core's. Header only, freestanding.
#pragma once
#include <stdint.h>

namespace format {

// Indexed by the code without the error bit; a null entry has no text.
inline constexpr const char *kStatusErrorTexts[] = {
  nullptr,
  "Load Error",
  "Invalid Parameter",
  "Unsupported",
  "Bad Buffer Size",
  "Buffer Too Small",
  "Not Ready",
  "Device Error",
  "Write Protected",
  "Out of Resources",
  "Volume Corrupted",
  "Volume Full",
  "No Media",
  "Media Changed",
  "Not Found",
  "Access Denied",
  "No Response",
  "No Mapping",
  "Timeout",
  "Not Started",
  "Already Started",
  "Aborted",
  "ICMP Error",
  "TFTP Error",
  "Protocol Error",
  "Incompatible Version",
  "Security Violation",
  "CRC Error",
  "End of Media",
  nullptr,
  nullptr,
  "End of File",
  "Invalid Language",
  "Compromised Data",
  "IP Address Conflict",
  "HTTP Error",
};

inline constexpr const char *kStatusWarningTexts[] = {
  "Success",
  "Warning Unknown Glyph",
  "Warning Delete Failure",
  "Warning Write Failure",
  "Warning Buffer Too Small",
  "Warning Stale Data",
  "Warning File System",
  "Warning Reset Required",
};

// The %r text of a status, or null for one without a text (the caller prints it in hex).
constexpr const char *
statusText (uint64_t status)
{
  constexpr uint64_t kErrorBit = 0x8000000000000000ULL;
  if ((status & kErrorBit) != 0) {
    uint64_t code = status & ~kErrorBit;
    return code < sizeof (kStatusErrorTexts) / sizeof (kStatusErrorTexts[0]) ? kStatusErrorTexts[code] : nullptr;
  }
  return status < sizeof (kStatusWarningTexts) / sizeof (kStatusWarningTexts[0]) ? kStatusWarningTexts[status] : nullptr;
}

}  // namespace format
