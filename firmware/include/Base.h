// Fundamental types, status values and helpers shared by every firmware source.
// The firmware builds freestanding for the PE32+ image and natively (ms_abi) for host tests.
#pragma once

// Fixes the widths, calling convention and status encoding that firmware interfaces depend on, so
// that the same sources work in the image and in a native host build. Structures shared with the
// firmware are built from these types, and size checks stop the build when a layout drifts. Status
// values carry success, warning or error in one 64-bit number, which EFI_ERROR tells apart by its
// sign.
typedef unsigned long long UINT64;
typedef long long INT64;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned char UINT8;
typedef signed char INT8;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef unsigned char BOOLEAN;
// Spelled as 64 bits rather than long, whose width differs between Windows and Linux compilers.
typedef UINT64 UINTN;
typedef INT64 INTN;

static_assert (sizeof (void *) == 8, "x86-64 only");

#define TRUE  ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))

// The firmware calling convention is the Microsoft x64 one; on the host it must be asked for.
#if defined(_WIN32) || defined(__MINGW32__) || defined(TARVELO_EFI_IMAGE)
#define EFIAPI
#else
// Has to appear on function pointer types as well as on functions; otherwise a host build would
// pass arguments in the wrong registers.
#define EFIAPI __attribute__ ((ms_abi))
#endif

// The Microsoft form of the argument list, which differs from the native one on a System V host.
// VA_START therefore belongs in variadic functions marked EFIAPI.
#define VA_LIST            __builtin_ms_va_list
#define VA_START(ap, last) __builtin_ms_va_start (ap, last)
#define VA_END(ap)         __builtin_ms_va_end (ap)

typedef UINT64 EFI_STATUS;
typedef UINT64 RETURN_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert (sizeof (EFI_GUID) == 16, "GUID layout");

#define MAX_BIT              0x8000000000000000ULL
#define MAX_ADDRESS          0xFFFFFFFFFFFFFFFFULL
// Sets the top bit: code 14 becomes 0x800000000000000E, which is EFI_NOT_FOUND.
#define ENCODE_ERROR(Code)   ((EFI_STATUS)(MAX_BIT | (Code)))
#define ENCODE_WARNING(Code) ((EFI_STATUS)(Code))
// The top bit is the sign bit of INTN, so errors are negative. Success and warnings are not, so a
// warning such as 4 passes as no error.
#define EFI_ERROR(Status)    (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS              ((EFI_STATUS)0)
#define EFI_LOAD_ERROR           ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER    ENCODE_ERROR (2)
#define EFI_UNSUPPORTED          ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE      ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL     ENCODE_ERROR (5)
#define EFI_NOT_READY            ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR         ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED      ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES     ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED     ENCODE_ERROR (10)
#define EFI_VOLUME_FULL          ENCODE_ERROR (11)
#define EFI_NO_MEDIA             ENCODE_ERROR (12)
#define EFI_MEDIA_CHANGED        ENCODE_ERROR (13)
#define EFI_NOT_FOUND            ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED        ENCODE_ERROR (15)
#define EFI_NO_RESPONSE          ENCODE_ERROR (16)
#define EFI_NO_MAPPING           ENCODE_ERROR (17)
#define EFI_TIMEOUT              ENCODE_ERROR (18)
#define EFI_NOT_STARTED          ENCODE_ERROR (19)
#define EFI_ALREADY_STARTED      ENCODE_ERROR (20)
#define EFI_ABORTED              ENCODE_ERROR (21)
#define EFI_ICMP_ERROR           ENCODE_ERROR (22)
#define EFI_TFTP_ERROR           ENCODE_ERROR (23)
#define EFI_PROTOCOL_ERROR       ENCODE_ERROR (24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR (25)
#define EFI_SECURITY_VIOLATION   ENCODE_ERROR (26)
#define EFI_CRC_ERROR            ENCODE_ERROR (27)
#define EFI_END_OF_MEDIA         ENCODE_ERROR (28)
#define EFI_END_OF_FILE          ENCODE_ERROR (31)
#define EFI_INVALID_LANGUAGE     ENCODE_ERROR (32)
#define EFI_COMPROMISED_DATA     ENCODE_ERROR (33)

#define EFI_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)

// Memory types used by the pools.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiMaxMemoryType = 16
};

// Doubly linked list head.
struct LIST_ENTRY {
  // In an empty list both links point back to the head itself, not to null, so a head has to be
  // initialised before use.
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert (sizeof (LIST_ENTRY) == 16, "list head layout");
