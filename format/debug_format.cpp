/*
 * Walks the format once, copying plain characters to the sink and parsing each % sequence into a
 * Conversion. Argument slots are taken strictly in order: a * width first, then a * precision,
 * then the value itself. Numbers, GUIDs and status values are built in a small buffer and then
 * padded, while strings are streamed from the source's memory in two passes, one to count and one
 * to print. Unreadable arguments print a marker or a fallback text and the walk goes on.
 */
#include "format/debug_format.h"

#include "format/bytes.h"
#include "format/status_text.h"
#include "format/text.h"

namespace format {
namespace {

// One conversion: flags, width, precision, length and the directive letter.
struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  int width = -1;
  // -1 means not given, which differs from 0: %.0a prints no characters, %a prints up to
  // kDebugStringLimit. Only the string directives read it.
  int precision = -1;
  bool wide = false;  // l, ll, L: a 64-bit value
  char type = 0;
};

class Writer {
 public:
  Writer (const DebugSource &source, const CharSink &out) : source_ (source), out_ (out) {}
  void put (char c) { out_.put (out_.context, c); }
  void put (const char *text, size_t length)
  {
    for (size_t i = 0; i < length; i++) {
      put (text[i]);
    }
  }
  void fill (char c, size_t count)
  {
    for (size_t i = 0; i < count; i++) {
      put (c);
    }
  }
  bool next (uint64_t *value)
  {
    *value = 0;
    return source_.nextArgument (source_.context, value);
  }
  // A null address is refused here without asking the source.
  bool read (uint64_t address, void *out, size_t size) { return address != 0 && source_.read (source_.context, address, out, size); }

  // A text padded to the width; numbers with the 0 flag fill with zeros after their sign.
  void padded (const char *text, size_t length, const Conversion &conv, bool numeric)
  {
    // The test for a positive width keeps the -1 of "no width" out of the cast to size_t. Text
    // longer than the width is printed whole, with no fill.
    size_t fill = conv.width > 0 && length < (size_t)conv.width ? (size_t)conv.width - length : 0;
    // Left alignment wins over the 0 flag, because zeros added after a number would change its
    // value.
    if (conv.left) {
      put (text, length);
      this->fill (' ', fill);
    } else if (conv.zero && numeric) {
      // The sign must come before the zeros: "-42" in width 6 has a fill of 3 and prints as
      // -00042.
      size_t sign = length != 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
      put (text, sign);
      this->fill ('0', fill);
      put (text + sign, length - sign);
    } else {
      this->fill (' ', fill);
      put (text, length);
    }
  }
  void padded (const char *text, const Conversion &conv, bool numeric)
  {
    size_t length = 0;
    while (text[length] != 0) {
      length++;
    }
    padded (text, length, conv, numeric);
  }

  // A zero-terminated string of at most limit characters, ASCII or UTF-16 (narrowed, others as '?'),
  // read in pieces that never cross a page: one ending just before unreadable memory still reads.
  // With emit false only its length is counted.
  size_t string (uint64_t address, size_t limit, bool wide, bool emit)
  {
    constexpr uint64_t kPage = 4096;
    size_t unit = wide ? 2 : 1;
    size_t count = 0;
    uint8_t piece[64];
    while (count < limit) {
      uint64_t at = address + count * unit;
      size_t bytes = sizeof piece;
      // At an address ending in 0xFF0 only 16 bytes of the page remain, so the piece shrinks from
      // 64 to 16.
      if (kPage - at % kPage < bytes) {
        bytes = (size_t)(kPage - at % kPage);
      }
      // 15 bytes become 14 for UTF-16. With 1 byte left in the page it becomes 2, so a character
      // split by the boundary is still read whole.
      bytes = bytes >= unit ? bytes - bytes % unit : unit;  // whole characters
      if (!read (at, piece, bytes)) {
        // Only this one character is consumed; the next round tries a full piece again.
        bytes = unit;  // one character at a time up to the unreadable one
        if (!read (at, piece, unit)) {
          return count;
        }
      }
      for (size_t i = 0; i + unit <= bytes && count < limit; i += unit) {
        uint16_t c = wide ? get16 (piece + i) : piece[i];
        if (c == 0) {
          return count;
        }
        if (emit) {
          put (c < 0x80 ? (char)c : '?');
        }
        count++;
      }
    }
    return count;
  }

 private:
  const DebugSource &source_;
  const CharSink &out_;
};

// The number of a d, i, u, x, X or p conversion.
void
number (TextSink &text, uint64_t slot, const Conversion &conv)
{
  switch (conv.type) {
    case 'd':
    case 'i': {
      // Without l only the low half of the slot counts: 0xFFFFFFFF prints as -1, with l as
      // 4294967295.
      int64_t value = conv.wide ? (int64_t)slot : (int64_t)(int32_t)slot;
      if (value < 0) {
        text.put ('-');
      } else if (conv.plus) {
        text.put ('+');
      } else if (conv.space) {
        text.put (' ');
      }
      // Negated as unsigned, since the lowest int64_t has no positive counterpart and negating it
      // as signed would overflow.
      text.decimal (value < 0 ? 0 - (uint64_t)value : (uint64_t)value);
      break;
    }
    case 'u': text.decimal (conv.wide ? slot : (uint32_t)slot); break;
    case 'x': text.hex (conv.wide ? slot : (uint32_t)slot, 1, true); break;
    case 'X': text.hex (conv.wide ? slot : (uint32_t)slot); break;
    // A pointer uses the whole slot, with or without l.
    default: text.hex (slot, 16); break;  // 'p'
  }
}

}  // namespace

