// PE32+ parsing, mapping, relocation and protection. Every offset read from the file is checked
// against the file (or the image) before it is used.
#include "sim/core/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint32_t kMaxImageSize = 64u << 20;
constexpr uint16_t kRelBasedAbsolute = 0;
constexpr uint16_t kRelBasedDir64 = 10;

struct Reader {
  std::span<const uint8_t> bytes;
  bool has (uint64_t offset, uint64_t size) const { return offset <= bytes.size () && size <= bytes.size () - offset; }
  uint16_t u16 (uint64_t o) const
  {
    uint16_t v;
    std::memcpy (&v, bytes.data () + o, 2);
    return v;
  }
  uint32_t u32 (uint64_t o) const
  {
    uint32_t v;
    std::memcpy (&v, bytes.data () + o, 4);
    return v;
  }
  uint64_t u64 (uint64_t o) const
  {
    uint64_t v;
    std::memcpy (&v, bytes.data () + o, 8);
    return v;
  }
};

std::string
format (const char *fmt, unsigned long long a = 0, unsigned long long b = 0, unsigned long long c = 0)
{
  char text[256];
  std::snprintf (text, sizeof text, fmt, a, b, c);
  return text;
}

bool
isPowerOfTwo (uint32_t v)
{
  return v != 0 && (v & (v - 1)) == 0;
}

uint64_t
pageSize ()
{
  return (uint64_t)sysconf (_SC_PAGESIZE);
}

uint64_t
roundUp (uint64_t v, uint64_t a)
{
  return (v + a - 1) / a * a;
}

// Copies headers and section data into image (SizeOfImage bytes, zeroed by the caller).
void
layOut (std::span<const uint8_t> file, const PeInfo &info, uint8_t *image)
{
  std::memcpy (image, file.data (), info.sizeOfHeaders);
  for (const PeSection &s : info.sections) {
    uint32_t copy = s.rawSize;
    if (s.virtualSize != 0 && s.virtualSize < copy) {
      copy = s.virtualSize;
    }
    if (copy != 0) {
      std::memcpy (image + s.virtualAddress, file.data () + s.rawOffset, copy);
    }
  }
}

// Walks the relocation blocks of a laid-out image; apply patches when delta is given.
std::string
walkRelocations (const PeInfo &info, uint8_t *image, bool apply, uint64_t delta, uint32_t *applied)
{
  if (info.relocSize == 0) {
    return {};
  }
  uint64_t offset = info.relocRva;
  uint64_t end = (uint64_t)info.relocRva + info.relocSize;
  uint32_t count = 0;
  while (offset < end) {
    if (end - offset < 8) {
      return format ("truncated base relocation block at RVA 0x%llx", offset);
    }
    uint32_t pageRva;
    uint32_t blockSize;
    std::memcpy (&pageRva, image + offset, 4);
    std::memcpy (&blockSize, image + offset + 4, 4);
    if (blockSize < 8 || blockSize > end - offset || (blockSize & 1) != 0) {
      return format ("bad base relocation block size 0x%llx at RVA 0x%llx", blockSize, offset);
    }
    for (uint64_t e = offset + 8; e + 2 <= offset + blockSize; e += 2) {
      uint16_t entry;
      std::memcpy (&entry, image + e, 2);
      uint16_t type = entry >> 12;
      uint64_t target = (uint64_t)pageRva + (entry & 0xFFF);
      if (type == kRelBasedAbsolute) {
        continue;
      }
      if (type != kRelBasedDir64) {
        return format ("base relocation type %llu at RVA 0x%llx is not supported (only ABSOLUTE and DIR64)", type, target);
      }
      if (target + 8 > info.sizeOfImage) {
        return format ("base relocation at RVA 0x%llx lies outside the image (size 0x%llx)", target, info.sizeOfImage);
      }
      if (apply) {
        uint64_t value;
        std::memcpy (&value, image + target, 8);
        value += delta;
        std::memcpy (image + target, &value, 8);
      }
      count++;
    }
    offset += blockSize;
  }
  if (applied != nullptr) {
    *applied = count;
  }
  return {};
}

}  // namespace

