// The firmware volume the driver is loaded from and reads its hook file out of. The simulator's reader
// serves both the boot (the driver's PE32 section) and Fv2->ReadFile (the hook file's contents), and
// the installer then trusts only the section header it finds in those contents. Whatever the volume
// holds: the reader never reads outside it and accepts only files and sections that lie inside it,
// and the installer copies exactly the hook section's image into the room the BIOS gave, or nothing.
//
// Input: one byte of repairs (bit 0 the volume header checksum, bit 1 every file header checksum, bit 2
// every data checksum, so that mutations reach past the checks), then the volume. Under libFuzzer the
// custom mutator goes further: after each mutation it makes the volume's sizes, block map, free space
// and checksums whole again (mutators.h).
#include "fuzz_env.h"
#include "mutators.h"

#include <sys/mman.h>

#include "BuildSettings.h"
#include "format/bytes.h"
#include "hook/Int15Hook.h"
#include "services/ServiceTables.h"
#include "sim/legacy/firmware_volume.h"

namespace {

constexpr uint32_t kRoom = 0xE0000;     // where the BIOS puts the image
const std::vector<uint8_t> *gHookData;  // the hook file's contents as the reader gives them
int gUnlocks, gLocks, gFarCalls;
uint32_t gAllocationSize;

void
repair (std::vector<uint8_t> &v, uint8_t what)
{
  using namespace sim::fv;
  if (v.size () < kVolumeHeaderSize) {
    return;
  }
  constexpr size_t kHeaderLength = offsetof (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
  constexpr size_t kChecksum = offsetof (EFI_FIRMWARE_VOLUME_HEADER, Checksum);
  uint16_t headerLength = format::get16 (&v[kHeaderLength]);
  if ((what & 1) && headerLength >= 0x38 && headerLength <= v.size () && headerLength % 2 == 0) {
    format::put16 (&v[kChecksum], volumeHeaderChecksum (std::span (v.data (), headerLength)));
  }
  if (!(what & 6)) {
    return;
  }
  // Walk the files as they lie (8-byte steps from the header) and fix what is asked for.
  for (size_t at = headerLength; at + kFileHeaderSize <= v.size ();) {
    auto *file = (EFI_FFS_FILE_HEADER *)(v.data () + at);
    size_t size = format::get24 (file->Size);
    if (size < kFileHeaderSize || at + size > v.size ()) {
      break;
    }
    if ((what & 4) && (file->Attributes & FFS_ATTRIB_CHECKSUM)) {
      file->IntegrityCheck.File = dataChecksum (std::span (v.data () + at + kFileHeaderSize, size - kFileHeaderSize));
    }
    if (what & 2) {
      file->IntegrityCheck.Header = fileHeaderChecksum (std::span (v.data () + at, kFileHeaderSize));
    }
    at = format::align (at + size, 8);
  }
}

EFI_STATUS EFIAPI
ReadFile (const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, void **buffer, UINTN *size, EFI_FV_FILETYPE *type,
          EFI_FV_FILE_ATTRIBUTES *attributes, UINT32 *authentication)
{
  if (gHookData == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS s = gBS->AllocatePool (EfiBootServicesData, gHookData->size (), buffer);
  FUZZ_CHECK (s == EFI_SUCCESS, "no room for the hook file");
  fuzz::copyBytes (*buffer, *gHookData, gHookData->size ());
  *size = gHookData->size ();
  *type = EFI_FV_FILETYPE_FREEFORM;
  *attributes = 0;
  *authentication = 0;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI
FarCall86 (EFI_LEGACY_BIOS_PROTOCOL *, UINT16 segment, UINT16 offset, EFI_IA32_REGISTER_SET *regs, void *, UINTN)
{
  if (++gFarCalls == 1) {
    gAllocationSize = regs->X.CX;
    regs->X.AX = 0;
    regs->X.DS = kRoom >> 4;
    regs->X.BX = 0;
  }
  return FALSE;
}

EFI_STATUS EFIAPI
UnLock (EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *)
{
  gUnlocks++;
  mprotect (fuzz::legacyRegion (), fuzz::kLegacySize, PROT_READ | PROT_WRITE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
Lock (EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *)
{
  gLocks++;
  mprotect (fuzz::legacyRegion (), fuzz::kLegacySize, PROT_READ);
  return EFI_SUCCESS;
}

// Every accepted file and section lies inside the bytes it came from.
void
checkInside (std::span<const uint8_t> outer, std::span<const uint8_t> inner, const char *what)
{
  FUZZ_CHECK (inner.data () >= outer.data () && inner.data () + inner.size () <= outer.data () + outer.size (),
              "%s outside what holds it", what);
}

}  // namespace

extern "C" size_t
LLVMFuzzerCustomMutator (uint8_t *data, size_t size, size_t maxSize, unsigned seed)
{
  return fuzz::mutate (data, size, maxSize, seed, [] (uint8_t *input, size_t length) {
    if (length > 1) {
      fuzz::repairVolume (input + 1, length - 1);
    }
  });
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size < 1) {
    return 0;
  }
  fuzz::reset ();
  // Exactly the input's bytes in their own heap block: a read past the volume is caught.
  std::vector<uint8_t> bytes (data + 1, data + size);
  repair (bytes, data[0]);
  fuzz::Exact volume (bytes);
  std::span<const uint8_t> all (volume.data (), volume.size ());

  sim::fv::ParseResult parsed = sim::fv::parseVolume (all);
  std::vector<uint8_t> hookData;
  gHookData = nullptr;
  if (parsed.ok ()) {
    const sim::fv::Volume &v = *parsed.volume;
    FUZZ_CHECK (v.length <= all.size (), "volume length 0x%llx beyond its 0x%zx bytes", (unsigned long long)v.length, all.size ());
    for (const sim::fv::ParsedFile &f : v.files) {
      checkInside (all, f.data, "file data");
      FUZZ_CHECK (f.offset % 8 == 0 && f.offset + f.size <= v.length, "file at 0x%zx of 0x%zx bytes", f.offset, f.size);
      if (auto sections = sim::fv::parseSections (f.data)) {
        for (const sim::fv::ParsedSection &s : *sections) {
          checkInside (f.data, s.whole, "section");
          checkInside (s.whole, s.data, "section data");
        }
      }
    }
    // The driver is booted out of its file's PE32 section; the hook is what ReadFile gives.
    if (const sim::fv::ParsedFile *driver = v.find (gTarveloModuleFileGuid)) {
      sim::fv::parseSections (driver->data);
    }
    if (const sim::fv::ParsedFile *hook = v.find (gInt15HookFileGuid)) {
      hookData.assign (hook->data.begin (), hook->data.end ());
      gHookData = &hookData;
    }
  }

  // The installer on those contents, with a BIOS that always gives room at E0000h. The region is all
  // zero but for the table between inputs (each input clears what it wrote).
  uint8_t *region = fuzz::legacyRegion ();
  const uint32_t tableAt = 0xFE000;
  uint32_t signature = EFI_COMPATIBILITY16_TABLE_SIGNATURE;
  std::memcpy (region + (tableAt - 0xE0000), &signature, 4);
  mprotect (region, fuzz::kLegacySize, PROT_READ);
  gUnlocks = gLocks = gFarCalls = 0;
  gAllocationSize = 0;

  static EFI_LOADED_IMAGE_PROTOCOL loaded;
  static EFI_FIRMWARE_VOLUME2_PROTOCOL fv2;
  static EFI_LEGACY_BIOS_PROTOCOL bios;
  static EFI_LEGACY_REGION2_PROTOCOL legacyRegion;
  static uint64_t deviceHandle;
  loaded.DeviceHandle = &deviceHandle;
  fv2.ReadFile = ReadFile;
  bios.FarCall86 = FarCall86;
  legacyRegion.UnLock = UnLock;
  legacyRegion.Lock = Lock;
  fuzz::addHandleProtocol (fuzz::imageHandle (), gEfiLoadedImageProtocolGuid, &loaded);
  fuzz::addHandleProtocol (&deviceHandle, gEfiFirmwareVolume2ProtocolGuid, &fv2);
  fuzz::addBootProtocol (gEfiLegacyBiosProtocolGuid, &bios);
  fuzz::addBootProtocol (gEfiLegacyRegion2ProtocolGuid, &legacyRegion);
  mHookParameter7 = 0x3C;
  mHookParameter8 = 0x5A;

  EFI_STATUS status = InstallInt15OpRom (fuzz::imageHandle ());

  // The contents are placed whole when their size fits and their first section's header is neither
  // in the extended form, nor names more than they hold, nor opens an encapsulation section
  // (compression, GUID-defined, disposable): the installer's refusals, in its order.
  const size_t contentsSize = hookData.size ();
  size_t sectionSize = contentsSize >= 3 ? format::get24 (hookData.data ()) : 0;
  uint8_t sectionType = contentsSize >= 4 ? hookData[3] : 0;
  bool sized = contentsSize >= 14 && contentsSize <= 0xFFFF;
  EFI_STATUS expected = gHookData == nullptr                   ? EFI_NOT_FOUND
                        : !sized                               ? EFI_BAD_BUFFER_SIZE
                        : sectionSize == 0xFFFFFF              ? EFI_BAD_BUFFER_SIZE
                        : sectionSize > contentsSize           ? EFI_VOLUME_CORRUPTED
                        : sectionType >= 1 && sectionType <= 3 ? EFI_UNSUPPORTED
                                                               : EFI_SUCCESS;
  bool usable = expected == EFI_SUCCESS;
  FUZZ_CHECK (status == expected, "InstallInt15OpRom gave 0x%llx, expected 0x%llx", (unsigned long long)status, (unsigned long long)expected);
  FUZZ_CHECK (gLocks == gUnlocks && gUnlocks <= 1, "%d unlocks, %d locks", gUnlocks, gLocks);
  if (usable) {
    FUZZ_CHECK (gAllocationSize == contentsSize, "room asked for 0x%x bytes, the contents hold 0x%zx", gAllocationSize, contentsSize);
    FUZZ_CHECK (std::memcmp (region + 10, hookData.data () + 4 + 10, contentsSize - 14) == 0, "the placed image differs from the contents");
    FUZZ_CHECK (region[6] == 0x01 && region[7] == 0x3C && region[8] == 0x5A && region[9] == 0x05, "parameter bytes");
  }
  // Nothing beyond the image, up to the table; then the region is made clean for the next input.
  static const std::vector<uint8_t> zeros (tableAt - 0xE0000);
  size_t written = usable ? contentsSize - 4 : 0;
  if (std::memcmp (region + written, zeros.data (), zeros.size () - written) != 0) {
    for (size_t i = written; i < zeros.size (); i++) {
      FUZZ_CHECK (region[i] == 0, "legacy byte 0x%zx written beyond the image", 0xE0000 + i);
    }
  }
  mprotect (region, fuzz::kLegacySize, PROT_READ | PROT_WRITE);
  std::memset (region, 0, written);
  fuzz::checkClean ();
  return 0;
}
