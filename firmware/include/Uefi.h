// UEFI system table, boot services and runtime services, laid out as the UEFI specification defines them.
#pragma once
#include "Base.h"

// Takes 24 bytes at the start of each service table, so the first service sits at offset 0x18. The
// CRC covers HeaderSize bytes and is computed with the CRC32 field set to 0.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

#define EFI_SYSTEM_TABLE_SIGNATURE     0x5453595320494249ULL  // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE    0x56524553544f4f42ULL  // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL  // "RUNTSERV"
// Major version in the upper half, minor in the lower: 0x00020046. Revisions therefore compare as
// plain numbers.
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2 << 16) | 70)

#define EVT_TIMER                         0x80000000U
#define EVT_RUNTIME                       0x40000000U
#define EVT_NOTIFY_WAIT                   0x00000100U
#define EVT_NOTIFY_SIGNAL                 0x00000200U
// A complete event type, not a flag to combine: it already contains EVT_NOTIFY_SIGNAL (0x200) plus
// 1.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES     0x00000201U
// Already includes EVT_RUNTIME and EVT_NOTIFY_SIGNAL.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// A higher level interrupts a lower one. The pool services may be called at TPL_NOTIFY or below,
// which limits what a notification function can do.
#define TPL_APPLICATION 4
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
#define TPL_HIGH_LEVEL  31

// The fixed UINT32 base keeps these enumerations 4 bytes wide, as the firmware interface expects.
// MaxAllocateType is a bound, not a request.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages,
                                  AllocateMaxAddress,
                                  AllocateAddress,
                                  MaxAllocateType };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles,
                                       ByRegisterNotify,
                                       ByProtocol };
enum EFI_TIMER_DELAY : UINT32 { TimerCancel,
                                TimerPeriodic,
                                TimerRelative };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold,
                               EfiResetWarm,
                               EfiResetShutdown,
                               EfiResetPlatformSpecific };

typedef void (EFIAPI *EFI_EVENT_NOTIFY) (EFI_EVENT Event, void *Context);

struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, giving 40 bytes in all. Walk a memory map by the descriptor size
  // the firmware reports, which may be larger.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Pages are 4 KiB, so 3 pages cover 0x3000 bytes.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};

// Function pointer types that the system calls; the rest of the table holds opaque entries of the right width.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL) (EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
// Accepts only buffers from the boot services pool; FreePoolBuffer therefore works out the owner
// before choosing between this and SmmFreePool.
typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL) (void *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT) (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT_EX) (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_EVENT) (EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_SIGNAL_EVENT) (EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL) (EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
// A null Registration asks for the first interface found, as the callers here do.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL) (const EFI_GUID *Protocol, void *Registration, void **Interface);
// Handle is read and written: pointing it at a null handle creates a new one, which is how
// PublishCheckpointList uses it.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE) (EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE) (EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_UNLOAD) (EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap call; any change to the map afterwards makes the
// call fail.
typedef EFI_STATUS (EFIAPI *EFI_EXIT_BOOT_SERVICES) (EFI_HANDLE ImageHandle, UINTN MapKey);

// DataSize holds the buffer's capacity on entry and the variable's size on return, also when the
// answer is EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS (EFIAPI *EFI_GET_VARIABLE) (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, void *Data);
// Address points to the pointer to convert, which is rewritten in place; valid only while the
// virtual address change is being signalled.
typedef EFI_STATUS (EFIAPI *EFI_CONVERT_POINTER) (UINTN DebugDisposition, void **Address);

// Being a data pointer, it cannot be called by mistake. To use such an entry, give it a function
// type where it stands, so that no offset changes.
typedef void *EFI_OPAQUE_SERVICE;  // a table entry the system never calls

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SERVICE RaiseTPL;
  EFI_OPAQUE_SERVICE RestoreTPL;
  EFI_OPAQUE_SERVICE AllocatePages;
  EFI_OPAQUE_SERVICE FreePages;
  EFI_OPAQUE_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_OPAQUE_SERVICE SetTimer;
  EFI_OPAQUE_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_OPAQUE_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_OPAQUE_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // An unused slot that must stay, or every later service would move by 8 bytes.
  void *Reserved;
  EFI_OPAQUE_SERVICE RegisterProtocolNotify;
  EFI_OPAQUE_SERVICE LocateHandle;
  EFI_OPAQUE_SERVICE LocateDevicePath;
  EFI_OPAQUE_SERVICE InstallConfigurationTable;
  EFI_OPAQUE_SERVICE LoadImage;
  EFI_OPAQUE_SERVICE StartImage;
  EFI_OPAQUE_SERVICE Exit;
  EFI_OPAQUE_SERVICE UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_OPAQUE_SERVICE GetNextMonotonicCount;
  EFI_OPAQUE_SERVICE Stall;
  EFI_OPAQUE_SERVICE SetWatchdogTimer;
  EFI_OPAQUE_SERVICE ConnectController;
  EFI_OPAQUE_SERVICE DisconnectController;
  EFI_OPAQUE_SERVICE OpenProtocol;
  EFI_OPAQUE_SERVICE CloseProtocol;
  EFI_OPAQUE_SERVICE OpenProtocolInformation;
  EFI_OPAQUE_SERVICE ProtocolsPerHandle;
  EFI_OPAQUE_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_OPAQUE_SERVICE InstallMultipleProtocolInterfaces;
  EFI_OPAQUE_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_OPAQUE_SERVICE CalculateCrc32;
  EFI_OPAQUE_SERVICE CopyMem;
  EFI_OPAQUE_SERVICE SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// 24 header bytes plus 37 entries of 8: 24 + 296 = 320 = 0x140. An entry added or lost before
// LocateProtocol stops the build.
static_assert (__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "boot services layout");
// Entry 43, counted from 0: 24 + 344 = 368 = 0x170.
static_assert (__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "boot services layout");

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SERVICE GetTime;
  EFI_OPAQUE_SERVICE SetTime;
  EFI_OPAQUE_SERVICE GetWakeupTime;
  EFI_OPAQUE_SERVICE SetWakeupTime;
  EFI_OPAQUE_SERVICE SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_OPAQUE_SERVICE GetNextVariableName;
  EFI_OPAQUE_SERVICE SetVariable;
  EFI_OPAQUE_SERVICE GetNextHighMonotonicCount;
  EFI_OPAQUE_SERVICE ResetSystem;
  EFI_OPAQUE_SERVICE UpdateCapsule;
  EFI_OPAQUE_SERVICE QueryCapsuleCapabilities;
  EFI_OPAQUE_SERVICE QueryVariableInfo;
};
// Six entries precede it: 24 + 48 = 72 = 0x48.
static_assert (__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "runtime services layout");

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Padded to 8 bytes, so ConsoleInHandle starts at offset 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  void *ConOut;
  EFI_HANDLE StandardErrorHandle;
  void *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // No longer usable once ExitBootServices succeeds, whereas RuntimeServices remains.
  EFI_BOOT_SERVICES *BootServices;
  // The only bound on ConfigurationTable, which has no end marker; FindConfigurationTable relies
  // on it.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert (__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "system table layout");

typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT) (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