PeResult<PeInfo>
parsePe (std::span<const uint8_t> file)
{
  using R = PeResult<PeInfo>;
  Reader rd{ file };
  if (!rd.has (0, 0x40)) {
    return R::fail (format ("file of %llu bytes is too short for a DOS header", file.size ()));
  }
  if (rd.u16 (0) != 0x5A4D) {
    return R::fail ("missing DOS signature \"MZ\"");
  }
  uint64_t pe = rd.u32 (0x3C);
  if (!rd.has (pe, 24)) {
    return R::fail (format ("PE header offset 0x%llx lies outside the file", pe));
  }
  if (rd.u32 (pe) != 0x00004550) {
    return R::fail ("missing PE signature \"PE\\0\\0\"");
  }
  PeInfo info;
  info.machine = rd.u16 (pe + 4);
  uint16_t sectionCount = rd.u16 (pe + 6);
  uint16_t optSize = rd.u16 (pe + 20);
  uint16_t characteristics = rd.u16 (pe + 22);
  if (info.machine != kMachineAmd64) {
    return R::fail (format ("machine 0x%04llx is not AMD64 (0x8664)", info.machine));
  }
  if ((characteristics & kFileExecutableImage) == 0) {
    return R::fail ("file is not marked as an executable image");
  }
  uint64_t opt = pe + 24;
  if (optSize < 112 || !rd.has (opt, optSize)) {
    return R::fail (format ("optional header of 0x%llx bytes is truncated or too small", optSize));
  }
  if (rd.u16 (opt) != kMagicPe32Plus) {
    return R::fail (format ("optional header magic 0x%llx is not PE32+ (0x20b)", rd.u16 (opt)));
  }
  info.entryRva = rd.u32 (opt + 16);
  info.preferredBase = rd.u64 (opt + 24);
  info.sectionAlignment = rd.u32 (opt + 32);
  info.fileAlignment = rd.u32 (opt + 36);
  info.sizeOfImage = rd.u32 (opt + 56);
  info.sizeOfHeaders = rd.u32 (opt + 60);
  info.subsystem = rd.u16 (opt + 68);
  info.dllCharacteristics = rd.u16 (opt + 70);
  uint32_t dirCount = rd.u32 (opt + 108);
  if (info.subsystem != kSubsystemBootServiceDriver) {
    return R::fail (format ("subsystem %llu is not an EFI boot-service driver (11)", info.subsystem));
  }
  if (dirCount > 16 || 112 + (uint64_t)dirCount * 8 > optSize) {
    return R::fail (format ("%llu data directories do not fit the optional header", dirCount));
  }
  if (!isPowerOfTwo (info.sectionAlignment) || info.sectionAlignment < pageSize ()) {
    return R::fail (format ("section alignment 0x%llx is not a power of two of at least a page", info.sectionAlignment));
  }
  if (!isPowerOfTwo (info.fileAlignment) || info.fileAlignment > info.sectionAlignment) {
    return R::fail (format ("file alignment 0x%llx is invalid", info.fileAlignment));
  }
  if (info.sizeOfImage == 0 || info.sizeOfImage > kMaxImageSize) {
    return R::fail (format ("size of image 0x%llx is out of range", info.sizeOfImage));
  }
  if (info.sizeOfHeaders == 0 || info.sizeOfHeaders > file.size () || info.sizeOfHeaders > info.sizeOfImage) {
    return R::fail (format ("size of headers 0x%llx exceeds the file or the image", info.sizeOfHeaders));
  }
  auto dir = [&] (uint32_t index, uint32_t *rva, uint32_t *size) {
    *rva = 0;
    *size = 0;
    if (index < dirCount) {
      *rva = rd.u32 (opt + 112 + index * 8);
      *size = rd.u32 (opt + 112 + index * 8 + 4);
    }
  };
  uint32_t importRva;
  uint32_t importSize;
  dir (1, &importRva, &importSize);
  if (importRva != 0 || importSize != 0) {
    return R::fail (format ("image has an import directory (RVA 0x%llx, size 0x%llx); a driver may import nothing", importRva, importSize));
  }
  dir (5, &info.relocRva, &info.relocSize);
  if (info.relocSize != 0 && (uint64_t)info.relocRva + info.relocSize > info.sizeOfImage) {
    return R::fail (format ("base relocation directory (RVA 0x%llx, size 0x%llx) lies outside the image", info.relocRva, info.relocSize));
  }
  if ((characteristics & kFileRelocsStripped) != 0) {
    return R::fail ("image has its relocations stripped and cannot be placed in SMRAM");
  }

  uint64_t table = opt + optSize;
  if (sectionCount == 0 || sectionCount > 96 || !rd.has (table, (uint64_t)sectionCount * 40) || table + (uint64_t)sectionCount * 40 > info.sizeOfHeaders) {
    return R::fail (format ("section table of %llu entries lies outside the headers", sectionCount));
  }
  uint64_t lowest = roundUp (info.sizeOfHeaders, info.sectionAlignment);
  bool entryInCode = false;
  for (uint16_t i = 0; i < sectionCount; i++) {
    uint64_t h = table + (uint64_t)i * 40;
    PeSection s;
    char name[9] = {};
    std::memcpy (name, file.data () + h, 8);
    s.name = name;
    s.virtualSize = rd.u32 (h + 8);
    s.virtualAddress = rd.u32 (h + 12);
    s.rawSize = rd.u32 (h + 16);
    s.rawOffset = rd.u32 (h + 20);
    s.characteristics = rd.u32 (h + 36);
    uint64_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    if (s.virtualAddress % info.sectionAlignment != 0 || s.virtualAddress < lowest) {
      return R::fail (format ("section %llu starts at RVA 0x%llx, unaligned or overlapping what precedes it", i, s.virtualAddress));
    }
    if ((uint64_t)s.virtualAddress + span > info.sizeOfImage) {
      return R::fail (format ("section %llu (RVA 0x%llx, size 0x%llx) extends past the end of the image", i, s.virtualAddress, span));
    }
    if (s.rawSize != 0 && !rd.has (s.rawOffset, s.rawSize)) {
      return R::fail (format ("section %llu data (offset 0x%llx, size 0x%llx) lies outside the file", i, s.rawOffset, s.rawSize));
    }
    if ((s.characteristics & kScnMemWrite) != 0 && (s.characteristics & kScnMemExecute) != 0) {
      return R::fail ("section " + s.name + " is both writable and executable");
    }
    if ((s.characteristics & kScnMemExecute) != 0 && info.entryRva >= s.virtualAddress && info.entryRva < s.virtualAddress + span) {
      entryInCode = true;
    }
    lowest = roundUp ((uint64_t)s.virtualAddress + (span == 0 ? 1 : span), info.sectionAlignment);
    info.sections.push_back (std::move (s));
  }
  if (!entryInCode) {
    return R::fail (format ("entry point RVA 0x%llx is not inside an executable section", info.entryRva));
  }

  std::vector<uint8_t> image (info.sizeOfImage, 0);
  layOut (file, info, image.data ());
  std::string relocError = walkRelocations (info, image.data (), false, 0, nullptr);
  if (!relocError.empty ()) {
    return R::fail (relocError);
  }
  R result;
  result.value = std::move (info);
  return result;
}

