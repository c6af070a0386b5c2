// Memory: SMRAM (ranges mapped apart, with unmapped pages between them), the boot-services pool, and
// the allocation and free routines both pool services share.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/memory.h"
#include "sim/core/call_log.h"
#include "sim/core/host_pages.h"
#include "sim/core/platform.h"
#include "sim/core/pool.h"
#include "sim/core/text.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

// What a pool is called in messages, and the free service that belongs to it.
const char *
poolLabel (const Pool &pool)
{
  return pool.id () == PoolId::Smram ? "SMRAM" : "boot-services";
}

const char *
freeServiceOf (const Pool &pool)
{
  return pool.id () == PoolId::Smram ? "gSmst->SmmFreePool" : "gBS->FreePool";
}

// The memory types each pool hands out: SMRAM only runtime code and data.
bool
typeAllowed (const Pool &pool, EFI_MEMORY_TYPE type)
{
  if (pool.id () == PoolId::Smram) {
    return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
  }
  // Free memory is not a type a caller can allocate as, and EfiMaxMemoryType is the bound of the
  // enumeration, not a type.
  return type != EfiConventionalMemory && type < EfiMaxMemoryType;
}

}  // namespace

// Reserves the address space for all SMRAM ranges at once, opens each range and describes it in
// smramMap_, then maps the boot-services pool on its own. A failed mapping aborts the process, so
// a constructed Memory has both mappings.
Memory::Memory (Platform &platform) : platform_ (platform)
{
  const PlatformOptions &options = platform_.options ();
  uint64_t page = hostPageSize ();
  // Ranges are laid out with one unmapped page before, between and after them, so an access just
  // outside SMRAM faults instead of landing in a neighbour.
  uint64_t total = page;
  // Each range adds its rounded size and the unmapped page after it. With 4 KiB pages, two ranges
  // of 0x2000 bytes give 0x1000 + 0x3000 + 0x3000 = 0x7000, and the ranges start at offsets 0x1000
  // and 0x4000.
  for (const SmramRangeOptions &r : options.smramRanges) {
    total += roundUpToPages (r.size) + page;
  }
  void *base = mmap (nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    std::fprintf (stderr, "sim: cannot reserve SMRAM\n");
    std::abort ();
  }
  smramReservation_ = { (uint8_t *)base, total };
  smramPool_ = std::make_unique<Pool> (PoolId::Smram, options.poolFillByte, options.freedFillByte);
  uint8_t *cursor = (uint8_t *)base + page;
  for (size_t i = 0; i < options.smramRanges.size (); i++) {
    const SmramRangeOptions &r = options.smramRanges[i];
    uint64_t size = roundUpToPages (r.size);
    // Only the range itself becomes accessible; the pages around it keep PROT_NONE from the
    // reservation.
    mprotect (cursor, size, PROT_READ | PROT_WRITE);
    smramRangesHost_.push_back ({ cursor, size });
    EFI_SMRAM_DESCRIPTOR d{};
    // CpuStart is the host address, so code in this process can dereference it directly.
    // PhysicalStart differs from it by the range's configured offset.
    d.CpuStart = (uint64_t)(uintptr_t)cursor;
    d.PhysicalStart = d.CpuStart + (uint64_t)r.physicalOffset;
    d.PhysicalSize = size;
    d.RegionState = r.regionState;
    smramMap_.push_back (d);
    // The start of the first range is kept out of the pool for the image, the SMM objects and the
    // SMM stack. imageAreaSize reads smramRangesHost_[0], so this must come after the push_back
    // above. If the area fills the range, the range gives the pool nothing.
    uint64_t reserved = (i == 0) ? imageAreaSize () : 0;
    if (size > reserved) {
      smramPool_->addRegion (cursor + reserved, size - reserved);
    }
    cursor += size + page;
  }

  uint64_t bootSize = roundUpToPages (options.bootPoolSize);
  // The two extra pages stay inaccessible, one on each side of the pool, so running off either end
  // faults.
  void *boot = mmap (nullptr, bootSize + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (boot == MAP_FAILED) {
    std::fprintf (stderr, "sim: cannot map the boot-services pool\n");
    std::abort ();
  }
  bootMapping_ = { (uint8_t *)boot, bootSize + 2 * page };
  mprotect ((uint8_t *)boot + page, bootSize, PROT_READ | PROT_WRITE);
  bootPool_ = std::make_unique<Pool> (PoolId::Boot, options.poolFillByte, options.freedFillByte);
  bootPool_->addRegion ((uint8_t *)boot + page, bootSize);
}

Memory::~Memory ()
{
  if (smramReservation_.base != nullptr) {
    // One call releases the whole reservation, ranges and guard pages together.
    munmap (smramReservation_.base, smramReservation_.size);
  }
  if (bootMapping_.base != nullptr) {
    munmap (bootMapping_.base, bootMapping_.size);
  }
}

// The configured size in whole pages, cut to the first range so that the area never reaches into
// the guard page behind it; 0 when there are no ranges.
uint64_t
Memory::imageAreaSize () const
{
  return smramRangesHost_.empty () ? 0 : std::min (roundUpToPages (platform_.options ().imageAreaSize), (uint64_t)smramRangesHost_[0].size);
}

std::span<uint8_t>
Memory::smmStack () const
{
  // Host code runs on it too (the services image code calls natively), so it is roomier than an SMM
  // stack on a platform needs to be.
  constexpr uint64_t kSmmStackSize = 256 * 1024;
  uint64_t area = imageAreaSize ();
  // At most half of the area goes to the stack, which leaves the rest for the image and the SMM
  // objects. A 1 MiB area gives 256 KiB at its top; a 256 KiB area gives 128 KiB.
  uint64_t size = std::min<uint64_t> (kSmmStackSize, area / 2);
  return { smramRangesHost_.empty () ? nullptr : smramRangesHost_[0].base + area - size, size };
}

// The block directly below the SMM stack. Image::boot passes the distance from the image area to
// its start as the room for the image, so moving or growing it changes how large an image can
// load.
std::span<uint8_t>
Memory::smmObjects () const
{
  constexpr uint64_t kSmmObjectsSize = 16 * 1024;
  return { smmStack ().data () - kSmmObjectsSize, kSmmObjectsSize };
}

// Hands out zeroed pieces of the SMM object block from the bottom up. There is no matching free:
// smmObjectsUsed_ only grows, and running out aborts the process.
void *
Memory::allocateSmmObject (size_t size, size_t alignment)
{
  std::span<uint8_t> area = smmObjects ();
  const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
  // Rounds the offset up to the alignment: with 20 bytes used and an alignment of 16, (20 + 15) &
  // ~15 = 32. The mask works only for powers of two, so other alignments get a start past the end,
  // which the next check rejects.
  size_t start = powerOfTwo ? (smmObjectsUsed_ + alignment - 1) & ~(alignment - 1) : area.size () + 1;
  // Testing start first keeps the subtraction from wrapping, and comparing size with what is left
  // avoids an overflow in start + size.
  if (start > area.size () || size > area.size () - start) {
    std::fprintf (stderr, "sim: no room among the SMM objects for %zu bytes aligned to %zu\n", size, alignment);
    std::abort ();
  }
  smmObjectsUsed_ = start + size;
  std::memset (area.data () + start, 0, size);
  return area.data () + start;
}

bool
Memory::inSmram (const void *p, uint64_t size) const
{
  // The whole span has to lie in a single range; one that crosses the gap between two ranges is
  // not in SMRAM.
  return std::any_of (smramRangesHost_.begin (), smramRangesHost_.end (), [&] (const Mapping &m) { return rangeContains (m.base, m.size, p, size); });
}

bool
Memory::inBootPool (const void *p, uint64_t size) const
{
  return bootPool_->contains (p, size);
}

// For callers that name the owner themselves. Unlike allocateFrom, it neither checks the type
// against the pool nor uses ownerTag_. The log's call count is passed along to place the
// allocation among the service calls.
void *
Memory::allocateSmram (uint64_t size, EFI_MEMORY_TYPE type, std::string owner)
{
  return smramPool_->allocate (size, type, std::move (owner), platform_.log ().callCount ());
}

void *
Memory::allocateBoot (uint64_t size, EFI_MEMORY_TYPE type, std::string owner)
{
  return bootPool_->allocate (size, type, std::move (owner), platform_.log ().callCount ());
}

// Joins both pools' lists and sorts them by address, since the two pools are separate mappings in
// no fixed order.
std::vector<Allocation>
Memory::liveAllocations () const
{
  std::vector<Allocation> all = smramPool_->live ();
  std::vector<Allocation> boot = bootPool_->live ();
  all.insert (all.end (), boot.begin (), boot.end ());
  std::sort (all.begin (), all.end (), [] (const Allocation &a, const Allocation &b) { return a.address < b.address; });
  return all;
}

std::vector<Allocation>
Memory::liveAllocations (PoolId pool) const
{
  return pool == PoolId::Smram ? smramPool_->live () : bootPool_->live ();
}

// Returns the previous tag, so a caller can put it back when its scope ends. The tag applies to
// later allocations made through allocateFrom.
std::string
Memory::setOwnerTag (std::string tag)
{
  std::swap (tag, ownerTag_);
  return tag;
}

EFI_STATUS
Memory::allocateFrom (Pool &pool, EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  // *buffer is already null here, so a refused type leaves the caller with a null pointer and not
  // a stale one.
  if (!typeAllowed (pool, type)) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = pool.allocate (size, type, ownerTag_, platform_.log ().callCount ());
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS
Memory::freeTo (Pool &pool, void *buffer)
{
  const char *service = freeServiceOf (pool);
  if (buffer == nullptr) {
    platform_.log ().recordFault (FaultKind::FreeUnknownPointer, formatText ("%s(NULL)", service));
    return EFI_INVALID_PARAMETER;
  }
  Pool &other = &pool == smramPool_.get () ? *bootPool_ : *smramPool_;
  // SMRAM as a whole, not only its pool: the image area is SMRAM too.
  bool otherOwns = other.id () == PoolId::Smram ? inSmram (buffer) : other.contains (buffer);
  if (otherOwns) {
    platform_.log ().recordFault (FaultKind::WrongPool, formatText ("%s buffer 0x%llx freed with %s", poolLabel (other), (unsigned long long)(uintptr_t)buffer, service));
    return EFI_INVALID_PARAMETER;
  }
  std::string overrun;
  Pool::FreeResult r = pool.contains (buffer) ? pool.free (buffer, &overrun) : Pool::FreeResult::Unknown;
  if (r == Pool::FreeResult::DoubleFree) {
    platform_.log ().recordFault (FaultKind::DoubleFree, formatText ("%s buffer 0x%llx freed twice", poolLabel (pool), (unsigned long long)(uintptr_t)buffer));
    return EFI_INVALID_PARAMETER;
  }
  if (r == Pool::FreeResult::Unknown) {
    platform_.log ().recordFault (FaultKind::FreeUnknownPointer, formatText ("%s of 0x%llx, never allocated", service, (unsigned long long)(uintptr_t)buffer));
    return EFI_INVALID_PARAMETER;
  }
  if (!overrun.empty ()) {
    platform_.log ().recordFault (FaultKind::BufferOverrun, overrun);
  }
  return EFI_SUCCESS;
}

// Finds overruns without waiting for a free: each damage report from either pool becomes its own
// BufferOverrun fault.
void
Memory::checkPools ()
{
  for (Pool *pool : { smramPool_.get (), bootPool_.get () }) {
    for (std::string &damage : pool->checkGuards ()) {
      platform_.log ().recordFault (FaultKind::BufferOverrun, damage);
    }
  }
}

}  // namespace sim
