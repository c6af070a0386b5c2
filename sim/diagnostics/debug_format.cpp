#include "sim/diagnostics/debug_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

#include "format/status_text.h"
#include "sim/core/platform.h"

namespace sim {
namespace {

// Reads through the kernel, so that a wild pointer in a record is a failed read, not a crash of the listener.
class HostMemory final : public MemoryView {
 public:
  bool read (uint64_t address, void *out, size_t size) const override
  {
    if (address == 0) {
      return false;
    }
    if (size == 0) {
      return true;
    }
    struct iovec local = { out, size };
    struct iovec remote = { reinterpret_cast<void *> (static_cast<uintptr_t> (address)), size };
    return process_vm_readv (getpid (), &local, 1, &remote, 1, 0) == static_cast<ssize_t> (size);
  }
};

// One conversion: flags, width, precision, length and the directive letter.
struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  bool wide = false;  // l, ll, L: a 64-bit value
  char type = 0;
};

class ArgumentCursor {
 public:
  ArgumentCursor (const MemoryView &memory, uint64_t address) : memory_ (memory), address_ (address) {}
  bool next (uint64_t &value)
  {
    value = 0;
    bool ok = address_ != 0 && memory_.read (address_, &value, sizeof (value));
    address_ += 8;
    return ok;
  }

