// The hook file's contents and size, the Compatibility16 search window and the 16-bit BIOS's answers
// all come from outside SMRAM. Whatever they hold, the installer writes only inside the room the BIOS
// gave (and only when that room lies in E0000h-EFFFFh, the block asked for, and holds the image, and
// only when the file's first section is no encapsulation section), never while the region
// is locked, locks it again on every path after an unlock, and releases the file buffer.
//
// Input: flags, the BIOS's AX, DS and BX, the two parameter bytes, a count of signatures and each
// one's place and dispatcher, the file's size, whether its section header is the input's, then the
// file's bytes. Under libFuzzer the custom mutator puts the signatures back on the search's 16-byte
// grid and the file's size back to the bytes given after each mutation (repairScript).
#include "fuzz_env.h"
#include "mutators.h"

#include <sys/mman.h>

#include "BuildSettings.h"
#include "hook/Int15Hook.h"
#include "services/ServiceTables.h"

namespace {

struct Script {
  uint8_t flags;
  uint16_t ax, ds, bx;
  std::vector<uint8_t> file;
  uint32_t table = 0;  // address of the first signature in the window, 0 when none
  int farCalls = 0;
  int unlocks = 0, locks = 0;
  bool unlocked = false;
  uint32_t address = 0;  // DS * 16 + BX as the BIOS answered
  bool imageInPlaceAtInit = false;
} gScript;

uint8_t *gRegion;

void
protect (bool writable)
{
  mprotect (gRegion, fuzz::kLegacySize, writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

EFI_STATUS EFIAPI
ReadFile (const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *name, void **buffer, UINTN *size, EFI_FV_FILETYPE *type,
          EFI_FV_FILE_ATTRIBUTES *attributes, UINT32 *authentication)
{
  FUZZ_CHECK (fuzz::sameGuid (*name, gInt15HookFileGuid), "ReadFile for another file");
  FUZZ_CHECK (buffer != nullptr && *buffer == nullptr && size != nullptr && *size == 0, "ReadFile not asked to allocate");
  FUZZ_CHECK (type != nullptr && attributes != nullptr && authentication != nullptr, "ReadFile without its outputs");
  if (gScript.flags & 4) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS s = gBS->AllocatePool (EfiBootServicesData, gScript.file.size (), buffer);
  FUZZ_CHECK (s == EFI_SUCCESS, "no room for the hook file");
  fuzz::copyBytes (*buffer, gScript.file, gScript.file.size ());
  *size = gScript.file.size ();
  *type = 0x02;
  *attributes = 0;
  *authentication = 0;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI
FarCall86 (EFI_LEGACY_BIOS_PROTOCOL *, UINT16 segment, UINT16 offset, EFI_IA32_REGISTER_SET *regs, void *stack, UINTN stackSize)
{
  FUZZ_CHECK (stack == nullptr && stackSize == 0, "FarCall86 with a stack");
  gScript.farCalls++;
  if (gScript.farCalls == 1) {
    const auto *t = (const EFI_COMPATIBILITY16_TABLE *)(uintptr_t)gScript.table;
    FUZZ_CHECK (gScript.table != 0 && segment == t->Compatibility16CallSegment && offset == t->Compatibility16CallOffset,
                "the allocation call went to %04x:%04x, not to the table's dispatcher", segment, offset);
    FUZZ_CHECK (gScript.unlocked, "the allocation call came before the unlock");
    FUZZ_CHECK (regs->X.AX == 6 && regs->X.BX == 2 && regs->X.CX == (uint16_t)gScript.file.size () && regs->X.DX == 1,
                "allocation request AX=%04x BX=%04x CX=%04x DX=%04x", regs->X.AX, regs->X.BX, regs->X.CX, regs->X.DX);
    regs->X.AX = gScript.ax;
    regs->X.DS = gScript.ds;
    regs->X.BX = gScript.bx;
    return (gScript.flags & 0x40) ? TRUE : FALSE;
  }
  FUZZ_CHECK (gScript.farCalls == 2, "a third far call");
  uint32_t a = gScript.address;
  FUZZ_CHECK (segment == (uint16_t)(a >> 4) && offset == (a & 0xF) + 3, "initialisation call at %04x:%04x for the image at 0x%x", segment, offset, a);
  FUZZ_CHECK (regs->X.AX == HOOK_SW_SMI_VALUE && regs->X.DX == PCD_SW_SMI_COMMAND_PORT, "initialisation with AX=%04x DX=%04x", regs->X.AX, regs->X.DX);
  // The driver places the whole contents less the section header (it refused smaller files before).
  uint32_t imageSize = (uint32_t)gScript.file.size () - 4;
  gScript.imageInPlaceAtInit = std::memcmp ((const void *)(uintptr_t)a, gScript.file.data () + 4, imageSize) == 0;
  return (gScript.flags & 0x80) ? TRUE : FALSE;
}

EFI_STATUS EFIAPI
UnLock (EFI_LEGACY_REGION2_PROTOCOL *, UINT32 start, UINT32 length, UINT32 *granularity)
{
  FUZZ_CHECK (start == 0xE0000 && length == 0x20000 && granularity == nullptr, "UnLock(0x%x, 0x%x)", start, length);
  gScript.unlocks++;
  gScript.unlocked = true;
  protect (true);
  // A failing unlock still leaves the region writable here, as an already open region would be.
  return (gScript.flags & 0x20) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI
Lock (EFI_LEGACY_REGION2_PROTOCOL *, UINT32 start, UINT32 length, UINT32 *granularity)
{
  FUZZ_CHECK (start == 0xE0000 && length == 0x20000 && granularity == nullptr, "Lock(0x%x, 0x%x)", start, length);
  gScript.locks++;
  gScript.unlocked = false;
  protect (false);
  return EFI_SUCCESS;
}

// The sizes and places the installer checks first, made right again after a mutation.
void
repairScript (uint8_t *data, size_t size)
{
  constexpr size_t kSignatureCount = 9, kFirstSignature = 10, kSignatureBytes = 6;
  if (size <= kSignatureCount) {
    return;
  }
  size_t at = kFirstSignature;
  for (uint8_t i = 0; i < (data[kSignatureCount] & 7) && at < size; i++, at += kSignatureBytes) {
    data[at] &= 0xF0;
  }
  if (at + 5 <= size) {
    size_t contents = size - at - 5;
    if (contents >= 14 && contents <= 0xFFFF) {
      format::put32 (data + at, (uint32_t)contents);
    }
  }
}

}  // namespace

extern "C" size_t
LLVMFuzzerCustomMutator (uint8_t *data, size_t size, size_t maxSize, unsigned seed)
{
  return fuzz::mutate (data, size, maxSize, seed, repairScript);
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  gRegion = fuzz::legacyRegion ();
  protect (true);
  std::memset (gRegion, 0, fuzz::kLegacySize);

  fuzz::Input in (data, size);
  gScript = Script{};
  gScript.flags = in.u8 ();
  gScript.ax = in.u16 ();
  gScript.ds = in.u16 ();
  gScript.bx = in.u16 ();
  mHookParameter7 = in.u8 ();
  mHookParameter8 = in.u8 ();
  // Signatures anywhere in the top 8 KiB (any alignment) and a dispatcher address in each table.
  uint8_t signatures = in.u8 () & 7;
  for (uint8_t i = 0; i < signatures; i++) {
    uint32_t at = 0xFE000 + (in.u16 () & 0x1FFF);
    if (at > 0xFFFF0) {
      at = 0xFFFF0;
    }
    uint32_t sig = EFI_COMPATIBILITY16_TABLE_SIGNATURE;
    std::memcpy (gRegion + (at - 0xE0000), &sig, 4);
    uint16_t seg = in.u16 (), off = in.u16 ();
    std::memcpy (gRegion + (at - 0xE0000) + 12, &seg, 2);
    std::memcpy (gRegion + (at - 0xE0000) + 14, &off, 2);
  }
  // The search's answer: the first aligned signature from 0xFE000 on (written after, so a later table
  // overlapping an earlier one counts as the bytes stand).
  for (uint32_t a = 0xFE000; a <= 0xFFFF0; a += 16) {
    uint32_t v;
    std::memcpy (&v, gRegion + (a - 0xE0000), 4);
    if (v == EFI_COMPATIBILITY16_TABLE_SIGNATURE) {
      gScript.table = a;
      break;
    }
  }
  uint32_t fileSize = in.u32 () % 0x10020;
  // The section header's size: the file's own (as a volume gives it), or as the input's bytes say.
  bool headerFromInput = in.u8 () & 1;
  auto seed = in.rest ();
  // The file repeats the seed (whole copies: a byte loop over up to 64 KiB would cost most of the run).
  gScript.file.resize (fileSize);
  if (seed.empty ()) {
    for (uint32_t i = 0; i < fileSize && i < 256; i++) {
      gScript.file[i] = (uint8_t)(i * 7 + 1);
    }
    seed.assign (gScript.file.begin (), gScript.file.begin () + std::min<uint32_t> (fileSize, 256));
  }
  for (uint32_t at = 0; at < fileSize && !seed.empty (); at += seed.size ()) {
    std::memcpy (gScript.file.data () + at, seed.data (), std::min<size_t> (seed.size (), fileSize - at));
  }
  if (!headerFromInput && fileSize >= 3) {
    gScript.file[0] = (uint8_t)fileSize;
    gScript.file[1] = (uint8_t)(fileSize >> 8);
    gScript.file[2] = (uint8_t)(fileSize >> 16);
  }
  uint32_t sectionSize = fileSize >= 3 ? format::get24 (gScript.file.data ()) : 0;
  uint8_t sectionType = fileSize >= 4 ? gScript.file[3] : 0;
  gScript.address = (uint32_t)gScript.ds * 16 + gScript.bx;

  static EFI_LOADED_IMAGE_PROTOCOL loaded;
  static EFI_FIRMWARE_VOLUME2_PROTOCOL volume;
  static EFI_LEGACY_BIOS_PROTOCOL bios;
  static EFI_LEGACY_REGION2_PROTOCOL region;
  static uint64_t deviceHandle;
  std::memset (&loaded, 0, sizeof (loaded));
  std::memset (&volume, 0, sizeof (volume));
  std::memset (&bios, 0, sizeof (bios));
  std::memset (&region, 0, sizeof (region));
  loaded.DeviceHandle = &deviceHandle;
  volume.ReadFile = ReadFile;
  bios.FarCall86 = FarCall86;
  region.UnLock = UnLock;
  region.Lock = Lock;
  uint8_t f = gScript.flags;
  fuzz::addHandleProtocol (fuzz::imageHandle (), (f & 1) ? gEfiSmmBase2ProtocolGuid : gEfiLoadedImageProtocolGuid, &loaded);
  fuzz::addHandleProtocol (&deviceHandle, (f & 2) ? gEfiSmmBase2ProtocolGuid : gEfiFirmwareVolume2ProtocolGuid, &volume);
  if (!(f & 8)) {
    fuzz::addBootProtocol (gEfiLegacyBiosProtocolGuid, &bios);
  }
  if (!(f & 16)) {
    fuzz::addBootProtocol (gEfiLegacyRegion2ProtocolGuid, &region);
  }

  // Kept between inputs: a fresh 128 KiB vector per input costs the sanitizer runtime more than the run.
  static std::vector<uint8_t> before (fuzz::kLegacySize), want (fuzz::kLegacySize);
  std::memcpy (before.data (), gRegion, fuzz::kLegacySize);
  protect (false);  // locked, as the firmware finds it
  EFI_STATUS status = InstallInt15OpRom (fuzz::imageHandle ());
  protect (true);

  // What must have happened, step by step.
  uint32_t imageSize = fileSize >= 4 ? fileSize - 4 : 0;
  uint32_t a = gScript.address;
  // Wholly inside the block asked for, E0000h-EFFFFh.
  bool roomFits = a >= 0xE0000 && a <= 0xF0000 && 0xF0000 - a >= imageSize;
  EFI_STATUS expected;
  bool copied = false;
  if (f & 1) {
    expected = EFI_UNSUPPORTED;  // HandleProtocol's answer for a GUID the handle lacks, passed on
  } else if (f & 2) {
    expected = EFI_UNSUPPORTED;
  } else if (f & 4) {
    expected = EFI_NOT_FOUND;
  } else if (fileSize < 14 || fileSize > 0xFFFF) {
    expected = EFI_BAD_BUFFER_SIZE;
  } else if (sectionSize == 0xFFFFFF) {
    expected = EFI_BAD_BUFFER_SIZE;  // the extended header: a section of 16 MiB or more
  } else if (sectionSize > fileSize) {
    expected = EFI_VOLUME_CORRUPTED;  // a file cut short
  } else if (sectionType >= 0x01 && sectionType <= 0x03) {
    expected = EFI_UNSUPPORTED;  // an encapsulation section: compression, GUID-defined, disposable
  } else if (f & 24) {
    expected = EFI_NOT_FOUND;
  } else if (gScript.table == 0) {
    expected = EFI_NOT_FOUND;
  } else if ((f & 0x40) || gScript.ax != 0) {
    expected = EFI_OUT_OF_RESOURCES;
  } else if (!roomFits) {
    expected = EFI_PROTOCOL_ERROR;
  } else {
    copied = true;
    expected = (f & 0x80) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  FUZZ_CHECK (status == expected, "InstallInt15OpRom gave 0x%llx, expected 0x%llx", status, expected);
  FUZZ_CHECK (gScript.unlocks <= 1, "%d unlocks", gScript.unlocks);
  FUZZ_CHECK (!gScript.unlocked, "the legacy region was left unlocked");
  FUZZ_CHECK (gScript.locks == gScript.unlocks, "%d locks after %d unlocks", gScript.locks, gScript.unlocks);
  FUZZ_CHECK (gScript.farCalls == (copied ? 2 : (expected == EFI_OUT_OF_RESOURCES || expected == EFI_PROTOCOL_ERROR) ? 1
                                                                                                                     : 0),
              "%d far calls", gScript.farCalls);
  if (copied) {
    FUZZ_CHECK (gScript.imageInPlaceAtInit, "the image was not in place when its initialisation ran");
  }

  // Nothing written outside the image's room; inside it, the image with its parameter bytes.
  std::memcpy (want.data (), before.data (), fuzz::kLegacySize);
  if (copied) {
    std::memcpy (&want[a - 0xE0000], gScript.file.data () + 4, imageSize);
    if (status == EFI_SUCCESS) {
      want[a - 0xE0000 + 6] = PCD_HOOK_PARAMETER_BYTE6;
      want[a - 0xE0000 + 7] = mHookParameter7;
      want[a - 0xE0000 + 8] = mHookParameter8;
      want[a - 0xE0000 + 9] = PCD_HOOK_PARAMETER_BYTE9;
    }
  }
  if (std::memcmp (gRegion, want.data (), fuzz::kLegacySize) != 0) {
    for (size_t i = 0; i < fuzz::kLegacySize; i++) {
      FUZZ_CHECK (gRegion[i] == want[i], "legacy byte 0x%zx is 0x%02x, expected 0x%02x", 0xE0000 + i, gRegion[i], want[i]);
    }
  }
  fuzz::checkClean ();
  return 0;
}
