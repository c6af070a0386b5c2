// A legacy world's life: the region mapped, the BIOS placed to end at 1 MiB, its table, function 0, installation.
#include "sim/legacy/legacy_bios.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Guids.h"
#include "sim/core/protocols.h"
#include "format/host/strings.h"
#include "sim/core/text.h"
#include "sim/core/components.h"
#include "sim/legacy/legacy_engine.h"
#include "sim/legacy/legacy_protocols.h"

namespace sim {
namespace {

// The fields a table must hold for its dispatcher to be called.
constexpr uint32_t kMinimumTableLength = offsetof (EFI_COMPATIBILITY16_TABLE, Compatibility16CallOffset) + 2;
// Where the driver searches for the table.
constexpr uint32_t kDriverTableSearchFirst = 0xFE000;
constexpr uint32_t kDriverTableSearchLast = 0xFFFF0;

// One slot per platform, kept among its components; a null pointer means no world is installed,
// and the slot owns the world once there is one.
struct WorldSlot {
  std::unique_ptr<LegacyWorld> world;
};

}  // namespace

LegacyWorld::LegacyWorld (Platform &platform, LegacyOptions options)
  : platform_ (platform), options_ (std::move (options)), engine_ (std::make_unique<Engine> (*this)),
    pageLocked_ (kPages, 0), pageBootLocked_ (kPages, 0), pageDecoded_ (kPages, 1)
{
  biosPath_ = options_.biosPath.empty () ? std::string (TARVELO_IMAGE_DIR) + "/Compatibility16.bin" : options_.biosPath;
  std::vector<uint8_t> bios;
  if (std::string why = format::readFile (biosPath_, format::FileKind{ "Compatibility16 BIOS", kBiosMaxSize }, bios); !why.empty ()) {
    throw std::runtime_error ("Compatibility16 BIOS " + biosPath_ + ": cannot read it: " + why);
  }
  if (bios.empty ()) {
    throw std::runtime_error (formatText ("Compatibility16 BIOS %s: %zu bytes; 1 to %u (0x%X) fit below 1 MiB in E0000h-FFFFFh", biosPath_.c_str (),
                                          bios.size (), kBiosMaxSize, kBiosMaxSize));
  }

  void *want = reinterpret_cast<void *> ((uintptr_t)kLegacyRegionStart);
  void *got = mmap (want, kLegacyRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) {
      munmap (got, kLegacyRegionSize);
    }
    throw std::runtime_error (formatText ("legacy world: cannot map 0x%X-0x%X at its own address: %s", kLegacyRegionStart,
                                          kLegacyRegionStart + kLegacyRegionSize - 1, std::strerror (errno)));
  }
  region_ = static_cast<uint8_t *> (got);
  try {
    openEmulator ();
    uint8_t stub = kHlt;
    uc_mem_write (engine_->uc, kReturnStubOffset, &stub, 1);
    uc_mem_write (engine_->uc, kReverseThunkOffset, &stub, 1);
    loadBios (bios);
    if (options_.initializeBios) {
      initializeBios ();
    }
  } catch (...) {
    engine_.reset ();
    munmap (region_, kLegacyRegionSize);
    region_ = nullptr;
    throw;
  }
  if (options_.lockAfterSetup) {
    lock (kLegacyRegionStart, kLegacyRegionSize);
  }

  fillLegacyProtocols (legacyBios_, legacyRegion_);
}

// Placed as a CSM places it, so that its last byte is at FFFFFh. The table is the one the driver
// far-calls: the first "$EFI" on a 16-byte step from FE000h up, whatever its length and checksum say
// (a length or checksum that is wrong is kept as a warning). Only a BIOS with no signature there is
// searched further down, for a sound table its CSM would use and the driver never finds.
void
LegacyWorld::loadBios (const std::vector<uint8_t> &bios)
{
  biosSize_ = (uint32_t)bios.size ();
  biosBase_ = kLegacyRegionStart + kLegacyRegionSize - biosSize_;
  std::memcpy (region_ + (biosBase_ - kLegacyRegionStart), bios.data (), bios.size ());

  auto sumOf = [this] (uint32_t a, uint32_t length) {
    uint8_t sum = 0;
    for (uint8_t b : read (a, length)) {
      sum = (uint8_t)(sum + b);
    }
    return sum;
  };
  for (uint32_t a = std::max (kDriverTableSearchFirst, (biosBase_ + 15) & ~15u); a <= kDriverTableSearchLast; a += 16) {
    if (read32 (a) != EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      continue;
    }
    tableAddress_ = a;
    uint32_t length = read8 (a + offsetof (EFI_COMPATIBILITY16_TABLE, TableLength));
    if (length < kMinimumTableLength || a + length > 0x100000) {
      tableWarnings_.push_back (formatText (
          "the Compatibility16 table at %05Xh has TableLength %u, %s: the driver far-calls the dispatcher "
          "address it holds all the same",
          a, length, length < kMinimumTableLength ? formatText ("fewer than the %u bytes that hold that address", kMinimumTableLength).c_str () : "reaching past 1 MiB"));
    } else if (uint8_t sum = sumOf (a, length); sum != 0) {
      tableWarnings_.push_back (formatText ("the Compatibility16 table at %05Xh does not sum to 0 (its %u bytes sum to %02Xh): the driver uses it all the same",
                                            a, length, sum));
    }
    return;
  }

  std::string rejected;
  for (uint32_t a = (biosBase_ + 15) & ~15u; a < kDriverTableSearchFirst; a += 16) {
    if (read32 (a) != EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      continue;
    }
    uint32_t length = read8 (a + offsetof (EFI_COMPATIBILITY16_TABLE, TableLength));
    uint8_t sum = sumOf (a, length);
    if (length >= kMinimumTableLength && a + length <= 0x100000 && sum == 0) {
      tableAddress_ = a;
      return;
    }
    if (rejected.empty ()) {
      rejected = formatText ("; the one at 0x%X has TableLength %u and sums to 0x%02X", a, length, sum);
    }
  }
  throw std::runtime_error (formatText ("Compatibility16 BIOS %s: no EFI_COMPATIBILITY16_TABLE (\"$EFI\" on a 16-byte boundary from FE000h "
                                        "up, or below that one of at least %u bytes summing to 0)",
                                        biosPath_.c_str (), kMinimumTableLength) +
                            rejected);
}

