// The platform's side of debug output: reading firmware memory and formatting messages as the
// serial console prints them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Memory the firmware points at. Host memory unless the code runs in an emulated address space.
class MemoryView {
 public:
  virtual ~MemoryView () = default;
  // Copies size bytes at address; false when any of them is not readable.
  virtual bool read (uint64_t address, void *out, size_t size) const = 0;
};

// Reads the host's own memory: firmware built natively shares the process.
const MemoryView &hostMemory ();

// A zero-terminated ASCII (or UTF-16, narrowed) string of at most limit characters; ok tells
// whether the terminator was found in readable memory.
std::string readAsciiString (const MemoryView &memory, uint64_t address, size_t limit = 4096, bool *ok = nullptr);
std::string readUtf16String (const MemoryView &memory, uint64_t address, size_t limit = 4096, bool *ok = nullptr);

// The text of an EFI_STATUS as a console prints it for %r ("Not Found"); unknown values in hex.
std::string statusText (uint64_t status);

// Formats a firmware debug message: the arguments follow in consecutive 8-byte slots from
// argsAddress, as the x64 calling convention lays out a variable argument list.
// Directives: %a (ASCII), %s/%S (UTF-16), %c, %d/%i, %u, %x/%X, %p, %g (GUID pointer), %r (status), %%,
// with the flags -, 0, +, space, widths and precisions (also *), and l/ll for 64-bit values.
std::string formatDebugMessage (const MemoryView &memory, const std::string &format, uint64_t argsAddress);

}  // namespace sim
