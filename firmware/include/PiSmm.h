// PI SMM system table (EFI_SMM_SYSTEM_TABLE2) and SMRAM descriptors.
#pragma once
#include "Uefi.h"

// Mirrors the table through which SMM code reaches its services, and the descriptors of SMRAM
// ranges. Members are found by position alone, so their order and widths are the contract.
// Services this module calls have typed pointers; others are opaque slots that hold their place.
// HookModuleEntryPoint locates its protocols through this table, and HookSwSmiHandler takes the
// CPU count from it.
#define SMM_SMST_SIGNATURE 0x54534D53ULL  // "SMST"

typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN) (const EFI_GUID *Protocol, void *Interface, EFI_HANDLE Handle);
// HookSwSmiHandler has this shape; it is what the dispatch protocol is given to call.
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2) (EFI_HANDLE DispatchHandle, const void *Context, void *CommBuffer, UINTN *CommBufferSize);

typedef EFI_STATUS (EFIAPI *EFI_SMM_ALLOCATE_POOL) (EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_FREE_POOL) (void *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE) (EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCATE_PROTOCOL) (const EFI_GUID *Protocol, void *Registration, void **Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY) (const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, void **Registration);
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLE_PROTOCOL) (EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);

struct EFI_SMM_CPU_IO_ACCESS2 {
  // Untyped but still one pointer wide, so the members after it stay at their offsets.
  EFI_OPAQUE_SERVICE Read;
  EFI_OPAQUE_SERVICE Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_CPU_IO_ACCESS2 Mem;
  EFI_SMM_CPU_IO_ACCESS2 Io;
};

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_OPAQUE_SERVICE SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_OPAQUE_SERVICE SmmAllocatePages;
  EFI_OPAQUE_SERVICE SmmFreePages;
  EFI_OPAQUE_SERVICE SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  // Exclusive upper bound for a CPU index: with 4 CPUs the save states run from 0 to 3.
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  void **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_OPAQUE_SERVICE SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_OPAQUE_SERVICE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_OPAQUE_SERVICE SmiManage;
  EFI_OPAQUE_SERVICE SmiHandlerRegister;
  EFI_OPAQUE_SERVICE SmiHandlerUnRegister;
};
// The 24-byte header, the vendor pointer, the revision with 4 bytes of padding, one service and
// four I/O slots add up to 24 + 8 + 8 + 8 + 32 = 80, or 0x50.
static_assert (__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "SMST layout");
static_assert (__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 0x80, "SMST layout");
static_assert (__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0, "SMST layout");

#define EFI_SMRAM_OPEN   0x00000001ULL
#define EFI_SMRAM_CLOSED 0x00000002ULL
#define EFI_SMRAM_LOCKED 0x00000004ULL
#define EFI_CACHEABLE    0x00000008ULL
#define EFI_ALLOCATED    0x00000010ULL

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  // A combination of the flags above: closed, locked and cacheable together give 0xE, so test
  // single bits rather than compare the whole value.
  UINT64 RegionState;
};
static_assert (sizeof (EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor layout");