void
formatDebugMessage (const char *format, size_t length, const DebugSource &source, const CharSink &out)
{
  Writer w (source, out);
  for (size_t i = 0; i < length; i++) {
    if (format[i] != '%') {
      w.put (format[i]);
      continue;
    }
    // Remembers the % so that an unfinished or unknown directive can be shown as written.
    size_t start = i++;
    Conversion conv;
    // A 0 is a flag only before the first width digit: %08x sets zero and width 8, while in %10d
    // the loop stops at the 1.
    for (; i < length; i++) {
      char f = format[i];
      if (f == '-') {
        conv.left = true;
      } else if (f == '0') {
        conv.zero = true;
      } else if (f == '+') {
        conv.plus = true;
      } else if (f == ' ') {
        conv.space = true;
      } else if (f != ',' && f != '#') {  // , and # are accepted, with no effect on this console
        break;
      }
    }
    uint64_t slot = 0;
    if (i < length && format[i] == '*') {
      w.next (&slot);
      // The mask keeps the width within 0 to 65535, so it can't turn into the -1 that means none.
      conv.width = (int)((uint32_t)slot & 0xFFFF);
      i++;
    } else {
      for (; i < length && format[i] >= '0' && format[i] <= '9'; i++) {
        // The first digit replaces -1 by 0 before adding: "12" gives 1, then 12.
        conv.width = (conv.width < 0 ? 0 : conv.width) * 10 + (format[i] - '0');
      }
    }
    if (i < length && format[i] == '.') {
      i++;
      // A dot with no digits after it counts as precision 0.
      conv.precision = 0;
      if (i < length && format[i] == '*') {
        w.next (&slot);
        conv.precision = (int)((uint32_t)slot & 0xFFFF);
        i++;
      } else {
        for (; i < length && format[i] >= '0' && format[i] <= '9'; i++) {
          conv.precision = conv.precision * 10 + (format[i] - '0');
        }
      }
    }
    while (i < length && (format[i] == 'l' || format[i] == 'L')) {
      conv.wide = true;
      i++;
    }
    // The format ended inside a directive: its text is printed and no value slot is taken.
    if (i >= length) {
      w.put (format + start, length - start);
      break;
    }
    conv.type = format[i];
    char buffer[64];
    TextSink text (buffer, sizeof buffer);
    switch (conv.type) {
      case '%': w.put ('%'); break;
      case 'a':
      case 's':
      case 'S': {
        bool readable = w.next (&slot);
        if (!readable || slot == 0) {
          w.padded (readable ? "<null string>" : "<?>", conv, false);
          break;
        }
        size_t limit = conv.precision >= 0 ? (size_t)conv.precision : kDebugStringLimit;
        bool wide = conv.type != 'a';
        uint8_t first[2];
        // Tests just the first character, so a string that becomes unreadable later still prints
        // its readable start. Without a fallback text, string() counts 0 and only the padding
        // appears.
        if (source.unreadableString != nullptr && !w.read (slot, first, wide ? 2 : 1)) {
          w.padded (source.unreadableString, conv, false);
          break;
        }
        // Counted first because right alignment needs the fill before the text. The count then
        // limits the printing pass.
        size_t count = w.string (slot, limit, wide, false);
        size_t fill = conv.width > 0 && count < (size_t)conv.width ? (size_t)conv.width - count : 0;
        if (!conv.left) {
          w.fill (' ', fill);
        }
        w.string (slot, count, wide, true);
        if (conv.left) {
          w.fill (' ', fill);
        }
        break;
      }
      case 'c': {
        bool readable = w.next (&slot);
        uint16_t c = (uint16_t)slot;
        text.put (c < 0x80 ? (char)c : '?');
        w.padded (readable ? buffer : "<?>", conv, false);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        bool readable = w.next (&slot);
        number (text, slot, conv);
        // The marker isn't numeric, so an unreadable %08x is filled with five spaces, not zeros.
        w.padded (readable ? buffer : "<?>", conv, readable);
        break;
      }
      case 'g': {
        bool readable = w.next (&slot);
        uint8_t guid[16];
        // A slot that can't be read, a null pointer and unreadable GUID bytes all end in the same
        // text.
        if (readable && slot != 0 && w.read (slot, guid, sizeof guid)) {
          text.guid (getGuid (guid));
          w.padded (buffer, conv, false);
        } else {
          w.padded ("<null guid>", conv, false);
        }
        break;
      }
      case 'r': {
        bool readable = w.next (&slot);
        if (const char *name = statusText (slot); name != nullptr) {
          text.put (name);
        } else {
          text.put ("0x").hex (slot, 16);
        }
        w.padded (readable ? buffer : "<?>", conv, false);
        break;
      }
      // Takes no value slot, so the directives after it stay in step with their arguments.
      default:
        // Not a directive this console knows: shown as written.
        w.put (format + start, i - start + 1);
        break;
    }
  }
}

}  // namespace format
