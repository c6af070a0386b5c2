// The debug-message interpreter both status code listeners use (the simulator's and the q35 SMM
// core's): a firmware format string and its arguments, in consecutive 8-byte slots as the x64
// calling convention lays out a variable argument list, written into a sink. The caller says how an
// argument slot and the memory an argument points at are read (the q35 core allows SMRAM only).
// Directives: %a (ASCII), %s/%S (UTF-16), %c, %d/%i, %u, %x/%X, %p, %g (GUID pointer), %r (status),
// %%, with the flags -, 0, +, space, widths and precisions (also *), and l/ll for 64-bit values.
// Freestanding.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace format {

struct DebugSource {
  void *context = nullptr;
  // The next argument slot; false (and *value 0) when it cannot be read.
  bool (*nextArgument) (void *context, uint64_t *value) = nullptr;
  // size bytes at address, which an argument points at; false when any of them cannot be read.
  bool (*read) (void *context, uint64_t address, void *out, size_t size) = nullptr;
  // Printed for a string argument none of whose bytes can be read (null: nothing).
  const char *unreadableString = nullptr;
};

struct CharSink {
  void *context = nullptr;
  void (*put) (void *context, char c) = nullptr;
};

// Strings longer than this are cut (a precision cuts shorter).
inline constexpr size_t kDebugStringLimit = 4096;

// `length` characters of the format (it need not be terminated).
void formatDebugMessage (const char *format, size_t length, const DebugSource &source, const CharSink &out);

}  // namespace format
