/*
 * Counts and prints misuse reports while keeping the text of the first, compares the boot variant
 * with a name, and computes save-state addresses from a CPU index.
 */
#include "smm/Platform.h"

#include "common/Serial.h"

UINT32 gPlatformFaults;
CHAR8 gFirstPlatformFault[96];
CHAR8 gVariant[Q35_VARIANT_SIZE];

void
PlatformFault (const CHAR8 *Format, ...)
{
  CHAR8 Text[sizeof (gFirstPlatformFault)];
  __builtin_va_list Args;
  __builtin_va_start (Args, Format);
  FormatString (Text, sizeof (Text), Format, Args);
  __builtin_va_end (Args);
  if (gPlatformFaults++ == 0) {
    for (UINTN I = 0; I < sizeof (gFirstPlatformFault); I++) {
      gFirstPlatformFault[I] = Text[I];
    }
  }
  Print ("  smm: platform fault: %s\n", Text);
}

BOOLEAN
IsVariant (const CHAR8 *Name)
{
  UINTN I = 0;
  for (; Name[I] != 0 && gVariant[I] == Name[I]; I++) {
  }
  // Both strings must end together, so "no-smram" does not match "no-smram-lock".
  return Name[I] == 0 && gVariant[I] == 0;
}

UINT8 *
SaveStateOf (UINTN CpuIndex)
{
  return (UINT8 *)(UINTN)(Q35_TSEG_BASE + CpuIndex * Q35_SMBASE_STRIDE);
}
