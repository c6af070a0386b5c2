// PE32+ parsing, mapping, relocation and protection: the checks and the relocation are the format
// layer's (format/pe.h); mapping and protection are the host's.
#include "sim/core/pe_loader.h"

#include <sys/mman.h>

#include <cstring>

#include "format/host/strings.h"
#include "format/pe.h"
#include "sim/core/host_pages.h"

namespace sim {
namespace {

// Checks a PE image and either describes it or makes it ready to run in place. Both entry points
// start with checkPe under the policy built here, and infoOf then gathers the section headers.
// parsePe lays the image out in a scratch vector to test its relocations, while loadPe does so at
// the real address. There the order matters: open the pages, fill, relocate, let the callback
// write, then protect.
format::PePolicy
hostPolicy ()
{
  return { (uint32_t)hostPageSize (), 64u << 20 };
}

PeInfo
infoOf (std::span<const uint8_t> file, const format::PeHeaders &headers)
{
  PeInfo info;
  // Assigns the base-class part alone; the section list is filled by the loop, in header order.
  static_cast<format::PeHeaders &> (info) = headers;
  for (uint16_t i = 0; i < headers.sectionCount; i++) {
    info.sections.push_back (format::peSection ({ file.data (), file.size () }, headers, i));
  }
  return info;
}

}  // namespace

PeResult<PeInfo>
parsePe (std::span<const uint8_t> file)
{
  using R = PeResult<PeInfo>;
  format::PeHeaders headers;
  format::PeRefusal refusal;
  if (!format::checkPe ({ file.data (), file.size () }, hostPolicy (), &headers, &refusal)) {
    return R::fail (refusal.words);
  }
  // The relocations are checked on the image as it would be laid out.
  std::vector<uint8_t> image (headers.sizeOfImage, 0);
  format::layOutPe ({ file.data (), file.size () }, headers, image.data ());
  if (!format::relocatePe (headers, image.data (), 0, false, nullptr, &refusal)) {
    return R::fail (refusal.words);
  }
  R result;
  result.value = infoOf (file, headers);
  return result;
}

PeResult<LoadedPe>
loadPe (std::span<const uint8_t> file, uint8_t *dest, uint64_t capacity,
        const std::function<void (uint8_t *base, const PeInfo &info)> &beforeProtect)
{
  using R = PeResult<LoadedPe>;
  format::PeHeaders headers;
  format::PeRefusal refusal;
  if (!format::checkPe ({ file.data (), file.size () }, hostPolicy (), &headers, &refusal)) {
    return R::fail (refusal.words);
  }
  PeInfo info = infoOf (file, headers);
  uint64_t page = hostPageSize ();
  // Protection works on whole pages, so the rounded size is what must fit: with 4 KiB pages,
  // 0x5200 bytes need 0x6000.
  uint64_t mapped = roundUpToPages (info.sizeOfImage);
  if (((uintptr_t)dest % page) != 0) {
    return R::fail ("load address is not page aligned");
  }
  if (mapped > capacity) {
    return R::fail (format::formatText ("image of 0x%llx bytes does not fit the 0x%llx bytes reserved for it", (unsigned long long)mapped, (unsigned long long)capacity));
  }
  // Refusals up to here leave dest untouched; a later one leaves its pages with changed contents
  // or protection.
  if (mprotect (dest, mapped, PROT_READ | PROT_WRITE) != 0) {
    return R::fail ("cannot make the load area writable");
  }
  std::memset (dest, 0, mapped);
  format::layOutPe ({ file.data (), file.size () }, headers, dest);
  LoadedPe loaded;
  // Every relocation checked before the first is applied.
  if (!format::relocatePe (headers, dest, 0, false, nullptr, &refusal) ||
      !format::relocatePe (headers, dest, (uint64_t)(uintptr_t)dest - info.preferredBase, true, &loaded.relocationsApplied, &refusal)) {
    return R::fail (refusal.words);
  }
  // Must follow relocation, which would otherwise add its delta to whatever the callback stores in
  // a relocated slot.
  if (beforeProtect) {
    beforeProtect (dest, info);
  }
  // Headers read-only, gaps inaccessible, sections as their characteristics say.
  mprotect (dest, mapped, PROT_NONE);
  mprotect (dest, roundUpToPages (info.sizeOfHeaders), PROT_READ);
  for (const PeSection &s : info.sections) {
    uint64_t span = s.span ();
    // An empty section has no pages to open; whatever lies at its address keeps the protection
    // already set.
    if (span == 0) {
      continue;
    }
    int prot = PROT_NONE;
    if (s.characteristics & format::kScnMemRead) prot |= PROT_READ;
    if (s.characteristics & format::kScnMemWrite) prot |= PROT_WRITE | PROT_READ;
    if (s.characteristics & format::kScnMemExecute) prot |= PROT_EXEC | PROT_READ;
    // mprotect needs a page-aligned start, so virtualAddress must be a multiple of the page size
    // or the load is refused here. The length is rounded up: a span of 0x1234 opens 0x2000 bytes
    // with 4 KiB pages.
    if (mprotect (dest + s.virtualAddress, roundUpToPages (span), prot) != 0) {
      return R::fail (std::string ("cannot set the protection of section ") + s.name);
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
