/*
 * Tallies the run's checks and turns them into the machine's exit value. Check must have seen
 * every result before Verdict is called, because Verdict does not return.
 */
#include "boot/Story.h"
#include "common/Io.h"
#include "common/Machine.h"
#include "common/Serial.h"

namespace {
UINT32 mHeld;
UINT32 mFailed;
CHAR8 mFirst[160];
}  // namespace

BOOLEAN
Check (BOOLEAN Held, const CHAR8 *Format, ...)
{
  if (Held) {
    mHeld++;
    return TRUE;
  }
  CHAR8 Text[160];
  __builtin_va_list Args;
  __builtin_va_start (Args, Format);
  FormatString (Text, sizeof (Text), Format, Args);
  __builtin_va_end (Args);
  Print ("  check failed: %s\n", Text);
  // The old value is tested, so just the first failure fills mFirst.
  if (mFailed++ == 0) {
    for (UINTN I = 0; I < sizeof (mFirst); I++) {
      mFirst[I] = Text[I];
    }
  }
  return FALSE;
}

void
Verdict ()
{
  if (mFailed == 0) {
    Print ("q35: PASS, %u checks held\n", mHeld);
    ExitMachine (Q35_EXIT_PASS);
  }
  Print ("q35: FAIL: %s (%u of %u checks failed)\n", mFirst, mFailed, mFailed + mHeld);
  ExitMachine (Q35_EXIT_FAIL);
}
