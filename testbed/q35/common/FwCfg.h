// QEMU's fw_cfg through its I/O ports (0x510 selector, 0x511 data): what the machine is told on the
// command line (-fw_cfg name=opt/tarvelo/...), read by normal mode and by the SMM core alike.
#pragma once
#include "Base.h"

void FwCfgRead (UINT16 Key, void *Buffer, UINTN Size);
// The key and size of the file Name; FALSE when fw_cfg has no such file.
BOOLEAN FwCfgFindFile (const CHAR8 *Name, UINT16 *Key, UINT32 *Size);
// Reads up to Size bytes of the fw_cfg file Name (-fw_cfg name=...); returns its size, 0 when absent.
UINT32 FwCfgReadFile (const CHAR8 *Name, void *Buffer, UINT32 Size);
