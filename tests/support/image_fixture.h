// Shared helpers of the tests that load the real image: the built image, hand-made machine code for
// guard tests, and PE header offsets for building corrupted copies. The fixture is PlatformFixture.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/core/image.h"

namespace simtest {

// TARVELO_IMAGE overrides the image built by this tree.
inline std::string
imagePath ()
{
  const char *env = std::getenv ("TARVELO_IMAGE");
  return env != nullptr && *env != 0 ? std::string (env) : sim::defaultImagePath ();
}

inline const std::vector<uint8_t> &
imageBytes ()
{
  static const std::vector<uint8_t> bytes = sim::readFile (imagePath ());
  return bytes;
}

// Executable host memory for small machine-code routines that stand in for image code.
class Code {
 public:
  explicit Code (std::vector<uint8_t> bytes)
  {
    size_ = 4096;
    base_ = (uint8_t *)mmap (nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy (base_, bytes.data (), bytes.size ());
    mprotect (base_, size_, PROT_READ | PROT_EXEC);
  }
  ~Code () { munmap (base_, size_); }
  const void *entry () const { return base_; }

 private:
  uint8_t *base_;
  size_t size_;
};

inline void
appendImm64 (std::vector<uint8_t> &code, uint64_t value)
{
  for (int i = 0; i < 8; i++) {
    code.push_back ((uint8_t)(value >> (8 * i)));
  }
}

// sub rsp,0x28; loop: mov rax,fn; mov ecx,arg; call rax; jmp loop -- calls fn(arg) for ever.
inline std::vector<uint8_t>
callForever (const void *fn, uint32_t arg)
{
  std::vector<uint8_t> code = { 0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8 };
  appendImm64 (code, (uint64_t)(uintptr_t)fn);
  code.push_back (0xB9);
  for (int i = 0; i < 4; i++) {
    code.push_back ((uint8_t)(arg >> (8 * i)));
  }
  code.insert (code.end (), { 0xFF, 0xD0 });
  int8_t back = (int8_t)(4 - (int)(code.size () + 2));
  code.insert (code.end (), { 0xEB, (uint8_t)back });
  return code;
}

// Offsets of the PE headers of a file, for corrupting copies.
struct PeOffsets {
  size_t pe = 0;        // "PE\0\0"
  size_t coff = 0;      // machine
  size_t opt = 0;       // optional header
  size_t sections = 0;  // section table
  uint16_t sectionCount = 0;

  explicit PeOffsets (const std::vector<uint8_t> &f)
  {
    std::memcpy (&pe, f.data () + 0x3C, 4);
    pe &= 0xFFFFFFFF;
    coff = pe + 4;
    opt = pe + 24;
    uint16_t optSize;
    std::memcpy (&optSize, f.data () + pe + 20, 2);
    std::memcpy (&sectionCount, f.data () + pe + 6, 2);
    sections = opt + optSize;
  }
  size_t dataDirectory (int index) const { return opt + 112 + 8 * index; }
  size_t section (int index) const { return sections + 40 * index; }
};

template <class T>
inline T
peek (const std::vector<uint8_t> &f, size_t offset)
{
  T v;
  std::memcpy (&v, f.data () + offset, sizeof v);
  return v;
}

template <class T>
inline void
poke (std::vector<uint8_t> &f, size_t offset, T value)
{
  std::memcpy (f.data () + offset, &value, sizeof value);
}

// File offset of an RVA, through the section table.
inline size_t
fileOffsetOf (const std::vector<uint8_t> &f, uint32_t rva)
{
  PeOffsets o (f);
  for (int i = 0; i < o.sectionCount; i++) {
    uint32_t va = peek<uint32_t> (f, o.section (i) + 12);
    uint32_t raw = peek<uint32_t> (f, o.section (i) + 16);
    uint32_t off = peek<uint32_t> (f, o.section (i) + 20);
    if (rva >= va && rva < va + raw) {
      return off + (rva - va);
    }
  }
  return 0;
}

}  // namespace simtest
