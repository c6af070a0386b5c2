#include "sim/scenario/events.h"

namespace sim::scenario {

// Appends without looking for the key. If a key is added twice, get finds the first value while
// toJson writes both.
Event &
Event::add (std::string key, Field::Value value)
{
  fields.push_back ({ std::move (key), std::move (value) });
  return *this;
}

Event &
Event::line (std::string text)
{
  lines.push_back (std::move (text));
  return *this;
}

Rows::Rows () = default;
Rows::Rows (const Rows &other) = default;
Rows::Rows (Rows &&other) noexcept = default;
Rows &Rows::operator= (const Rows &other) = default;
Rows &Rows::operator= (Rows &&other) noexcept = default;
Rows::~Rows () = default;

void
Rows::reserve (size_t records, size_t cellsPerRecord)
{
  cells.reserve (records * cellsPerRecord);
  ends.reserve (records);
}

// The pointer leads into the fields vector, so a later add may invalidate it.
const Field::Value *
Event::get (std::string_view key) const
{
  for (const Field &f : fields) {
    if (f.key == key) {
      return &f.value;
    }
  }
  return nullptr;
}

std::string
Event::text (std::string_view key) const
{
  const Field::Value *v = get (key);
  return v != nullptr && std::holds_alternative<std::string> (*v) ? std::get<std::string> (*v) : std::string ();
}

// Only a value stored as uint64_t is returned; a bool or a string gives 0, the same as a missing
// key.
uint64_t
Event::number (std::string_view key) const
{
  const Field::Value *v = get (key);
  return v != nullptr && std::holds_alternative<uint64_t> (*v) ? std::get<uint64_t> (*v) : 0;
}

bool
Event::flag (std::string_view key) const
{
  const Field::Value *v = get (key);
  return v != nullptr && std::holds_alternative<bool> (*v) && std::get<bool> (*v);
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t
utf8Length (std::string_view s, size_t i)
{
  unsigned char c = (unsigned char)s[i];
  // The lead byte gives the length. Anything below 0xC2 gives 0: ASCII, which the caller handles
  // before, continuation bytes, and 0xC0 and 0xC1, which could only start overlong forms.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0           ? 3
                                      : c >= 0xC2 && c < 0xE0 ? 2
                                                              : 0;
  // Keeps the reads below inside the text when a sequence is cut off at its end.
  if (n == 0 || i + n > s.size ()) {
    return 0;
  }
  for (size_t k = 1; k < n; k++) {
    if (((unsigned char)s[i + k] & 0xC0) != 0x80) {
      return 0;
    }
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  unsigned char second = (unsigned char)s[i + 1];
  // E0 80 would be overlong, ED A0 begins the surrogate U+D800, and F4 90 would be U+110000.
  if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string
jsonString (std::string_view text)
{
  std::string out = "\"";
  for (size_t i = 0; i < text.size (); i++) {
    unsigned char c = (unsigned char)text[i];
    switch (c) {
      // continue goes on with the next character of the for loop, past the checks below the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf (esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else if (c < 0x80) {
      out += (char)c;
    } else if (size_t n = utf8Length (text, i)) {
      out.append (text.substr (i, n));
      // The loop's own i++ makes up the last step: a 3-byte sequence advances i by 2 here.
      i += n - 1;
    } else {
      // A byte that is not UTF-8 (firmware strings are bytes): keep it readable as its Latin-1 code point.
      char esc[8];
      std::snprintf (esc, sizeof esc, "\\u%04X", c);
      out += esc;
    }
  }
  return out + "\"";
}

namespace {

void
appendJson (std::string &out, const Scalar &value)
{
  std::visit (
      [&] (const auto &v) {
        using T = std::decay_t<decltype (v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += jsonString (v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool needs its own branch, as std::to_string would print it as 1 or 0.
          out += v ? "true" : "false";
        } else {
          out += std::to_string (v);
        }
      },
      value);
}

}  // namespace

std::string
toJson (const Event &event)
{
  std::string out = "{\"event\":" + jsonString (event.kind);
  for (const Field &f : event.fields) {
    out += "," + jsonString (f.key) + ":";
    std::visit (
        [&] (const auto &v) {
          using T = std::decay_t<decltype (v)>;
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            out += "[";
            for (size_t i = 0; i < v.size (); i++) {
              out += (i ? "," : "") + jsonString (v[i]);
            }
            out += "]";
          } else if constexpr (std::is_same_v<T, std::vector<Record>>) {
            out += "[";
            for (size_t i = 0; i < v.size (); i++) {
              out += i ? ",{" : "{";
              for (size_t k = 0; k < v[i].size (); k++) {
                out += (k ? "," : "") + jsonString (v[i][k].first) + ":";
                appendJson (out, v[i][k].second);
              }
              out += "}";
            }
            out += "]";
          } else if constexpr (std::is_same_v<T, Rows>) {
            out += "[";
            size_t cell = 0;
            for (size_t i = 0; i < v.ends.size (); i++) {
              out += i ? ",{" : "{";
              for (size_t first = cell; cell < v.ends[i]; cell++) {
                out += (cell != first ? "," : "") + jsonString (v.cells[cell].key) + ":";
                appendJson (out, v.cells[cell].value);
              }
              out += "}";
            }
            out += "]";
          } else {
            appendJson (out, v);
          }
        },
        f.value);
  }
  return out + "}";
}

void
writeHuman (FILE *out, const std::vector<Event> &events)
{
  for (const Event &e : events) {
    for (const std::string &l : e.lines) {
      std::fprintf (out, "%s\n", l.c_str ());
    }
  }
}

// One object per line. jsonString escapes newlines inside strings, so an event never spreads over
// two lines.
void
writeJson (FILE *out, const std::vector<Event> &events)
{
  for (const Event &e : events) {
    std::fprintf (out, "%s\n", toJson (e).c_str ());
  }
}

}  // namespace sim::scenario
