// Planted fault: the installer, compiled here a second time, writes one byte past the hook image's
// window in the E0000h block after copying the image (while the region is unlocked, at boot). The
// module entry calls this copy in place of the shipped installer.
#include "base/BaseLib.h"

static void *
CopyMemAndOneMore (void *Destination, const void *Source, UINTN Length)
{
  CopyMem (Destination, Source, Length);
  ((volatile UINT8 *)Destination)[Length] = 0xCC;
  return Destination;
}

#define CopyMem           CopyMemAndOneMore
#define InstallInt15OpRom PlantedInstallInt15OpRom
#include "hook/InstallInt15OpRom.cpp"
#undef CopyMem
#include "hook/HookModule.cpp"
