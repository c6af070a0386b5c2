// Protocol interfaces that the driver uses or that the platform publishes to it.
#pragma once
#include "PiSmm.h"
#include "Guids.h"

// Loaded image.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  void *FilePath;
  void *Reserved;
  UINT32 LoadOptionsSize;
  void *LoadOptions;
  // ImageBase and ImageSize bound the loaded image: an address belongs to it when address -
  // ImageBase < ImageSize.
  void *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

// SMM Base2.
struct EFI_SMM_BASE2_PROTOCOL;
// The answer arrives through InSmram; the returned status only says whether the question could be
// answered, so both count.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2) (const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
// Usable only from inside SMM, which is why PublishCheckpointList asks InSmm first and treats a
// null table like a failed call.
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_SMST_LOCATION2) (const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// SMM Access2: the SMRAM map.
struct EFI_SMM_ACCESS2_PROTOCOL;
// SmramMapSize counts bytes, not descriptors, and is read and written. LoadSmramRanges first
// passes 0 with a null map to learn the size, then calls again with a buffer; the size from that
// second call, divided by the descriptor size, gives the range count.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CAPABILITIES2) (const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  // The three opaque entries put GetCapabilities at offset 24 with 8-byte pointers, so none may be
  // dropped although their signatures are left out.
  EFI_OPAQUE_SERVICE Open;
  EFI_OPAQUE_SERVICE Close;
  EFI_OPAQUE_SERVICE Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

// Software SMI dispatch.
struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};
struct EFI_SMM_SW_CONTEXT {
  // Index of the CPU that raised the SMI; the save-state services take the same number as
  // CpuIndex.
  UINTN SwSmiCpuIndex;
  // One byte wide, so although SwSmiInputValue is a UINTN, only values 0 to 255 can arrive through
  // this port.
  UINT8 CommandPort;
  UINT8 DataPort;
};
struct EFI_SMM_SW_DISPATCH2_PROTOCOL;
// DispatchHandle is an output; keep it, because UnRegister identifies the handler by nothing else.
typedef EFI_STATUS (EFIAPI *EFI_SMM_SW_REGISTER2) (const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction, EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_SW_UNREGISTER2) (const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2 Register;
  EFI_SMM_SW_UNREGISTER2 UnRegister;
  UINTN MaximumSwiValue;
};

// SMM CPU save states.
enum EFI_SMM_SAVE_STATE_REGISTER : UINT32 {
  // The numbers are part of the interface and have gaps, so each is written out. Left implicit, ES
  // would become 5 instead of 20.
  EFI_SMM_SAVE_STATE_REGISTER_GDTBASE = 4,
  EFI_SMM_SAVE_STATE_REGISTER_ES = 20,
  EFI_SMM_SAVE_STATE_REGISTER_CS = 21,
  EFI_SMM_SAVE_STATE_REGISTER_SS = 22,
  EFI_SMM_SAVE_STATE_REGISTER_DS = 23,
  EFI_SMM_SAVE_STATE_REGISTER_FS = 24,
  EFI_SMM_SAVE_STATE_REGISTER_GS = 25,
  EFI_SMM_SAVE_STATE_REGISTER_R8 = 30,
  EFI_SMM_SAVE_STATE_REGISTER_R9 = 31,
  EFI_SMM_SAVE_STATE_REGISTER_R10 = 32,
  EFI_SMM_SAVE_STATE_REGISTER_R11 = 33,
  EFI_SMM_SAVE_STATE_REGISTER_R12 = 34,
  EFI_SMM_SAVE_STATE_REGISTER_R13 = 35,
  EFI_SMM_SAVE_STATE_REGISTER_R14 = 36,
  EFI_SMM_SAVE_STATE_REGISTER_R15 = 37,
  // RAX to RDI do not follow the x86 instruction encoding, where register 1 is RCX: 38 + 1 is RBX
  // here. Translate encoded register numbers through a table, not by adding to RAX.
  EFI_SMM_SAVE_STATE_REGISTER_RAX = 38,
  EFI_SMM_SAVE_STATE_REGISTER_RBX = 39,
  EFI_SMM_SAVE_STATE_REGISTER_RCX = 40,
  EFI_SMM_SAVE_STATE_REGISTER_RDX = 41,
  EFI_SMM_SAVE_STATE_REGISTER_RSP = 42,
  EFI_SMM_SAVE_STATE_REGISTER_RBP = 43,
  EFI_SMM_SAVE_STATE_REGISTER_RSI = 44,
  EFI_SMM_SAVE_STATE_REGISTER_RDI = 45,
  EFI_SMM_SAVE_STATE_REGISTER_RIP = 46,
  EFI_SMM_SAVE_STATE_REGISTER_RFLAGS = 51,
};
struct EFI_SMM_CPU_PROTOCOL;
// Width is the number of bytes copied, so Buffer must hold at least that many.
typedef EFI_STATUS (EFIAPI *EFI_SMM_READ_SAVE_STATE) (const EFI_SMM_CPU_PROTOCOL *This, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, void *Buffer);
// Changes the saved copy, so the interrupted code sees the new value once the CPU leaves SMM.
typedef EFI_STATUS (EFIAPI *EFI_SMM_WRITE_SAVE_STATE) (const EFI_SMM_CPU_PROTOCOL *This, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const void *Buffer);
struct EFI_SMM_CPU_PROTOCOL {
  EFI_SMM_READ_SAVE_STATE ReadSaveState;
  EFI_SMM_WRITE_SAVE_STATE WriteSaveState;
};

