/*
 * Turns addresses and codes found in firmware records into host strings. Whatever is read from
 * firmware memory goes through a MemoryView, so an unreadable address shows up as a false result,
 * and the string readers then return the characters gathered up to that point. formatDebugMessage
 * supplies the argument cursor and the callbacks, while the directives are interpreted by the
 * formatter it calls.
 */
#include "sim/diagnostics/debug_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

#include "format/debug_format.h"
#include "format/status_text.h"
#include "sim/core/platform.h"
#include "sim/core/names.h"

namespace sim {
namespace {

// Reads through the kernel, so that a wild pointer in a record is a failed read, not a crash of the listener.
class HostMemory final : public MemoryView {
 public:
  bool read (uint64_t address, void *out, size_t size) const override
  {
    // Tested before the size, so a null address fails even for a read of zero bytes.
    if (address == 0) {
      return false;
    }
    if (size == 0) {
      return true;
    }
    struct iovec local = { out, size };
    struct iovec remote = { reinterpret_cast<void *> (static_cast<uintptr_t> (address)), size };
    // An error gives -1 and a partial transfer gives fewer bytes than asked. Both differ from
    // size, so true means the whole range was copied.
    return process_vm_readv (getpid (), &local, 1, &remote, 1, 0) == static_cast<ssize_t> (size);
  }
};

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
    // For cursor 0x1FF0 the first piece is 16 bytes, up to 0x2000, and later ones are at most
    // 4096, so a piece fits the buffer.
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
  // Reaching the limit counts as unterminated: "abc" with limit 3 returns "abc" and false, as the
  // zero after it is not looked at. A null address gives an empty text and false.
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
  struct Source {
    const MemoryView &memory;
    uint64_t next;
  } state{ memory, argsAddress };
  ::format::DebugSource source;
  // The callbacks capture nothing and find their state through this pointer. Both state and out
  // live in this frame, so they are valid just for the duration of the call below.
  source.context = &state;
  source.nextArgument = [] (void *context, uint64_t *value) {
    auto *s = static_cast<Source *> (context);
    bool ok = s->next != 0 && s->memory.read (s->next, value, sizeof *value);
    // The cursor moves on after a failed read too, so the arguments that follow keep their own
    // slots.
    s->next += 8;
    return ok;
  };
  source.read = [] (void *context, uint64_t address, void *out, size_t size) { return static_cast<Source *> (context)->memory.read (address, out, size); };
  std::string out;
  ::format::CharSink sink{ &out, [] (void *context, char c) { static_cast<std::string *> (context)->push_back (c); } };
  ::format::formatDebugMessage (format.data (), format.size (), source, sink);
  return out;
}

}  // namespace sim
