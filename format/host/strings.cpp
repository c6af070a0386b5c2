#include "format/host/strings.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "format/text.h"

namespace format {

std::string
formatTextV (const char *fmt, va_list args)
{
  va_list copy;
  va_copy (copy, args);
  int length = std::vsnprintf (nullptr, 0, fmt, copy);
  va_end (copy);
  std::string text (length > 0 ? (size_t)length : 0, '\0');
  std::vsnprintf (text.data (), text.size () + 1, fmt, args);
  return text;
}

std::string
formatText (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  std::string text = formatTextV (fmt, args);
  va_end (args);
  return text;
}

std::string
hex (uint64_t value, int digits)
{
  return formatText ("0x%0*llX", digits, (unsigned long long)value);
}

std::string
guidString (const EFI_GUID &guid)
{
  char text[kGuidTextSize];
  TextSink (text, sizeof text).guid (guid);
  return text;
}

std::string
describe (const VolumeRefusal &refusal)
{
  char text[256];
  describe (refusal, text, sizeof text);
  return text;
}

std::string
describe (const SectionRefusal &refusal)
{
  char text[128];
  describe (refusal, text, sizeof text);
  return text;
}

bool
readFile (const std::string &path, std::vector<uint8_t> &out)
{
  out.clear ();
  std::ifstream in (path, std::ios::binary);
  if (!in) {
    return false;
  }
  out.assign (std::istreambuf_iterator<char> (in), {});
  return !in.bad ();
}

}  // namespace format
