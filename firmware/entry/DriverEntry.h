// Image entry, library constructor and destructor order, the module entry runner and its exit.
#pragma once
#include "Uefi.h"

// Saved processor context of SetJump: the registers the x64 calling convention preserves,
// the stack pointer after the call, the return address and the shadow-stack pointer.
struct JUMP_BUFFER {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT8 XmmBuffer[160];  // XMM6 to XMM15
  UINT64 Ssp;
};
static_assert (sizeof (JUMP_BUFFER) == 256 && __builtin_offsetof(JUMP_BUFFER, Ssp) == 248, "jump buffer layout");

typedef EFI_STATUS (EFIAPI *LIBRARY_CONSTRUCTOR) (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS EFIAPI ModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void EFIAPI RunLibraryConstructors (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void EFIAPI RunLibraryDestructors (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI RunModuleEntryPoints (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[noreturn]] void EFIAPI ExitDriver (EFI_STATUS Status);
EFI_STATUS EFIAPI ModuleUnloadHandler (EFI_HANDLE ImageHandle);

// Returns twice: the compiler must not keep values in registers across the call.
extern "C" __attribute__ ((returns_twice)) UINTN EFIAPI SetJump (JUMP_BUFFER *JumpBuffer);
extern "C" [[noreturn]] void EFIAPI LongJump (JUMP_BUFFER *JumpBuffer, UINTN Value);
extern "C" void EFIAPI ValidateJumpBuffer (JUMP_BUFFER *JumpBuffer);
extern "C" [[noreturn]] void EFIAPI RestoreJumpContext (JUMP_BUFFER *JumpBuffer, UINTN Value);

extern EFI_STATUS mEntryExitStatus;
extern JUMP_BUFFER mEntryJumpBuffer;

// The fixed tables, exposed so that tests can check their order.
extern const LIBRARY_CONSTRUCTOR gLibraryConstructors[];
extern const UINTN gLibraryConstructorCount;
extern const LIBRARY_CONSTRUCTOR gLibraryDestructors[];
extern const UINTN gLibraryDestructorCount;
