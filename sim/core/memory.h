// sim::Memory: the platform's memory. SMRAM (ranges mapped apart, with unmapped pages between them)
// with the image area, the SMM stack and the SMM objects at the start of range 0; the SMM pool and the
// boot-services pool; the allocation and free routines both pool services share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Protocols.h"
#include "sim/core/pool.h"

namespace sim {

class Platform;

class Memory {
 public:
  // Maps SMRAM and the boot-services pool as the platform's options ask; unmaps them when destroyed.
  explicit Memory (Platform &platform);
  ~Memory ();
  Memory (const Memory &) = delete;
  Memory &operator= (const Memory &) = delete;

  // SMRAM as the image sees it (CpuStart/PhysicalStart per range) and a host test of membership.
  const std::vector<EFI_SMRAM_DESCRIPTOR> &smramMap () const { return smramMap_; }
  bool inSmram (const void *p, uint64_t size = 1) const;
  bool inBootPool (const void *p, uint64_t size = 1) const;
  // The start of range 0 where the image is loaded (null without SMRAM), and its size.
  uint8_t *imageArea () const { return smramRangesHost_.empty () ? nullptr : smramRangesHost_[0].base; }
  uint64_t imageAreaSize () const;
  // The stack SMM code runs on: the top of the image area, inside SMRAM.
  std::span<uint8_t> smmStack () const;
  // Below it, the SMM system table, the core SMM protocol instances and the components' ones.
  std::span<uint8_t> smmObjects () const;
  // Zeroed, aligned space among the SMM objects for a component's SMM protocol instance and what the
  // driver reads through it, alive as long as the platform. Not the SMM pool: tests count its live
  // allocations around boots and SMIs.
  void *allocateSmmObject (size_t size, size_t alignment = 16);
  template <class T>
  T *newSmmObject ()
  {
    static_assert (std::is_trivially_destructible_v<T>, "SMM objects are never destroyed");
    return new (allocateSmmObject (sizeof (T), alignof (T))) T{};
  }

  // Direct (unlogged) allocations for components; released with the matching free or at teardown.
  void *allocateSmram (uint64_t size, EFI_MEMORY_TYPE type = EfiRuntimeServicesData, std::string owner = "sim");
  void *allocateBoot (uint64_t size, EFI_MEMORY_TYPE type = EfiBootServicesData, std::string owner = "sim");
  std::vector<Allocation> liveAllocations () const;  // both pools, by address
  std::vector<Allocation> liveAllocations (PoolId pool) const;
  Pool &smramPool () { return *smramPool_; }
  Pool &bootPool () { return *bootPool_; }
  // Tags later allocations (e.g. "constructor", "handler"); returns the previous tag.
  std::string setOwnerTag (std::string tag);
  const std::string &ownerTag () const { return ownerTag_; }
  // Checks every live allocation's guard bytes (records BufferOverrun faults).
  void checkPools ();

  // The service bodies.
  EFI_STATUS allocateFrom (Pool &pool, EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS freeTo (Pool &pool, void *buffer);  // the one free routine of both pools
  EFI_STATUS smmAllocate (EFI_MEMORY_TYPE type, UINTN size, void **buffer) { return allocateFrom (*smramPool_, type, size, buffer); }
  EFI_STATUS bootAllocate (EFI_MEMORY_TYPE type, UINTN size, void **buffer) { return allocateFrom (*bootPool_, type, size, buffer); }
  EFI_STATUS smmFree (void *buffer) { return freeTo (*smramPool_, buffer); }
  EFI_STATUS bootFree (void *buffer) { return freeTo (*bootPool_, buffer); }

 private:
  struct Mapping {
    uint8_t *base = nullptr;
    size_t size = 0;
  };

  Platform &platform_;
  Mapping smramReservation_;  // all ranges and their gaps
  std::vector<Mapping> smramRangesHost_;
  Mapping bootMapping_;
  std::vector<EFI_SMRAM_DESCRIPTOR> smramMap_;
  std::unique_ptr<Pool> smramPool_;
  std::unique_ptr<Pool> bootPool_;
  // The core's objects take the first 4 KiB of smmObjects () (the SMM table, the two protocols, the
  // SMI buffers); allocateSmmObject hands out the rest.
  size_t smmObjectsUsed_ = 0x1000;
  std::string ownerTag_ = "image";
};

}  // namespace sim
