// Plain text and files: nothing of the formats themselves, so that a tool may link this alone.
#include "format/host/strings.h"

#include <cstdio>
#include <fstream>
#include <iterator>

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
