// Plain text and files: nothing of the formats themselves, so that a tool may link this alone.
#include "format/host/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

std::string
sizeText (uint64_t bytes)
{
  if (bytes != 0 && bytes % (1u << 20) == 0) {
    return formatText ("%llu MiB", (unsigned long long)(bytes >> 20));
  }
  if (bytes != 0 && bytes % 1024 == 0) {
    return formatText ("%llu KiB", (unsigned long long)(bytes >> 10));
  }
  return hex (bytes) + " bytes";
}

namespace {

const char *
fileTypeName (std::filesystem::file_type type)
{
  switch (type) {
    case std::filesystem::file_type::character: return "a character device";
    case std::filesystem::file_type::block: return "a block device";
    case std::filesystem::file_type::fifo: return "a pipe";
    case std::filesystem::file_type::socket: return "a socket";
    default: return "a file";
  }
}

}  // namespace

std::string
readFile (const std::string &path, const FileKind &kind, std::vector<uint8_t> &out)
{
  out.clear ();
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status (path, ec);
  if (ec) {
    return ec.message ();
  }
  if (std::filesystem::is_directory (status)) {
    return "a directory, not a " + std::string (kind.name);
  }
  const std::string tooLarge = "more than the " + sizeText (kind.maxBytes) + " a " + std::string (kind.name) + " may hold";
  bool regular = std::filesystem::is_regular_file (status);
  if (regular) {
    uintmax_t size = std::filesystem::file_size (path, ec);
    if (!ec && size > kind.maxBytes) {
      return hex (size) + " bytes, " + tooLarge;
    }
  }
  std::FILE *in = std::fopen (path.c_str (), "rb");
  if (in == nullptr) {
    return std::strerror (errno);
  }
  // One byte past the bound tells a file that goes on.
  std::vector<uint8_t> chunk (64 * 1024);
  bool over = false;
  for (size_t n; !over && (n = std::fread (chunk.data (), 1, chunk.size (), in)) > 0;) {
    over = out.size () + n > kind.maxBytes;
    if (!over) {
      out.insert (out.end (), chunk.begin (), chunk.begin () + (std::ptrdiff_t)n);
    }
  }
  int error = std::ferror (in) ? errno : 0;
  std::fclose (in);
  if (over || error != 0) {
    out.clear ();
    return over ? std::string (fileTypeName (status.type ())) + ", " + tooLarge : std::strerror (error);
  }
  return "";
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
