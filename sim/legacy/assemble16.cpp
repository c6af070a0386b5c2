// assemble16: 16-bit nasm source into a flat binary, for client programs and tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/legacy/legacy_bios.h"

namespace sim {

std::vector<uint8_t>
assemble16 (std::string_view source)
{
  // Source, output and log live in a fresh directory of their own, so concurrent calls never share
  // a file.
  char dir[] = "/tmp/tarvelo-asm-XXXXXX";
  if (mkdtemp (dir) == nullptr) {
    throw std::runtime_error ("assemble16: no temporary directory");
  }
  std::string base = dir;
  std::string src = base + "/in.asm", out = base + "/out.bin", log = base + "/log.txt";
  {
    // The inner scope closes and flushes the stream before nasm opens the file.
    std::ofstream f (src);
    f << "bits 16\n"
      << source << "\n";
  }
  // Both of nasm's output streams go to the log, which becomes the exception's text.
  std::string command = "nasm -f bin -o '" + out + "' '" + src + "' > '" + log + "' 2>&1";
  int rc = std::system (command.c_str ());
  std::ifstream binary (out, std::ios::binary);
  std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (binary)), {});
  std::ifstream messages (log);
  std::string text ((std::istreambuf_iterator<char> (messages)), {});
  // Cleanup comes before the exit status is judged, so a failed assembly leaves nothing behind
  // either; rmdir needs the directory empty.
  std::remove (src.c_str ());
  std::remove (out.c_str ());
  std::remove (log.c_str ());
  rmdir (dir);
  if (rc != 0) {
    throw std::runtime_error ("assemble16: nasm failed: " + text);
  }
  return bytes;
}

}  // namespace sim
