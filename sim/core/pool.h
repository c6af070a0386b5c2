// A pool over one or more host memory regions: first-fit allocation with coalescing, tracking of every
// live allocation, guard bytes after each buffer, and fault records for bad frees.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Protocols.h"

namespace sim {

enum class PoolId { Smram,
                    Boot };

struct Allocation {
  uint64_t address = 0;
  uint64_t size = 0;
  EFI_MEMORY_TYPE type = EfiReservedMemoryType;
  PoolId pool = PoolId::Smram;
  std::string owner;  // Memory::ownerTag () at allocation time
  uint64_t seq = 0;   // call that allocated it
};

// Whether [p, p + size) lies inside [base, base + length).
bool rangeContains (const uint8_t *base, uint64_t length, const void *p, uint64_t size);

class Pool {
 public:
  static constexpr uint64_t kAlign = 16;
  static constexpr uint64_t kGuardBytes = 16;
  static constexpr uint8_t kGuardByte = 0xCD;

  enum class FreeResult { Freed,
                          Unknown,
                          DoubleFree };

  Pool (PoolId id, uint8_t fillByte, uint8_t freedFillByte);
  void addRegion (uint8_t *base, uint64_t size);

  // Fresh blocks carry the poison pattern (format/poison.h) instead of the fill byte, from now on:
  // the memory audit looks for it in what the image hands out of SMRAM.
  void setPoisonFill (bool on) { poisonFill_ = on; }

  // Null when there is no room. Contents are the fill byte (or the poison pattern).
  void *allocate (uint64_t size, EFI_MEMORY_TYPE type, std::string owner, uint64_t seq);
  FreeResult free (void *p, std::string *overrun);  // overrun: set when the guard bytes were damaged
  bool contains (const void *p, uint64_t size = 1) const;
  const Allocation *find (const void *p) const;
  // Guard damage of every live allocation, one message each.
  std::vector<std::string> checkGuards () const;

  std::vector<Allocation> live () const;
  uint64_t bytesFree () const;
  PoolId id () const { return id_; }

 private:
  struct Region {
    uint8_t *base;
    uint64_t size;
  };
  PoolId id_;
  uint8_t fill_;
  uint8_t freedFill_;
  bool poisonFill_ = false;
  std::vector<Region> regions_;
  std::map<uint64_t, uint64_t> freeBlocks_;  // address -> size
  std::map<uint64_t, Allocation> live_;      // address -> allocation
  std::map<uint64_t, uint64_t> blockSize_;   // address -> block bytes taken (with guard, aligned)
  std::map<uint64_t, uint64_t> freed_;       // addresses released and not reused since
};

}  // namespace sim
