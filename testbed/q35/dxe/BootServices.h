// The boot side of the machine: the UEFI system table, boot and runtime services, the boot protocol
// database and the protocols in it, with their code and data in normal RAM outside TSEG, as a
// platform's DXE phase leaves them. The SMM core stands them up at the boot SMI (the driver's start
// uses them); afterwards an SMI handler's page tables map TSEG only, so any use of them from a
// handler faults.
#pragma once
#include "format/services.h"
#include "smm/SmmCore.h"

// Every boot-side source puts its code and data into the .boot sections, which the SMM core's link
// places at Q35_BOOT_SIDE_BASE:
//   #pragma clang section bss = ".boot.bss" data = ".boot.data" rodata = ".boot.rodata" text = ".boot.text"

extern EFI_SYSTEM_TABLE *gSystemTable;
void InitBootServices ();  // system table, boot and runtime services, the HOB list
void *BootPoolAllocate (UINTN Size);
EFI_STATUS InstallBootProtocol (EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface);

// The protocols of the boot database: SMM Base2, SMM Access2 and the status code runtime protocol
// (BootProtocols.cpp); Legacy BIOS, Legacy Region2 and the firmware volume (LegacyServices.cpp).
void InstallBootProtocols ();
void InstallLegacyProtocols (const void *Volume, UINTN VolumeSize, EFI_HANDLE *VolumeHandle);
// The FarCall86 calls made so far, for normal mode's checks (CommPage).
void ListFarCalls (volatile CommPage *Page);

// Names for a fault report and the story: boot-side code (a service's entry) and boot objects (a
// table, a protocol, a pool), as each part registers them when it installs them.
void NameBootEntry (const void *Code, const CHAR8 *Name);
void NameBootEntry (const void *Code, format::Service Id);  // by its row of the service table
void NameBootObject (const void *Object, UINTN Size, const CHAR8 *Name);
const CHAR8 *BootEntryName (UINT64 Address);   // the service whose code starts at Address, or null
const CHAR8 *BootObjectName (UINT64 Address);  // the boot object holding Address, or null
// The boot objects in the order they were named, for normal mode's checks (CommPage).
void ListBootObjects (volatile CommPage *Page);