 private:
  const MemoryView &memory_;
  uint64_t address_;
};

std::string
pad (std::string text, const Conversion &conv, bool numeric)
{
  if (conv.width < 0 || text.size () >= static_cast<size_t> (conv.width)) {
    return text;
  }
  size_t fill = static_cast<size_t> (conv.width) - text.size ();
  if (conv.left) {
    return text + std::string (fill, ' ');
  }
  if (conv.zero && numeric) {
    size_t sign = (!text.empty () && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    return text.substr (0, sign) + std::string (fill, '0') + text.substr (sign);
  }
  return std::string (fill, ' ') + text;
}

std::string
number (uint64_t slot, const Conversion &conv)
{
  char buffer[64];
  switch (conv.type) {
    case 'd':
    case 'i': {
      int64_t value = conv.wide ? static_cast<int64_t> (slot) : static_cast<int64_t> (static_cast<int32_t> (slot));
      const char *sign = value < 0 ? "-" : (conv.plus ? "+" : (conv.space ? " " : ""));
      uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t> (value) : static_cast<uint64_t> (value);
      std::snprintf (buffer, sizeof buffer, "%s%llu", sign, static_cast<unsigned long long> (magnitude));
      break;
    }
    case 'u':
      std::snprintf (buffer, sizeof buffer, "%llu", static_cast<unsigned long long> (conv.wide ? slot : static_cast<uint32_t> (slot)));
      break;
    case 'x':
      std::snprintf (buffer, sizeof buffer, "%llx", static_cast<unsigned long long> (conv.wide ? slot : static_cast<uint32_t> (slot)));
      break;
    case 'X':
      std::snprintf (buffer, sizeof buffer, "%llX", static_cast<unsigned long long> (conv.wide ? slot : static_cast<uint32_t> (slot)));
      break;
    default:  // 'p'
      std::snprintf (buffer, sizeof buffer, "%016llX", static_cast<unsigned long long> (slot));
      break;
  }
  return buffer;
}

std::string
precisionCut (std::string text, const Conversion &conv)
{
  if (conv.precision >= 0 && text.size () > static_cast<size_t> (conv.precision)) {
    text.resize (static_cast<size_t> (conv.precision));
  }
  return text;
}

}  // namespace

const MemoryView &
hostMemory ()
{
  static const HostMemory memory;
  return memory;
}

std::string
readAsciiString (const MemoryView &memory, uint64_t address, size_t limit, bool *ok)
{
  std::string text;
  bool terminated = false;
  // In pieces that never cross a page: a string ending just before unreadable memory still reads.
  constexpr uint64_t kPage = 4096;
  uint64_t cursor = address;
  while (address != 0 && text.size () < limit && !terminated) {
    size_t piece = static_cast<size_t> (kPage - (cursor % kPage));
    piece = std::min (piece, limit - text.size ());
    char buffer[kPage];
    if (!memory.read (cursor, buffer, piece)) {
      // Fall back to single bytes up to the unreadable one.
      piece = 0;
      while (text.size () < limit && memory.read (cursor, buffer, 1)) {
        if (buffer[0] == 0) {
          terminated = true;
          break;
        }
        text.push_back (buffer[0]);
        cursor++;
      }
      break;
    }
    for (size_t i = 0; i < piece; i++) {
      if (buffer[i] == 0) {
        terminated = true;
        break;
      }
      text.push_back (buffer[i]);
    }
    cursor += piece;
  }
  if (ok != nullptr) {
    *ok = terminated;
  }
  return text;
}

std::string
readUtf16String (const MemoryView &memory, uint64_t address, size_t limit, bool *ok)
{
  std::string text;
  bool terminated = false;
  for (size_t index = 0; address != 0 && index < limit; index++) {
    uint16_t c;
    if (!memory.read (address + 2 * index, &c, 2)) {
      break;
    }
    if (c == 0) {
      terminated = true;
      break;
    }
    text.push_back (c < 0x80 ? static_cast<char> (c) : '?');
  }
  if (ok != nullptr) {
    *ok = terminated;
  }
  return text;
}

std::string
statusText (uint64_t status)
{
  if (const char *text = format::statusText (status); text != nullptr) {
    return text;
  }
  char buffer[32];
  std::snprintf (buffer, sizeof buffer, "0x%016llX", static_cast<unsigned long long> (status));
  return buffer;
}

std::string
formatDebugMessage (const MemoryView &memory, const std::string &format, uint64_t argsAddress)
{
  ArgumentCursor args (memory, argsAddress);
  std::string out;
  for (size_t i = 0; i < format.size (); i++) {
    if (format[i] != '%') {
      out.push_back (format[i]);
      continue;
    }
    size_t start = i++;
    Conversion conv;
    for (; i < format.size (); i++) {
      char f = format[i];
      if (f == '-') {
        conv.left = true;
      } else if (f == '0') {
        conv.zero = true;
      } else if (f == '+') {
        conv.plus = true;
      } else if (f == ' ') {
        conv.space = true;
      } else if (f == ',' || f == '#') {
        // accepted, no effect on this console
      } else {
        break;
      }
    }
    uint64_t slot = 0;
    if (i < format.size () && format[i] == '*') {
      args.next (slot);
      conv.width = static_cast<int> (static_cast<uint32_t> (slot) & 0xFFFF);
      i++;
    } else {
      for (; i < format.size () && format[i] >= '0' && format[i] <= '9'; i++) {
        conv.width = (conv.width < 0 ? 0 : conv.width) * 10 + (format[i] - '0');
      }
    }
    if (i < format.size () && format[i] == '.') {
      i++;
      conv.precision = 0;
      if (i < format.size () && format[i] == '*') {
        args.next (slot);
        conv.precision = static_cast<int> (static_cast<uint32_t> (slot) & 0xFFFF);
        i++;
      } else {
        for (; i < format.size () && format[i] >= '0' && format[i] <= '9'; i++) {
          conv.precision = conv.precision * 10 + (format[i] - '0');
        }
      }
    }
    while (i < format.size () && (format[i] == 'l' || format[i] == 'L')) {
      conv.wide = true;
      i++;
    }
    if (i >= format.size ()) {
      out.append (format, start, std::string::npos);
      break;
    }
    conv.type = format[i];
    switch (conv.type) {
      case '%':
        out.push_back ('%');
        break;
      case 'a':
      case 's':
      case 'S': {
        bool readable = args.next (slot);
        std::string text;
        if (!readable) {
          text = "<?>";
        } else if (slot == 0) {
          text = "<null string>";
        } else {
          size_t limit = conv.precision >= 0 ? static_cast<size_t> (conv.precision) : 4096;
          text = conv.type == 'a' ? readAsciiString (memory, slot, limit) : readUtf16String (memory, slot, limit);
        }
        out += pad (precisionCut (text, conv), conv, false);
        break;
      }
      case 'c': {
        bool readable = args.next (slot);
        uint16_t c = static_cast<uint16_t> (slot);
        out += pad (readable ? std::string (1, c < 0x80 ? static_cast<char> (c) : '?') : "<?>", conv, false);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        bool readable = args.next (slot);
        out += pad (readable ? number (slot, conv) : "<?>", conv, readable);
        break;
      }
      case 'g': {
        bool readable = args.next (slot);
        EFI_GUID guid;
        if (readable && slot != 0 && memory.read (slot, &guid, sizeof guid)) {
          out += pad (guidString (guid), conv, false);
        } else {
          out += pad ("<null guid>", conv, false);
        }
        break;
      }
      case 'r': {
        bool readable = args.next (slot);
        out += pad (readable ? statusText (slot) : "<?>", conv, false);
        break;
      }
      default:
        // Not a directive this console knows: shown as written.
        out.append (format, start, i - start + 1);
        break;
    }
  }
  return out;
}

}  // namespace sim
