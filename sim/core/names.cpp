// Names of GUIDs and statuses for the call log and messages.
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "StatusNames.h"
#include "format/guid_names.h"
#include "format/host/strings.h"
#include "sim/core/platform.h"
#include "sim/core/text.h"

namespace sim {

std::string
guidString (const EFI_GUID &g)
{
  return format::guidString (g);
}

std::string
guidName (const EFI_GUID &guid)
{
  const char *name = ::format::guidName (guid);
  return name != nullptr ? name : guidString (guid);
}

std::string
statusName (EFI_STATUS status)
{
  if (const char *name = ::StatusName (status); name != nullptr) {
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
  return "?";
}

std::string
format (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  std::string text = ::format::formatTextV (fmt, args);
  va_end (args);
  return text;
}

size_t
editDistance (std::string_view a, std::string_view b)
{
  std::vector<std::vector<size_t>> d (a.size () + 1, std::vector<size_t> (b.size () + 1));
  for (size_t i = 0; i <= a.size (); i++) {
    d[i][0] = i;
  }
  for (size_t j = 0; j <= b.size (); j++) {
    d[0][j] = j;
  }
  for (size_t i = 1; i <= a.size (); i++) {
    for (size_t j = 1; j <= b.size (); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min ({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost });
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min (d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size ()][b.size ()];
}

}  // namespace sim
