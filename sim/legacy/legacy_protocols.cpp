// The members of EFI_LEGACY_BIOS_PROTOCOL and EFI_LEGACY_REGION2_PROTOCOL over the legacy world.
#include "sim/legacy/legacy_protocols.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/call_log.h"
#include "sim/core/call_outputs.h"
#include "sim/core/text.h"
#include "sim/core/service_calls.h"
#include "sim/core/traps.h"

namespace sim {

namespace {

// The longest stack a FarCall86 caller may hand over.
constexpr UINTN kMaxStackBytes = 0x1000;

// Ends the process if the platform has no legacy world, so callers can use the reference without a
// check. They call it after their own argument checks.
LegacyWorld &
worldOf (Platform &platform)
{
  LegacyWorld *world = legacyWorld (platform);
  if (world == nullptr) {
    std::fprintf (stderr, "sim: legacy protocol called without a legacy world\n");
    std::abort ();
  }
  return *world;
}

// The driver calls the 16-bit code from SMM when it starts in SMM: an SMI that code raises is held
// by the chipset until SMM is left (on q35, until the boot SMI ends), not taken inside the call.
struct HeldSmis {
  HeldSmis (Platform &platform, LegacyWorld &world) : world (world), was (world.holdingSmis ())
  {
    world.holdSmis (platform.options ().inSmm);
  }
  ~HeldSmis () { world.holdSmis (was); }
  LegacyWorld &world;
  bool was;
};

BOOLEAN
finishRun (Platform &platform, const char *what, uint16_t segment, uint16_t offset, const Run16Result &run)
{
  if (!run.completed) {
    platform.log ().recordFault (FaultKind::Misuse, formatText ("%s %04X:%04X: ", what, segment, offset) + run.error);
    return TRUE;
  }
  return run.carry ? TRUE : FALSE;
}

// The registers after the call are its outputs, with the carry set as well as clear (then they hold
// the BIOS's error code); a refused call has none.
CallOutputs
registersAfter (bool ran, const EFI_IA32_REGISTER_SET *regs)
{
  return ran ? registerOutputs (*regs) : CallOutputs ();
}

BOOLEAN EFIAPI
LegacyBiosInt86 (EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt, EFI_IA32_REGISTER_SET *Regs)
{
  Platform &platform = Platform::current ();
  bool ran = false;
  return platform.calls ().serviceValue<BOOLEAN> (
      Service::LegacyBiosInt86, { This, BiosInt, Regs }, TRUE,
      [&] () -> BOOLEAN {
        if (Regs == nullptr) {
          platform.log ().recordFault (FaultKind::Misuse, "LegacyBios->Int86 with a null register set");
          return TRUE;
        }
        LegacyWorld &world = worldOf (platform);
        HeldSmis hold (platform, world);
        Run16Result run = world.interrupt (BiosInt, *Regs);
        std::memcpy (Regs, &run.after, sizeof *Regs);
        ran = true;
        auto [segment, offset] = world.vector (BiosInt);
        return finishRun (platform, "LegacyBios->Int86", segment, offset, run);
      },
      [&] (BOOLEAN) { return registersAfter (ran, Regs); });
}

BOOLEAN EFIAPI
LegacyBiosFarCall86 (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs, void *Stack, UINTN StackSize)
{
  Platform &platform = Platform::current ();
  bool ran = false;
  return platform.calls ().serviceValue<BOOLEAN> (
      Service::LegacyBiosFarCall86, { This, Segment, Offset, Regs, Stack, StackSize }, TRUE,
      [&] () -> BOOLEAN {
        if (Regs == nullptr || (StackSize != 0 && Stack == nullptr) || StackSize > kMaxStackBytes) {
          platform.log ().recordFault (FaultKind::Misuse, "LegacyBios->FarCall86 with a null register set or an unusable stack");
          return TRUE;
        }
        LegacyWorld &world = worldOf (platform);
        HeldSmis hold (platform, world);
        Run16Result run = world.farCall (Segment, Offset, *Regs, std::span<uint8_t> (static_cast<uint8_t *> (Stack), StackSize));
        std::memcpy (Regs, &run.after, sizeof *Regs);
        ran = true;
        return finishRun (platform, "LegacyBios->FarCall86", Segment, Offset, run);
      },
      [&] (BOOLEAN) { return registersAfter (ran, Regs); });
}

// Lock, UnLock and BootLock: the same arguments, one state change of the world each. The record keeps
// the address the member returns to, which each member passes on.
template <Service Id, EFI_STATUS (LegacyWorld::*Change) (uint32_t, uint32_t)>
EFI_STATUS
changeRegion (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity, uint64_t returnAddress)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (
      Id, { This, Start, Length, Granularity },
      [&] () -> EFI_STATUS {
        // Change is the world's member chosen at compile time. It checks the range itself: start
        // 0xF0000 with length 0x10000 ends exactly at 1 MiB and is accepted, one byte more gives
        // EFI_INVALID_PARAMETER, as does a length of 0. A page touched in part changes as a whole.
        EFI_STATUS status = (worldOf (platform).*Change) (Start, Length);
        // The granularity is an optional output: a null pointer is accepted, and on an error the
        // caller's variable keeps its value.
        if (!EFI_ERROR (status) && Granularity != nullptr) {
          *Granularity = kLegacyPageSize;
        }
        return status;
      },
      returnAddress);
}

// Makes the pages read-only until UnLock. The return address has to be taken here, in the function
// the driver called; inside changeRegion it could point back into this member instead of the
// driver.
EFI_STATUS EFIAPI
LegacyRegion2Lock (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  return changeRegion<Service::LegacyRegion2Lock, &LegacyWorld::lock> (This, Start, Length, Granularity,
                                                                       (uint64_t)__builtin_return_address (0));
}

// Locks the pages and also marks them boot-locked. No later state change clears that mark, so
// UnLock is refused for them from then on.
EFI_STATUS EFIAPI
LegacyRegion2BootLock (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  return changeRegion<Service::LegacyRegion2BootLock, &LegacyWorld::bootLock> (This, Start, Length, Granularity,
                                                                               (uint64_t)__builtin_return_address (0));
}

// Works on the whole range or not at all: the world looks for boot-locked pages before changing
// any, so a single one in the range gives EFI_ACCESS_DENIED and leaves the others locked.
EFI_STATUS EFIAPI
LegacyRegion2UnLock (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity)
{
  return changeRegion<Service::LegacyRegion2UnLock, &LegacyWorld::unlock> (This, Start, Length, Granularity,
                                                                           (uint64_t)__builtin_return_address (0));
}

// Switches decoding of the pages on or off. It has its own body because of the extra On argument,
// which is an input passed by pointer. Lock state is kept separately, so a locked page that is
// switched off and on again comes back locked.
EFI_STATUS EFIAPI
LegacyRegion2Decode (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity, BOOLEAN *On)
{
  Platform &platform = Platform::current ();
  return platform.calls ().service (Service::LegacyRegion2Decode, { This, Start, Length, Granularity, On }, [&] () -> EFI_STATUS {
    // Tested before the world is touched, since the value is read through this pointer below.
    if (On == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Any nonzero BOOLEAN counts as on.
    EFI_STATUS status = worldOf (platform).decode (Start, Length, *On != FALSE);
    if (!EFI_ERROR (status) && Granularity != nullptr) {
      *Granularity = kLegacyPageSize;
    }
    return status;
  });
}

}  // namespace

// Fills both tables in place; the caller owns the structures. Members without an implementation
// get an entry bound to their own service identifier instead of a null pointer, so a driver that
// calls one is stopped under that member's name. To serve another member, replace its entry here
// with a function of the same signature.
void
fillLegacyProtocols (EFI_LEGACY_BIOS_PROTOCOL &bios, EFI_LEGACY_REGION2_PROTOCOL &region)
{
  bios.Int86 = LegacyBiosInt86;
  bios.FarCall86 = LegacyBiosFarCall86;
  bios.CheckPciRom = unimplementedEntry (Service::LegacyBiosCheckPciRom);
  bios.InstallPciRom = unimplementedEntry (Service::LegacyBiosInstallPciRom);
  bios.LegacyBoot = unimplementedEntry (Service::LegacyBiosLegacyBoot);
  bios.UpdateKeyboardLedStatus = unimplementedEntry (Service::LegacyBiosUpdateKeyboardLedStatus);
  bios.GetBbsInfo = unimplementedEntry (Service::LegacyBiosGetBbsInfo);
  bios.ShadowAllLegacyOproms = unimplementedEntry (Service::LegacyBiosShadowAllLegacyOproms);
  bios.PrepareToBootEfi = unimplementedEntry (Service::LegacyBiosPrepareToBootEfi);
  bios.GetLegacyRegion = unimplementedEntry (Service::LegacyBiosGetLegacyRegion);
  bios.CopyLegacyRegion = unimplementedEntry (Service::LegacyBiosCopyLegacyRegion);
  bios.BootUnconventionalDevice = unimplementedEntry (Service::LegacyBiosBootUnconventionalDevice);
  // These four end in the same per-page state of the world, so their effects combine whichever
  // order a driver calls them in.
  region.Decode = LegacyRegion2Decode;
  region.Lock = LegacyRegion2Lock;
  region.BootLock = LegacyRegion2BootLock;
  region.UnLock = LegacyRegion2UnLock;
  region.GetInfo = unimplementedEntry (Service::LegacyRegion2GetInfo);
}

}  // namespace sim
