// The shared checkpoint list head: found under its GUID, or published empty at start-up.
#pragma once
#include "Protocols.h"

EFI_STATUS EFIAPI PublishCheckpointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern LIST_ENTRY *mCpList;