PeResult<LoadedPe>
loadPe (std::span<const uint8_t> file, uint8_t *dest, uint64_t capacity,
        const std::function<void (uint8_t *base, const PeInfo &info)> &beforeProtect)
{
  using R = PeResult<LoadedPe>;
  PeResult<PeInfo> parsed = parsePe (file);
  if (!parsed) {
    return R::fail (parsed.error);
  }
  const PeInfo &info = *parsed;
  uint64_t page = pageSize ();
  uint64_t mapped = roundUp (info.sizeOfImage, page);
  if (((uintptr_t)dest % page) != 0) {
    return R::fail ("load address is not page aligned");
  }
  if (mapped > capacity) {
    return R::fail (format ("image of 0x%llx bytes does not fit the 0x%llx bytes reserved for it", mapped, capacity));
  }
  if (mprotect (dest, mapped, PROT_READ | PROT_WRITE) != 0) {
    return R::fail ("cannot make the load area writable");
  }
  std::memset (dest, 0, mapped);
  layOut (file, info, dest);
  LoadedPe loaded;
  std::string relocError = walkRelocations (info, dest, true, (uint64_t)(uintptr_t)dest - info.preferredBase, &loaded.relocationsApplied);
  if (!relocError.empty ()) {
    return R::fail (relocError);
  }

  if (beforeProtect) {
    beforeProtect (dest, info);
  }
  // Headers read-only, gaps inaccessible, sections as their characteristics say.
  mprotect (dest, mapped, PROT_NONE);
  mprotect (dest, roundUp (info.sizeOfHeaders, page), PROT_READ);
  for (const PeSection &s : info.sections) {
    uint64_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    if (span == 0) {
      continue;
    }
    int prot = PROT_NONE;
    if (s.characteristics & kScnMemRead) prot |= PROT_READ;
    if (s.characteristics & kScnMemWrite) prot |= PROT_WRITE | PROT_READ;
    if (s.characteristics & kScnMemExecute) prot |= PROT_EXEC | PROT_READ;
    if (mprotect (dest + s.virtualAddress, roundUp (span, page), prot) != 0) {
      return R::fail ("cannot set the protection of section " + s.name);
    }
  }
  loaded.info = info;
  loaded.base = dest;
  loaded.size = mapped;
  loaded.entry = (uint64_t)(uintptr_t)dest + info.entryRva;
  R result;
  result.value = std::move (loaded);
  return result;
}

}  // namespace sim
