// First-fit pool with coalescing free blocks, fill patterns and guard bytes.
#include "sim/core/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/poison.h"

namespace sim {
namespace {

// Hands out blocks from the added regions, lowest fitting address first, and takes them back. A
// block moves between maps keyed by its start address: allocate cuts it from freeBlocks_ and
// enters it in live_ and blockSize_, and free reverses this and notes the address in freed_ to
// recognise a second free. Each block is the buffer followed by guard bytes, which free and
// checkGuards inspect.
uint64_t
roundUp (uint64_t value, uint64_t align)
{
  // Works for powers of two only: 116 with align 16 gives 131 with its low four bits cleared, 128.
  return (value + align - 1) & ~(align - 1);
}

// The first damaged guard byte of a live buffer, described; empty when the guard is intact.
std::string
guardDamage (uint64_t address, const Allocation &allocation, uint64_t block)
{
  const auto *bytes = (const uint8_t *)(uintptr_t)address;
  // The guard includes the rounding: a 100-byte buffer in a 128-byte block has 28 guard bytes, at
  // offsets 100 to 127.
  for (uint64_t i = allocation.size; i < block; i++) {
    if (bytes[i] != Pool::kGuardByte) {
      char text[160];
      std::snprintf (text, sizeof text, "buffer 0x%llx of %llu bytes (owner %s) was written past its end at offset %llu",
                     (unsigned long long)address, (unsigned long long)allocation.size, allocation.owner.c_str (), (unsigned long long)i);
      return text;
    }
  }
  return {};
}

}  // namespace

bool
rangeContains (const uint8_t *base, uint64_t length, const void *p, uint64_t size)
{
  uint64_t address = (uint64_t)(uintptr_t)p;
  uint64_t start = (uint64_t)(uintptr_t)base;
  // Comparing differences avoids an overflow in p + size. With length 0x100 and p at offset 0xF0,
  // size 0x10 fits and 0x11 does not.
  return address >= start && address - start < length && size <= length - (address - start);
}

Pool::Pool (PoolId id, uint8_t fillByte, uint8_t freedFillByte) : id_ (id), fill_ (fillByte), freedFill_ (freedFillByte) {}

void
Pool::addRegion (uint8_t *base, uint64_t size)
{
  regions_.push_back ({ base, size });
  // The tail that does not fill 16 bytes is dropped. Buffers are 16-byte aligned only if base is.
  freeBlocks_[(uint64_t)(uintptr_t)base] = size & ~(kAlign - 1);
}

void *
Pool::allocate (uint64_t size, EFI_MEMORY_TYPE type, std::string owner, uint64_t seq)
{
  if (size > (1ULL << 40)) {
    return nullptr;
  }
  uint64_t need = roundUp (size + kGuardBytes, kAlign);
  for (auto it = freeBlocks_.begin (); it != freeBlocks_.end (); ++it) {
    if (it->second < need) {
      continue;
    }
    uint64_t address = it->first;
    uint64_t rest = it->second - need;
    freeBlocks_.erase (it);
    if (rest != 0) {
      freeBlocks_[address + need] = rest;
    }
    auto *p = (uint8_t *)(uintptr_t)address;
    if (poisonFill_) {
      format::fillPoison (p, size);
    } else {
      std::memset (p, fill_, size);
    }
    std::memset (p + size, kGuardByte, need - size);
    live_[address] = Allocation{ address, size, type, id_, std::move (owner), seq };
    blockSize_[address] = need;
    freed_.erase (address);
    return p;
  }
  return nullptr;
}

Pool::FreeResult
Pool::free (void *p, std::string *overrun)
{
  uint64_t address = (uint64_t)(uintptr_t)p;
  auto it = live_.find (address);
  if (it == live_.end ()) {
    // Only start addresses are keys, so a pointer into the middle of a live buffer is not found as
    // live.
    return freed_.count (address) != 0 ? FreeResult::DoubleFree : FreeResult::Unknown;
  }
  // The guard is judged before the fill, which overwrites the whole block, guard included.
  uint64_t block = blockSize_[address];
  if (overrun != nullptr) {
    *overrun = guardDamage (address, it->second, block);
  }
  std::memset (p, freedFill_, block);
  live_.erase (it);
  blockSize_.erase (address);
  freed_[address] = block;

  // Coalesce with the neighbours.
  uint64_t start = address;
  uint64_t length = block;
  // Free blocks at 0x1000 (0x40 bytes) and 0x1080 (0x80), freeing 0x1040 (0x40): the upper one
  // joins to make 0xC0, then the lower one, leaving 0x1000 with 0x100.
  auto next = freeBlocks_.lower_bound (start);
  if (next != freeBlocks_.end () && next->first == start + length) {
    length += next->second;
    next = freeBlocks_.erase (next);
  }
  if (next != freeBlocks_.begin ()) {
    auto prev = std::prev (next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      length += prev->second;
      freeBlocks_.erase (prev);
    }
  }
  freeBlocks_[start] = length;
  return FreeResult::Freed;
}

bool
Pool::contains (const void *p, uint64_t size) const
{
  return std::any_of (regions_.begin (), regions_.end (), [&] (const Region &r) { return rangeContains (r.base, r.size, p, size); });
}

const Allocation *
Pool::find (const void *p) const
{
  auto it = live_.find ((uint64_t)(uintptr_t)p);
  return it == live_.end () ? nullptr : &it->second;
}

std::vector<std::string>
Pool::checkGuards () const
{
  std::vector<std::string> damaged;
  for (const auto &[address, allocation] : live_) {
    if (std::string damage = guardDamage (address, allocation, blockSize_.at (address)); !damage.empty ()) {
      damaged.push_back (std::move (damage));
    }
  }
  return damaged;
}

std::vector<Allocation>
Pool::live () const
{
  std::vector<Allocation> out;
  for (const auto &[address, allocation] : live_) {
    out.push_back (allocation);
  }
  return out;
}

uint64_t
Pool::bytesFree () const
{
  // A sum over all blocks: one allocation of this size can still fail, through fragmentation or
  // for its guard bytes.
  uint64_t total = 0;
  for (const auto &[address, size] : freeBlocks_) {
    total += size;
  }
  return total;
}

}  // namespace sim
