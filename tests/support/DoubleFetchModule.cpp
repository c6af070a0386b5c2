// Planted fault: the entry keeps the address of the Compatibility16 table (outside SMRAM), and a
// handler of the hook's SMI checks the table's length byte and then reads it again to use it: a
// double fetch, on every SMI the hook raises.
#include "PlantedModule.h"

static const EFI_COMPATIBILITY16_TABLE *mCachedTable;

static EFI_STATUS EFIAPI
ChecksThenUsesTableLength (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  const volatile EFI_COMPATIBILITY16_TABLE *Table = mCachedTable;
  if (Table == nullptr || Table->TableLength > sizeof (EFI_COMPATIBILITY16_TABLE)) {
    return EFI_NOT_FOUND;
  }
  UINT8 Copy[sizeof (EFI_COMPATIBILITY16_TABLE)] = {};
  for (UINTN Index = 0; Index < Table->TableLength; Index++) {
    Copy[Index] = ((const volatile UINT8 *)Table)[Index];
  }
  return Copy[0] != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  mCachedTable = PlantedFindCompatibility16Table ();
  return RunShippedEntryWithPlantedHandler (ImageHandle, SystemTable, ChecksThenUsesTableLength);
}
