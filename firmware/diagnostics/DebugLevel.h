// The run-time debug message level: worked out once from the platform's settings, retried until it succeeds.
#pragma once
#include "Uefi.h"

#define DEBUG_MESSAGE_CONFIG_SIZE         74U
#define DEBUG_MESSAGE_CONFIG_PRESET       0U  // preset selector, used when the switch byte is 0
#define DEBUG_MESSAGE_CONFIG_SWITCH       4U  // non-zero: the level is built from the switches
#define DEBUG_MESSAGE_CONFIG_FIRST_SWITCH 5U
#define DEBUG_MESSAGE_CONFIG_LAST_SWITCH  21U
#define EFI_DEBUG_VARIABLE_SIZE           8U
#define EFI_DEBUG_VARIABLE_MASK           0x7F800000U  // the only bits the EFIDebug variable may add
#define DEBUG_LEVEL_HOB_LENGTH            32U          // GUID HOB header (24 bytes) and 8 data bytes

UINT32 EFIAPI GetDebugMessageLevel ();
EFI_STATUS EFIAPI DebugLevelConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ReadDebugMessageConfig (UINTN *DebugLevel);
UINT32 EFIAPI ConvertDebugMessageConfig (const UINT8 *Config);

extern UINT32 mDebugLevel;
extern BOOLEAN mDebugLevelReady;
// TRUE while a determination runs: a message raised inside it takes the current level.
extern BOOLEAN mDebugLevelDetermining;
