// Setup is a variable of any size and content: the kernel configuration read must deliver exactly its
// first 230 bytes (byte 111 derived) or refuse it, leaving the caller's record untouched, and release
// every buffer it took.
#include "fuzz_env.h"

#include "config/KernelConfig.h"
#include "config/Variable.h"
#include "hook/Int15Hook.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  fuzz::Input in (data, size);
  uint8_t flags = in.u8 ();
  uint8_t failAllocation = in.u8 () & 3;
  uint16_t setupSize = in.u16 () & 0x3FF;
  auto setup = in.bytes (setupSize);
  setup.resize (setupSize, 0x5A);

  auto &env = fuzz::env ();
  bool present = flags & 1;
  if (present) {
    fuzz::Variable v{ u"Setup", gSetupVariableGuid, setup };
    v.growAfterQuery = (flags & 2) ? 1 + (flags >> 4) : 0;
    if (flags & 4) {
      v.queryStatus = (flags & 8) ? EFI_SUCCESS + 1 : EFI_DEVICE_ERROR;  // a warning or an error instead of the size
    }
    env.variables.push_back (v);
  }
  env.failAllocation = failAllocation;

  fuzz::Exact record (sizeof (KERNEL_CONFIG_RECORD), 0xC3);
  EFI_STATUS status = ReadKernelConfig ((KERNEL_CONFIG_RECORD *)record.data ());

  bool untouched = true;
  for (size_t i = 0; i < record.size (); i++) {
    untouched = untouched && record.data ()[i] == 0xC3;
  }
  EFI_STATUS expected;
  if (!present) {
    expected = EFI_NOT_FOUND;
  } else if (flags & 4) {
    expected = EFI_DEVICE_ERROR;  // an error passes through; a warning must never pass for a read
  } else if (setup.empty ()) {
    expected = EFI_DEVICE_ERROR;  // an empty variable answers the size query with success
  } else if (failAllocation == 1) {
    expected = EFI_OUT_OF_RESOURCES;
  } else if (flags & 2) {
    expected = EFI_BUFFER_TOO_SMALL;
  } else if (setup.size () < sizeof (KERNEL_CONFIG_RECORD)) {
    expected = EFI_BAD_BUFFER_SIZE;
  } else {
    expected = EFI_SUCCESS;
  }
  FUZZ_CHECK (status == expected, "ReadKernelConfig gave 0x%llx, expected 0x%llx", status, expected);
  if (status == EFI_SUCCESS) {
    uint8_t want[230];
    std::memcpy (want, setup.data (), 230);
    want[111] = want[121] == 1 ? want[70] : 1;
    FUZZ_CHECK (std::memcmp (record.data (), want, 230) == 0, "the record is not the variable's first 230 bytes");
  } else {
    FUZZ_CHECK (untouched, "a failed read wrote the caller's record");
  }

  // The hook settings over the same variable (its growth, if any, has happened by now).
  fuzz::Exact settings (sizeof (INT15_HOOK_SETTINGS), 0xC3);
  uint64_t allocationsBefore = env.allocations;
  EFI_STATUS settingsStatus = ReadHookSettings ((INT15_HOOK_SETTINGS *)settings.data ());
  auto &now = env.variables;
  bool readable = present && !(flags & 4) && now[0].data.size () >= sizeof (KERNEL_CONFIG_RECORD) && env.failAllocation != allocationsBefore + 1;
  FUZZ_CHECK (settingsStatus == (readable ? EFI_SUCCESS : EFI_NOT_FOUND), "ReadHookSettings gave 0x%llx", settingsStatus);
  static const int offsets[7] = { 68, 69, 66, 67, 63, 64, 65 };
  for (int i = 0; i < 7; i++) {
    uint8_t want = readable ? now[0].data[offsets[i]] : 0xC3;
    FUZZ_CHECK (settings.data ()[i] == want, "settings byte %d is 0x%02x, expected 0x%02x", i, settings.data ()[i], want);
  }
  FUZZ_CHECK (ReadHookSettings (nullptr) == EFI_INVALID_PARAMETER, "a null settings pointer was accepted");
  fuzz::checkClean ();
  return 0;
}
