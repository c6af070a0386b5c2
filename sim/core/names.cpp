// Names of GUIDs and statuses for the call log and messages.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "format/status_names.h"
#include "format/guid_names.h"
#include "format/host/strings.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"

namespace sim {

// Turns GUIDs, statuses and fault kinds into text, and formats messages printf-style. Lookups try
// a table of known names first: guidName falls back to guidString, and statusName falls back to
// hexadecimal digits, so a value without a name still gives usable text.
std::string
guidString (const EFI_GUID &g)
{
  // The qualifier is needed: unqualified, the name would find this same function and recurse.
  return format::guidString (g);
}

std::string
guidName (const EFI_GUID &guid)
{
  const char *name = format::guidName (guid);
  return name != nullptr ? name : guidString (guid);
}

std::string
statusName (EFI_STATUS status)
{
  if (const char *name = format::StatusName (status); name != nullptr) {
    return name;
  }
  char text[24];
  std::snprintf (text, sizeof text, "0x%016llX", (unsigned long long)status);
  return text;
}

std::string_view
faultKindName (FaultKind kind)
{
  switch (kind) {
    case FaultKind::FreeUnknownPointer: return "free of unknown pointer";
    case FaultKind::DoubleFree: return "double free";
    case FaultKind::WrongPool: return "free to the wrong pool";
    case FaultKind::BufferOverrun: return "buffer overrun";
    case FaultKind::UnknownEvent: return "unknown event";
    case FaultKind::UnimplementedService: return "unimplemented service";
    case FaultKind::SmmCallout: return "SMM callout";
    case FaultKind::ImageCrash: return "image crash";
    case FaultKind::StepBound: return "step bound exceeded";
    case FaultKind::Timeout: return "timeout";
    case FaultKind::NotificationFailure: return "notification failure";
    case FaultKind::Misuse: return "misuse";
  }
  // Reached for a value outside the enumerators; without a default label, compilers can warn when
  // a new kind lacks its case.
  return "?";
}

}  // namespace sim
