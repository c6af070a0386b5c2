// Status code reports of any type, size and data: a record is built only for a size its 16-bit field
// can hold, delivered whole (zeros when there is no data), freed after, and nothing else is sent.
#include "fuzz_env.h"

#include <algorithm>

#include "diagnostics/ReportStatusCode.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  fuzz::Input in (data, size);
  uint8_t flags = in.u8 ();
  uint32_t type = in.u32 ();
  uint32_t value = in.u32 ();
  uint64_t requested = in.u64 ();
  EFI_GUID guid, caller;
  auto g = in.bytes (32);
  g.resize (32);
  std::memcpy (&guid, g.data (), 16);
  std::memcpy (&caller, g.data () + 16, 16);

  // Sizes: small ones from the input's data, large ones (past the 16-bit field) filled from it.
  uint64_t dataSize;
  switch (flags >> 6) {
    case 0: dataSize = requested % 300; break;
    case 1: dataSize = 0xFFF0 + requested % 0x20; break;
    case 2: dataSize = requested % 0x20000; break;
    default: dataSize = requested; break;  // any 64-bit value (only without a data pointer)
  }
  bool withData = (flags & 1) && (flags >> 6) != 3;
  auto seed = in.rest ();
  std::vector<uint8_t> bytes;
  if (withData) {
    // Whole copies of the seed: a byte loop over up to 128 KiB would cost most of the run.
    bytes.resize (dataSize);
    if (seed.empty ()) {
      for (size_t i = 0; i < 256 && i < dataSize; i++) {
        seed.push_back ((uint8_t)i);
      }
    }
    for (size_t at = 0; at < dataSize; at += seed.size ()) {
      std::memcpy (bytes.data () + at, seed.data (), std::min (seed.size (), (size_t)dataSize - at));
    }
  }
  fuzz::Exact block (bytes);
  auto &env = fuzz::env ();
  if (flags & 8) {
    env.failAllocation = 1;
  }
  if (flags & 16) {
    env.smmProtocols.clear ();  // no listener at all
  }
  const void *dataPtr = withData ? block.data () : nullptr;
  const EFI_GUID *guidPtr = (flags & 2) ? &guid : nullptr;
  const EFI_GUID *callerPtr = (flags & 4) ? &caller : nullptr;

  EFI_STATUS status = ReportStatusCodeWithData (type, value, 0, callerPtr, guidPtr, dataPtr, withData ? dataSize : (flags & 32 ? dataSize : 0));
  uint64_t passed = withData ? dataSize : (flags & 32 ? dataSize : 0);

  uint8_t cls = type & 0xFF;
  // A size without data, or data without a size, is asserted first; that report (an error code)
  // takes the first allocation and is delivered when a listener is there.
  bool asserted = (dataPtr == nullptr) != (passed == 0);
  size_t reportsFromAssertions = asserted && !(flags & 16) && !(flags & 8) ? 1 : 0;
  bool recordAllocationFails = (flags & 8) && !asserted;
  EFI_STATUS expected;
  if (passed > 0xFFFF) {
    expected = EFI_INVALID_PARAMETER;
  } else if (recordAllocationFails) {
    expected = EFI_OUT_OF_RESOURCES;
  } else if (cls < 1 || cls > 3 || (flags & 16)) {
    expected = EFI_UNSUPPORTED;
  } else {
    expected = EFI_SUCCESS;
  }
  FUZZ_CHECK (status == expected, "status 0x%llx, expected 0x%llx (class %u, size %llu)", status, expected, cls, (unsigned long long)passed);

  size_t delivered = (status == EFI_SUCCESS) ? 1 : 0;
  FUZZ_CHECK (env.reports.size () == reportsFromAssertions + delivered, "%zu reports delivered", env.reports.size ());
  if (delivered) {
    const auto &r = env.reports.back ();
    FUZZ_CHECK (r.type == type && r.value == value, "type or value changed on the way");
    FUZZ_CHECK (r.headerSize == 20 && r.size == passed, "header %u size %u", r.headerSize, r.size);
    FUZZ_CHECK (fuzz::sameGuid (r.dataType, guidPtr ? guid : gEfiStatusCodeSpecificDataGuid), "wrong data type GUID");
    FUZZ_CHECK (fuzz::sameGuid (r.callerId, callerPtr ? caller : gTarveloModuleFileGuid), "wrong caller id");
    static const std::vector<uint8_t> zeros (0x10000);
    if (passed != 0 && std::memcmp (r.data.data (), withData ? bytes.data () : zeros.data (), passed) != 0) {
      for (size_t i = 0; i < passed; i++) {
        FUZZ_CHECK (r.data[i] == (withData ? bytes[i] : 0), "data byte %zu is 0x%02x", i, r.data[i]);
      }
    }
  }
  fuzz::checkClean ();
  return 0;
}