// Legacy16InitializeYourself with ES:BX at the initialisation table: the BIOS gets the pools and the
// thunk area, and must answer AX = 0 with CF clear.
void
LegacyWorld::initializeBios ()
{
  EFI_TO_COMPATIBILITY16_INIT_TABLE &t = initTable_;
  std::memset (&t, 0, sizeof t);
  t.BiosLessThan1MB = 0;  // conventional memory starts at 0, up to 640 KiB
  t.HiPmmMemory = kHighPmmStart;
  t.HiPmmMemorySizeInBytes = kHighPmmSize;
  t.ReverseThunkCallSegment = 0;
  t.ReverseThunkCallOffset = kReverseThunkOffset;
  t.ThunkStart = kThunkStart;
  t.ThunkSizeInBytes = kThunkSize;
  t.LowPmmMemory = kLowPmmStart;
  t.LowPmmMemorySizeInBytes = kLowPmmSize;
  uc_mem_write (engine_->uc, kInitTableAddress, &t, sizeof t);

  EFI_IA32_REGISTER_SET regs = registers16 (Legacy16InitializeYourself, (uint16_t)kInitTableAddress);
  regs.X.ES = 0;
  initResult_ = run (callSegment (), callOffset (), regs, {}, false, options_.initInstructionBound);
  const Run16Result &r = initResult_;
  std::string where = formatText ("Compatibility16 BIOS %s: Legacy16InitializeYourself at %04X:%04X", biosPath_.c_str (), callSegment (), callOffset ());
  if (!r.completed) {
    throw std::runtime_error (where + " did not return: " + r.error);
  }
  if (r.carry || r.after.X.AX != 0) {
    throw std::runtime_error (where + formatText (" failed: AX=%04X, CF=%d", r.after.X.AX, r.carry ? 1 : 0));
  }
}

LegacyWorld::~LegacyWorld ()
{
  // The emulator shares the region's pages, so it must go before they are unmapped; left to member
  // destruction, it would go after.
  engine_.reset ();
  if (region_ != nullptr) {
    munmap (region_, kLegacyRegionSize);
  }
}

uint16_t
LegacyWorld::callSegment () const
{
  // Zero can stand for "no table yet" because a table lies at 0xE0000 or above. The value is read
  // from the region at each call, not cached.
  return tableAddress_ == 0 ? 0 : read16 (tableAddress_ + offsetof (EFI_COMPATIBILITY16_TABLE, Compatibility16CallSegment));
}

uint16_t
LegacyWorld::callOffset () const
{
  return tableAddress_ == 0 ? 0 : read16 (tableAddress_ + offsetof (EFI_COMPATIBILITY16_TABLE, Compatibility16CallOffset));
}

Run16Result
LegacyWorld::getTableAddress (uint16_t region, uint16_t length, uint16_t alignment)
{
  // The arguments travel as BX = region, CX = length and DX = alignment, with the function number
  // in AX; the answer is in the result's registers.
  return farCall (callSegment (), callOffset (), registers16 (Legacy16GetTableAddress, region, length, alignment));
}

LegacyWorld &
installLegacyWorld (Platform &platform, LegacyOptions options)
{
  WorldSlot &slot = platform.components ().get<WorldSlot> ();
  if (slot.world) {
    throw std::logic_error ("legacy world: already installed on this platform");
  }
  // If the constructor throws, the slot stays null and a later installation can be tried.
  slot.world = std::make_unique<LegacyWorld> (platform, std::move (options));
  LegacyWorld &world = *slot.world;
  if (world.options ().installProtocols) {
    // The handle returned by the first install is passed to the second, which puts both protocols
    // on it. With installProtocols off, handle() stays null, though the world and its protocol
    // structures exist.
    EFI_HANDLE handle = platform.protocols ().boot ().install (gEfiLegacyBiosProtocolGuid, world.legacyBios ());
    platform.protocols ().boot ().install (gEfiLegacyRegion2ProtocolGuid, world.legacyRegion (), handle);
    world.handle_ = handle;
  }
  return world;
}

LegacyWorld *
legacyWorld (Platform &platform)
{
  return platform.components ().get<WorldSlot> ().world.get ();
}

}  // namespace sim
