// Planted fault: the entry keeps the Legacy BIOS protocol's FarCall86 and the Compatibility16
// dispatcher's address in module globals, and a handler of the hook's SMI far-calls the 16-bit BIOS
// through them (function 0xFFFF, which the dispatcher refuses: the call itself is the fault).
#include "PlantedModule.h"

static EFI_LEGACY_BIOS_PROTOCOL *mCachedLegacyBios;
static EFI_LEGACY_BIOS_FARCALL86 mCachedFarCall86;
static UINT16 mCachedSegment;
static UINT16 mCachedOffset;

static EFI_STATUS EFIAPI
CallsCachedFarCall86 (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize)
{
  if (mCachedFarCall86 == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_IA32_REGISTER_SET Regs;
  ZeroMem (&Regs, sizeof (Regs));
  Regs.X.AX = 0xFFFF;
  return mCachedFarCall86 (mCachedLegacyBios, mCachedSegment, mCachedOffset, &Regs, nullptr, 0) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI
HookModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_COMPATIBILITY16_TABLE *Table = PlantedFindCompatibility16Table ();
  if (Table != nullptr &&
      !EFI_ERROR (SystemTable->BootServices->LocateProtocol (&gEfiLegacyBiosProtocolGuid, nullptr, (void **)&mCachedLegacyBios)) &&
      mCachedLegacyBios != nullptr) {
    mCachedFarCall86 = mCachedLegacyBios->FarCall86;
    mCachedSegment = Table->Compatibility16CallSegment;
    mCachedOffset = Table->Compatibility16CallOffset;
  }
  return RunShippedEntryWithPlantedHandler (ImageHandle, SystemTable, CallsCachedFarCall86);
}
