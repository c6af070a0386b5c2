// Memory below 1 MiB as host and emulator share it; the legacy region's lock and decode state per page, its protection.
#include "sim/core/call_log.h"
#include "sim/legacy/legacy_engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/core/text.h"
#include "sim/core/run_result.h"

namespace sim {
namespace {

// How many of `left` bytes from `a` lie in a's page: reads and writes go page by page.
size_t
bytesInPage (uint64_t a, size_t left)
{
  uint64_t pageEnd = (a & ~(uint64_t)(kLegacyPageSize - 1)) + kLegacyPageSize;
  return (size_t)std::min<uint64_t> (left, pageEnd - a);
}

enum { kLock,
       kUnlock,
       kBootLock,
       kDecodeOn,
       kDecodeOff };

}  // namespace

std::vector<uint8_t>
LegacyWorld::read (uint32_t linear, size_t size) const
{
  std::vector<uint8_t> out (size, 0xFF);  // 0xFF where nothing decodes
  // Page by page (a page of the region shares one decode state), not byte by byte: the scenario's
  // views read the whole region after every run.
  for (size_t i = 0; i < size;) {
    uint64_t a = (uint64_t)linear + i;
    size_t n = bytesInPage (a, size - i);
    if (a - kLegacyRegionStart < kLegacyRegionSize) {
      // Straight from the host: readable whatever the lock (decode off makes the host pages unreadable).
      if (decoded ((uint32_t)a)) {
        std::memcpy (&out[i], region_ + (a - kLegacyRegionStart), n);
      }
    } else if (a < kConventionalMemorySize || a - kHighPmmStart < kHighPmmSize) {
      uc_mem_read (engine_->uc, a, &out[i], n);
    }
    i += n;
  }
  return out;
}

uint16_t
LegacyWorld::read16 (uint32_t linear) const
{
  auto b = read (linear, 2);
  return (uint16_t)(b[0] | (b[1] << 8));
}

uint32_t
LegacyWorld::read32 (uint32_t linear) const
{
  auto b = read (linear, 4);
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

void
LegacyWorld::write (uint32_t linear, std::span<const uint8_t> bytes)
{
  // Page by page, as read: a locked or undecoded page is opened on the host once for all its bytes.
  for (size_t i = 0; i < bytes.size ();) {
    uint64_t a = (uint64_t)linear + i;
    size_t n = bytesInPage (a, bytes.size () - i);
    if (a - kLegacyRegionStart < kLegacyRegionSize) {
      uint32_t page = (uint32_t)(a - kLegacyRegionStart) / kLegacyPageSize;
      uint8_t *at = region_ + (a - kLegacyRegionStart);
      if (pageLocked_[page] || !pageDecoded_[page]) {
        // A write from outside the platform's view: only the host mapping needs opening; the emulator's
        // protection of the page stays as it is.
        mprotect (region_ + page * kLegacyPageSize, kLegacyPageSize, PROT_READ | PROT_WRITE);
        std::memcpy (at, &bytes[i], n);
        mprotect (region_ + page * kLegacyPageSize, kLegacyPageSize, pageDecoded_[page] ? PROT_READ : PROT_NONE);
      } else {
        std::memcpy (at, &bytes[i], n);
      }
    } else if (a < kConventionalMemorySize || a - kHighPmmStart < kHighPmmSize) {
      uc_mem_write (engine_->uc, a, &bytes[i], n);
    } else {
      throw std::out_of_range (formatText ("legacy world: nothing decodes 0x%X", (uint32_t)a));
    }
    i += n;
  }
  dropTranslations ();
}

uint64_t
LegacyWorld::busRead (uint32_t linear, unsigned size) const
{
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    uint32_t a = linear + i;
    uint8_t byte = decoded (a) ? region_[a - kLegacyRegionStart] : 0xFF;
    value |= (uint64_t)byte << (8 * i);
  }
  return value;
}

void
LegacyWorld::busWrite (uint32_t linear, unsigned size, uint64_t value)
{
  for (unsigned i = 0; i < size; ++i) {
    uint32_t a = linear + i;
    if (a - kLegacyRegionStart >= kLegacyRegionSize) {
      continue;
    }
    if (decoded (a) && !locked (a)) {
      region_[a - kLegacyRegionStart] = (uint8_t)(value >> (8 * i));
      continue;
    }
    if (a != droppedEnd_) {
      platform_.log ().recordFault (FaultKind::Misuse, decoded (a) ? formatText ("write to locked legacy region at 0x%X dropped", a)
                                                                   : formatText ("write to the legacy region at 0x%X while it is not decoded dropped", a));
    }
    droppedEnd_ = a + 1;
  }
}

uint8_t *
LegacyWorld::host (uint32_t linear)
{
  return linear - kLegacyRegionStart < kLegacyRegionSize ? region_ + (linear - kLegacyRegionStart) : nullptr;
}

bool
LegacyWorld::locked (uint32_t linear) const
{
  return linear - kLegacyRegionStart < kLegacyRegionSize && pageLocked_[(linear - kLegacyRegionStart) / kLegacyPageSize] != 0;
}

bool
LegacyWorld::decoded (uint32_t linear) const
{
  return linear - kLegacyRegionStart < kLegacyRegionSize && pageDecoded_[(linear - kLegacyRegionStart) / kLegacyPageSize] != 0;
}

// One protection call per run of pages in the same state: each uc_mem_protect costs about 300k host
// instructions (the emulator rebuilds its memory map), so page by page it dominated a whole run.
void
LegacyWorld::applyProtection (uint32_t first, uint32_t last)
{
  auto state = [this] (uint32_t page) { return !pageDecoded_[page] ? 0 : pageLocked_[page] ? 1
                                                                                           : 2; };
  for (uint32_t page = first; page <= last;) {
    uint32_t end = page + 1;
    while (end <= last && state (end) == state (page)) {
      ++end;
    }
    int host = state (page) == 0 ? PROT_NONE : state (page) == 1 ? PROT_READ
                                                                 : PROT_READ | PROT_WRITE;
    uint32_t perms = state (page) == 0 ? UC_PROT_NONE : state (page) == 1 ? (UC_PROT_READ | UC_PROT_EXEC)
                                                                          : UC_PROT_ALL;
    mprotect (region_ + page * kLegacyPageSize, (end - page) * kLegacyPageSize, host);
    uc_mem_protect (engine_->uc, kLegacyRegionStart + page * kLegacyPageSize, (end - page) * kLegacyPageSize, perms);
    page = end;
  }
}

EFI_STATUS
LegacyWorld::setState (uint32_t start, uint32_t length, int what)
{
  uint64_t end = (uint64_t)start + length;
  if (start < 0xC0000 || end > 0x100000 || length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t from = std::max<uint64_t> (start, kLegacyRegionStart);
  if (from >= end) {
    return EFI_SUCCESS;  // C0000h-DFFFFh: accepted, nothing behind it
  }
  uint32_t first = (uint32_t)((from - kLegacyRegionStart) / kLegacyPageSize);
  uint32_t last = (uint32_t)((end - 1 - kLegacyRegionStart) / kLegacyPageSize);
  if (what == kUnlock) {
    for (uint32_t page = first; page <= last; ++page) {
      if (pageBootLocked_[page]) {
        return EFI_ACCESS_DENIED;
      }
    }
  }
  for (uint32_t page = first; page <= last; ++page) {
    switch (what) {
      case kLock: pageLocked_[page] = 1; break;
      case kUnlock: pageLocked_[page] = 0; break;
      case kBootLock:
        pageLocked_[page] = 1;
        pageBootLocked_[page] = 1;
        break;
      case kDecodeOn: pageDecoded_[page] = 1; break;
      case kDecodeOff: pageDecoded_[page] = 0; break;
    }
  }
  applyProtection (first, last);  // the emulator empties its TLB on a protection change
  return EFI_SUCCESS;
}

EFI_STATUS
LegacyWorld::lock (uint32_t start, uint32_t length)
{
  return setState (start, length, kLock);
}
EFI_STATUS
LegacyWorld::unlock (uint32_t start, uint32_t length)
{
  return setState (start, length, kUnlock);
}
EFI_STATUS
LegacyWorld::bootLock (uint32_t start, uint32_t length)
{
  return setState (start, length, kBootLock);
}
EFI_STATUS
LegacyWorld::decode (uint32_t start, uint32_t length, bool on)
{
  return setState (start, length, on ? kDecodeOn : kDecodeOff);
}

std::string
LegacyWorld::explainCrash (const RunResult &run)
{
  uint64_t a = run.faultAddress;
  if (run.outcome != RunResult::Outcome::Crashed || a - kLegacyRegionStart >= kLegacyRegionSize) {
    return {};
  }
  std::string text = !decoded ((uint32_t)a) ? formatText ("access to the legacy region at 0x%X while it is not decoded", (uint32_t)a)
                     : locked ((uint32_t)a) ? formatText ("write to locked legacy region at 0x%X", (uint32_t)a)
                                            : std::string ();
  if (!text.empty ()) {
    platform_.log ().recordFault (FaultKind::Misuse, text);
  }
  return text;
}

}  // namespace sim
