// Planted faults for the memory audit's uninitialised-SMRAM net, built into a fixture image and never
// shipped: the real module, whose entry first sends one debug message through a copy of the debug
// library's record building that leaves the record's reserved field unset, and whose installer,
// compiled here a second time, writes 8 bytes of a stack buffer it never filled past the hook image
// in the legacy region after copying the image (while the region is unlocked, at boot).
#include "Guids.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "diagnostics/ReportStatusCode.h"

static void *
CopyMemAndStackBytes (void *Destination, const void *Source, UINTN Length)
{
  UINT8 NeverFilled[8];
  CopyMem (Destination, Source, Length);
  CopyMem ((UINT8 *)Destination + Length, NeverFilled, sizeof (NeverFilled));
  return Destination;
}

#define CopyMem           CopyMemAndStackBytes
#define InstallInt15OpRom PlantedInstallInt15OpRom
#include "hook/InstallInt15OpRom.cpp"
#undef CopyMem
#define HookModuleEntryPoint ShippedHookModuleEntryPoint
#include "hook/HookModule.cpp"
#undef HookModuleEntryPoint

static void
DebugRecordWithReservedUnset (const CHAR8 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  DEBUG_MESSAGE_RECORD Record;
  Record.ErrorLevel = DEBUG_INFO;
  Record.Format = Format;
  Record.VaListMarker = Marker;
  Record.BaseListMarker = nullptr;
  ReportStatusCodeWithData (EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED, 0, nullptr, &gEfiStatusCodeDataTypeDebugGuid,
                            &Record, sizeof (Record));
  VA_END (Marker);
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  DebugRecordWithReservedUnset ("planted: a debug record with its reserved field unset\n");
  return ShippedHookModuleEntryPoint (ImageHandle, SystemTable);
}
