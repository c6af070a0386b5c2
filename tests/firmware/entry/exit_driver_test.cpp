// ExitDriver: the status it records and the jump back to the armed entry buffer.
#include <gtest/gtest.h>

#include "entry/DriverEntry.h"

namespace {

// Arms mEntryJumpBuffer as the entry runner does and exits with the given status.
EFI_STATUS
ExitThroughTheRunnerBuffer (EFI_STATUS Recorded, EFI_STATUS Exit)
{
  mEntryExitStatus = Recorded;
  volatile int Returns = 0;
  UINTN Value = SetJump (&mEntryJumpBuffer);
  Returns = Returns + 1;
  if (Value == 0) {
    ExitDriver (Exit);
  }
  EXPECT_EQ (Returns, 2);
  EXPECT_EQ (Value, (UINTN)-1) << "ExitDriver jumps back with all bits set";
  return mEntryExitStatus;
}

TEST (ExitDriver, RecordsTheStatusUnlessASuccessWouldBeReplacedByAnError)
{
  const EFI_STATUS Warning = EFI_WARN_WRITE_FAILURE;
  struct Case {
    EFI_STATUS recorded, exit, expected;
  } const cases[] = {
    { EFI_LOAD_ERROR, Warning, Warning },              // a warning comes back unchanged
    { EFI_LOAD_ERROR, EFI_NOT_FOUND, EFI_NOT_FOUND },  // an error replaces the initial load error
    { EFI_LOAD_ERROR, EFI_SUCCESS, EFI_SUCCESS },
    { EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS },  // a recorded success is never replaced by an error
    { Warning, EFI_OUT_OF_RESOURCES, Warning },
    { EFI_SUCCESS, Warning, Warning },
  };
  for (const Case &c : cases) {
    EXPECT_EQ (ExitThroughTheRunnerBuffer (c.recorded, c.exit), c.expected)
        << std::hex << "recorded 0x" << c.recorded << ", exit 0x" << c.exit;
  }
}

}  // namespace