// Firmware volume access.
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_SECTION_TYPE;
struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
// Buffer works in both directions: if *Buffer is null the service allocates the memory and the
// caller must free it; otherwise *BufferSize must give the capacity of the caller's buffer.
typedef EFI_STATUS (EFIAPI *EFI_FV_READ_FILE) (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, void **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
// SectionInstance counts from 0 among the sections of the given type; the buffer rules are those
// of ReadFile.
typedef EFI_STATUS (EFIAPI *EFI_FV_READ_SECTION) (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_OPAQUE_SERVICE GetVolumeAttributes;
  EFI_OPAQUE_SERVICE SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_OPAQUE_SERVICE WriteFile;
  EFI_OPAQUE_SERVICE GetNextFile;
  // Four bytes of padding follow this member: six pointers put it at offset 48, and ParentHandle
  // starts at 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_OPAQUE_SERVICE GetInfo;
  EFI_OPAQUE_SERVICE SetInfo;
};

// Status codes.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
struct EFI_STATUS_CODE_DATA {
  // HeaderSize covers this structure, while Size counts only the bytes of payload after it.
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
// 2 + 2 + 16 bytes without padding. The payload starts right behind, at a multiple of 4 but not of
// 8.
static_assert (sizeof (EFI_STATUS_CODE_DATA) == 20, "status code data header");

// The type is a number, not a set of flags: EFI_DEBUG_CODE (3) contains the bits of both progress
// (1) and error (2). Mask first, then compare for equality: 0x40000002 gives type 2 and severity
// 0x40000000.
#define EFI_STATUS_CODE_TYPE_MASK        0x000000FFU
#define EFI_STATUS_CODE_SEVERITY_MASK    0xFF000000U
#define EFI_PROGRESS_CODE                0x00000001U
#define EFI_ERROR_CODE                   0x00000002U
#define EFI_DEBUG_CODE                   0x00000003U
#define EFI_ERROR_MINOR                  0x40000000U
#define EFI_ERROR_MAJOR                  0x80000000U
// Contains the EFI_ERROR_MAJOR bit, so a bit test for major also accepts unrecovered; compare the
// whole masked severity.
#define EFI_ERROR_UNRECOVERED            0x90000000U
// The upper half names the reporting component and the lower half is free for the event: combined
// with EFI_SW_EC_ILLEGAL_SOFTWARE_STATE it gives 0x03050007.
#define EFI_SOFTWARE_DXE_BS_DRIVER       0x03050000U
#define EFI_DC_UNSPECIFIED               0x00000000U
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE 0x00000007U

struct EFI_SMM_STATUS_CODE_PROTOCOL;
// Takes This first, unlike EFI_REPORT_STATUS_CODE below. The two pointers are not interchangeable,
// since every argument would move by one place.
typedef EFI_STATUS (EFIAPI *EFI_SMM_REPORT_STATUS_CODE) (const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};
typedef EFI_STATUS (EFIAPI *EFI_REPORT_STATUS_CODE) (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};

// Variables inside SMM: the members take the arguments of GetVariable.
struct EFI_SMM_VARIABLE_PROTOCOL {
  // There is no This argument, so the pointer has the same type as GetVariable in the runtime
  // services and a reader can work with either one.
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_OPAQUE_SERVICE SmmGetNextVariableName;
  EFI_OPAQUE_SERVICE SmmSetVariable;
  EFI_OPAQUE_SERVICE SmmQueryVariableInfo;
};

// PCD database. Only Get64 of the PI protocol is called; the others are located and kept.
typedef UINT64 (EFIAPI *EFI_PCD_PROTOCOL_GET_64) (const EFI_GUID *Guid, UINTN TokenNumber);
struct EFI_PCD_PROTOCOL {
  // Four entries come before Get64 and put it at offset 32; removing one would make the call land
  // on another service.
  EFI_OPAQUE_SERVICE SetSku;
  EFI_OPAQUE_SERVICE Get8;
  EFI_OPAQUE_SERVICE Get16;
  EFI_OPAQUE_SERVICE Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_OPAQUE_SERVICE GetPtr;
  EFI_OPAQUE_SERVICE GetBool;
  EFI_OPAQUE_SERVICE GetSize;
  EFI_OPAQUE_SERVICE Set8;
  EFI_OPAQUE_SERVICE Set16;
  EFI_OPAQUE_SERVICE Set32;
  EFI_OPAQUE_SERVICE Set64;
  EFI_OPAQUE_SERVICE SetPtr;
  EFI_OPAQUE_SERVICE SetBool;
  EFI_OPAQUE_SERVICE CallbackOnSet;
  EFI_OPAQUE_SERVICE CancelCallback;
  EFI_OPAQUE_SERVICE GetNextToken;
  EFI_OPAQUE_SERVICE GetNextTokenSpace;
};
struct PCD_PROTOCOL {
  // One element only gives the type a body. The size of this structure says nothing about how long
  // the published table is, and the same holds for the two below.
  EFI_OPAQUE_SERVICE Entries[1];
};
struct GET_PCD_INFO_PROTOCOL {
  EFI_OPAQUE_SERVICE Entries[1];
};
struct EFI_GET_PCD_INFO_PROTOCOL {
  EFI_OPAQUE_SERVICE Entries[1];
};

// CSM: 16-bit register set and the legacy BIOS protocol.
#pragma pack(push, 1)
struct EFI_DWORD_REGS {
  UINT32 EAX, EBX, ECX, EDX, ESI, EDI;
  UINT32 EFlags;
  // Segment registers are 16 bits wide in this view too, so they start at offset 28 here and in
  // EFI_WORD_REGS.
  UINT16 ES, CS, SS, DS, FS, GS;
  UINT32 EBP, ESP;
};
struct EFI_WORD_REGS {
  // The reserved words are the upper halves of the 32-bit registers and keep both views in step.
  UINT16 AX, ReservedAX, BX, ReservedBX, CX, ReservedCX, DX, ReservedDX;
  UINT16 SI, ReservedSI, DI, ReservedDI;
  UINT16 Flags, ReservedFlags;
  UINT16 ES, CS, SS, DS, FS, GS;
  UINT16 BP, ReservedBP, SP, ReservedSP;
};
struct EFI_BYTE_REGS {
  // With EAX = 0x12345678, AX reads 0x5678, AL 0x78 and AH 0x56. This view spans only the first 16
  // of the 48 bytes, so clear the set through the union, not through H.
  UINT8 AL, AH;
  UINT16 ReservedAX;
  UINT8 BL, BH;
  UINT16 ReservedBX;
  UINT8 CL, CH;
  UINT16 ReservedCX;
  UINT8 DL, DH;
  UINT16 ReservedDX;
};
union EFI_IA32_REGISTER_SET {
  EFI_DWORD_REGS E;
  EFI_WORD_REGS X;
  EFI_BYTE_REGS H;
};
#pragma pack(pop)
// 24 bytes of general registers, 4 of flags, 12 of segments and 8 for BP and SP.
static_assert (sizeof (EFI_IA32_REGISTER_SET) == 48, "register set layout");

#define EFI_FLAGS_CARRY 0x0001U

struct EFI_LEGACY_BIOS_PROTOCOL;
// By CSM convention the result mirrors the carry flag: TRUE means carry was set, which BIOS
// services commonly use for failure. Regs carries the inputs and receives the outputs.
typedef BOOLEAN (EFIAPI *EFI_LEGACY_BIOS_INT86) (EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt, EFI_IA32_REGISTER_SET *Regs);
// The target is Segment * 16 + Offset, so F000:1234 is 0xF1234. StackSize is in bytes.
typedef BOOLEAN (EFIAPI *EFI_LEGACY_BIOS_FARCALL86) (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs, void *Stack, UINTN StackSize);
struct EFI_LEGACY_BIOS_PROTOCOL {
  EFI_LEGACY_BIOS_INT86 Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  EFI_OPAQUE_SERVICE CheckPciRom;
  EFI_OPAQUE_SERVICE InstallPciRom;
  EFI_OPAQUE_SERVICE LegacyBoot;
  EFI_OPAQUE_SERVICE UpdateKeyboardLedStatus;
  EFI_OPAQUE_SERVICE GetBbsInfo;
  EFI_OPAQUE_SERVICE ShadowAllLegacyOproms;
  EFI_OPAQUE_SERVICE PrepareToBootEfi;
  EFI_OPAQUE_SERVICE GetLegacyRegion;
  EFI_OPAQUE_SERVICE CopyLegacyRegion;
  EFI_OPAQUE_SERVICE BootUnconventionalDevice;
};

struct EFI_LEGACY_REGION2_PROTOCOL;
// Granularity is an output: the chipset switches whole blocks, so with 0x4000 a request for 0x1000
// bytes affects all 0x4000 around it.
typedef EFI_STATUS (EFIAPI *EFI_LEGACY_REGION2_DECODE) (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity, BOOLEAN *On);
typedef EFI_STATUS (EFIAPI *EFI_LEGACY_REGION2_LOCK) (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity);
// Unlike Lock, this holds until the next reset; UnLock cannot undo it.
typedef EFI_STATUS (EFIAPI *EFI_LEGACY_REGION2_BOOT_LOCK) (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity);
typedef EFI_STATUS (EFIAPI *EFI_LEGACY_REGION2_UNLOCK) (EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity);
struct EFI_LEGACY_REGION2_PROTOCOL {
  EFI_LEGACY_REGION2_DECODE Decode;
  EFI_LEGACY_REGION2_LOCK Lock;
  EFI_LEGACY_REGION2_BOOT_LOCK BootLock;
  EFI_LEGACY_REGION2_UNLOCK UnLock;
  EFI_OPAQUE_SERVICE GetInfo;
};

// The Compatibility16 table that the 16-bit BIOS places below 1 MiB.
#define EFI_COMPATIBILITY16_TABLE_SIGNATURE 0x24454649U  // "$EFI"
// 16 bits wide because the function number is passed in AX.
enum EFI_COMPATIBILITY_FUNCTIONS : UINT16 {
  Legacy16InitializeYourself = 0,
  Legacy16UpdateBbs = 1,
  Legacy16PrepareToBoot = 2,
  Legacy16Boot = 3,
  Legacy16RetrieveLastBootDevice = 4,
  Legacy16DispatchOprom = 5,
  Legacy16GetTableAddress = 6,
};
#pragma pack(push, 1)
struct EFI_COMPATIBILITY16_TABLE {
  UINT32 Signature;
  UINT8 TableChecksum;
  // The checksum makes the bytes over this length sum to 0 modulo 256: if the others add up to
  // 0x1F3, TableChecksum is 0x0D. Check the length before reading late members; LastPciBus, at
  // offset 82, needs at least 83.
  UINT8 TableLength;
  UINT8 EfiMajorRevision;
  UINT8 EfiMinorRevision;
  UINT8 TableMajorRevision;
  UINT8 TableMinorRevision;
  UINT16 Reserved;
  // Segment comes before offset, the reverse of a real-mode far pointer in memory, so the pair
  // cannot be loaded as one.
  UINT16 Compatibility16CallSegment;
  UINT16 Compatibility16CallOffset;
  UINT16 PnPInstallationCheckSegment;
  UINT16 PnPInstallationCheckOffset;
  UINT32 EfiSystemTable;
  UINT32 OemIdStringPointer;
  UINT32 AcpiRsdPtrPointer;
  UINT16 OemRevision;
  // Packing matters from here on: this member sits at offset 34, where natural alignment would
  // move it to 36.
  UINT32 E820Pointer;
  UINT32 E820Length;
  UINT32 IrqRoutingTablePointer;
  UINT32 IrqRoutingTableLength;
  UINT32 MpTablePtr;
  UINT32 MpTableLength;
  UINT16 OemIntSegment;
  UINT16 OemIntOffset;
  UINT16 Oem32Segment;
  UINT16 Oem32Offset;
  UINT16 Oem16Segment;
  UINT16 Oem16Offset;
  UINT16 TpmSegment;
  UINT16 TpmOffset;
  UINT32 IbvPointer;
  UINT32 PciExpressBase;
  UINT8 LastPciBus;
};
#pragma pack(pop)
// 4 + 6 single bytes + 2 = 12, the place of the entry point's segment.
static_assert (__builtin_offsetof(EFI_COMPATIBILITY16_TABLE, Compatibility16CallSegment) == 12, "Compatibility16 table layout");

// What the CSM hands the 16-bit BIOS with Legacy16InitializeYourself (ES:BX points to it): the memory
// it may use for its pools, and the thunk area it must leave alone.
#pragma pack(push, 1)
struct EFI_TO_COMPATIBILITY16_INIT_TABLE {
  UINT32 BiosLessThan1MB;
  UINT32 HiPmmMemory;
  UINT32 HiPmmMemorySizeInBytes;
  // Segment first again, as in the Compatibility16 table.
  UINT16 ReverseThunkCallSegment;
  UINT16 ReverseThunkCallOffset;
  UINT32 NumberE820Entries;
  UINT32 OsMemoryAbove1Mb;
  UINT32 ThunkStart;
  UINT32 ThunkSizeInBytes;
  UINT32 LowPmmMemory;
  UINT32 LowPmmMemorySizeInBytes;
};
#pragma pack(pop)
// Nine 32-bit members and two 16-bit ones: 36 + 4 = 40.
static_assert (sizeof (EFI_TO_COMPATIBILITY16_INIT_TABLE) == 40, "Compatibility16 initialisation table layout");
