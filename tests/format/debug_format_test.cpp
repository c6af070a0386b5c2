// The debug-message interpreter on a memory of its own: strings read in pieces up to unreadable
// bytes and across page edges, and the caller's word for a string that cannot be read at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/debug_format.h"

namespace {

// Bytes at [base, base + size) are readable, nothing else; the arguments are their own slots.
struct Memory {
  uint64_t base = 0x10FC0;  // 0x40 bytes below a page edge
  std::vector<uint8_t> bytes = std::vector<uint8_t> (0x80, 0);
  std::vector<uint64_t> slots;
  size_t next = 0;

  std::string format (const char *text, const char *unreadable = nullptr)
  {
    format::DebugSource source;
    source.context = this;
    source.nextArgument = [] (void *c, uint64_t *v) {
      auto *m = static_cast<Memory *> (c);
      if (m->next >= m->slots.size ()) {
        return false;
      }
      *v = m->slots[m->next++];
      return true;
    };
    source.read = [] (void *c, uint64_t address, void *out, size_t size) {
      auto *m = static_cast<Memory *> (c);
      if (address < m->base || address + size > m->base + m->bytes.size ()) {
        return false;
      }
      std::memcpy (out, m->bytes.data () + (address - m->base), size);
      return true;
    };
    source.unreadableString = unreadable;
    std::string out;
    format::CharSink sink{ &out, [] (void *c, char ch) { static_cast<std::string *> (c)->push_back (ch); } };
    next = 0;
    format::formatDebugMessage (text, std::strlen (text), source, sink);
    return out;
  }
  void put (uint64_t address, const std::string &text) { std::memcpy (bytes.data () + (address - base), text.data (), text.size ()); }
};

TEST (DebugFormat, StringsReadUpToTheUnreadableByteAndAcrossPageEdges)
{
  Memory m;
  // Across the page edge at 0x11000, terminated.
  m.put (0x10FF0, std::string ("across the page edge") + '\0');
  // Unterminated up to the end of readable memory: what can be read is printed.
  std::string tail (0x10, 'z');
  m.put (0x11030, tail);
  m.slots = { 0x10FF0, 0x11030, 0x10FF0 };
  EXPECT_EQ (m.format ("[%a] [%a] [%.6a]"), "[across the page edge] [" + tail + "] [across]");
  // UTF-16 at an odd address, across the edge: "Hi!" then a non-ASCII character.
  Memory w;
  const uint8_t wide[] = { 'H', 0, 'i', 0, '!', 0, 0xE9, 0, 0, 0 };
  std::memcpy (w.bytes.data () + (0x10FFB - w.base), wide, sizeof wide);
  w.slots = { 0x10FFB };
  EXPECT_EQ (w.format ("[%s]"), "[Hi!?]");
  m.slots = { 0x10FF0, 0x10FF0 };
  EXPECT_EQ (m.format ("[%-8.3a][%8.3a]"), "[acr     ][     acr]");
}

TEST (DebugFormat, AStringThatCannotBeReadIsTheCallersWordOrNothing)
{
  Memory m;
  m.slots = { 0x5000, 0 };
  EXPECT_EQ (m.format ("[%a] [%a] [%d]"), "[] [<null string>] [<?>]");
  EXPECT_EQ (m.format ("[%a] [%a]", "<outside>"), "[<outside>] [<null string>]");
}

}  // namespace
