// TEMPORARY placeholder until the hook image installer lands; delete with it.
#include "hook/Int15Hook.h"
EFI_STATUS EFIAPI InstallInt15OpRom (EFI_HANDLE) { return EFI_UNSUPPORTED; }
