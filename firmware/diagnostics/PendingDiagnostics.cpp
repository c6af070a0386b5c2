// TEMPORARY placeholders until the debug and status code libraries land; delete with them.
#include "diagnostics/Debug.h"
#include "Uefi.h"
BOOLEAN EFIAPI IsAssertEnabled () { return FALSE; }
BOOLEAN EFIAPI IsPrintEnabled () { return FALSE; }
BOOLEAN EFIAPI IsPrintLevelAllowed (UINTN) { return FALSE; }
void EFIAPI DebugPrint (UINTN, const CHAR8 *, ...) {}
void EFIAPI DebugAssert (const CHAR8 *, UINTN, const CHAR8 *) {}
EFI_STATUS EFIAPI DebugLevelConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
