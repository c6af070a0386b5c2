// Plain text and files: nothing of the formats themselves, so that a tool may link this alone.
#include "format/host/strings.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace format {

std::string
formatTextV (const char *fmt, va_list args)
{
  va_list copy;
  // Measuring uses up a va_list, so it works on a copy and args stays valid for the second call.
  va_copy (copy, args);
  int length = std::vsnprintf (nullptr, 0, fmt, copy);
  va_end (copy);
  // A negative length reports a formatting error and gives an empty string.
  std::string text (length > 0 ? (size_t)length : 0, '\0');
  // The extra byte is the string's own terminator, which vsnprintf overwrites with zero.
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
  // digits is a minimum without the prefix: 0x1F with 4 gives 0x001F, and longer values aren't
  // cut.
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
  // Reaching the end isn't a failure, so an empty file returns true with out empty.
  return !in.bad ();
}

size_t
editDistance (std::string_view a, std::string_view b)
{
  // d[i][j] is the distance between the first i characters of a and the first j of b.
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
      // Two swapped neighbours cost 1, not 2: "ab" to "ba" takes d[0][0] + 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min (d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size ()][b.size ()];
}

std::string
closestName (std::string_view name, const std::vector<std::string_view> &candidates)
{
  std::string best;
  size_t bestDistance = 3;  // two typos at most
  for (std::string_view c : candidates) {
    size_t d = editDistance (name, c);
    // Strictly less, so the earlier candidate wins a tie, and with none near enough the result is
    // empty.
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string (c);
    }
  }
  return best;
}

}  // namespace format
