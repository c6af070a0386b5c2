// The debug message level: from the DebugMessageConfig and EFIDebug variables in SMM, else from a GUID HOB.
#include "diagnostics/DebugLevel.h"
#include "BuildSettings.h"
#include "Guids.h"
#include "Protocols.h"
#include "PiHob.h"
#include "base/BaseLib.h"
#include "services/HobLib.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

UINT32 mDebugLevel = PCD_DEFAULT_DEBUG_MESSAGE_LEVEL;
BOOLEAN mDebugLevelReady;
BOOLEAN mDebugLevelDetermining;

#define PRESET_LEVEL_COUNT 5U
#define SWITCH_COUNT       (DEBUG_MESSAGE_CONFIG_LAST_SWITCH - DEBUG_MESSAGE_CONFIG_FIRST_SWITCH + 1)

// The levels the configuration selects: the presets (byte 0), then the bit each switch byte
// (offsets 5 to 21) turns on. One table, so that what lies past the presets is a known switch bit.
static const UINT32 mConfigLevels[PRESET_LEVEL_COUNT + SWITCH_COUNT] = {
  PCD_DEFAULT_DEBUG_MESSAGE_LEVEL,
  0x00000040U,
  0x80000000U,
  0x00000002U,
  0xFFFFFFCFU,
  0x00000001U,
  0x00000002U,
  0x00000004U,
  0x00000008U,
  0x00000040U,
  0x00000080U,
  0x00000100U,
  0x00000400U,
  0x00001000U,
  0x00004000U,
  0x00010000U,
  0x00020000U,
  0x00080000U,
  0x00100000U,
  0x00200000U,
  0x00400000U,
  0x80000000U,
};

// Reads a variable through the SMM variable protocol, else through the runtime services. *Attempted
// tells whether any variable service was there; when not, the status is that of the failed lookup.
static EFI_STATUS
ReadLevelVariable (const CHAR16 *Name, const EFI_GUID *Guid, UINTN Size, void *Buffer, BOOLEAN *Attempted)
{
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_SMM_VARIABLE_PROTOCOL *SmmVariable = nullptr;
  if (gSmst != nullptr && gSmst->SmmLocateProtocol != nullptr) {
    Status = gSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, (void **)&SmmVariable);
  }
  Status = LookupStatus (Status, SmmVariable);
  UINTN DataSize = Size;
  if (!EFI_ERROR (Status) && SmmVariable->SmmGetVariable != nullptr) {
    *Attempted = TRUE;
    return SmmVariable->SmmGetVariable (Name, Guid, nullptr, &DataSize, Buffer);
  }
  if (gRT != nullptr && gRT->GetVariable != nullptr) {
    *Attempted = TRUE;
    return gRT->GetVariable (Name, Guid, nullptr, &DataSize, Buffer);
  }
  *Attempted = FALSE;
  // A lookup that answered without the error bit but gave no usable interface still found nothing.
  return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
}

UINT32 EFIAPI
ConvertDebugMessageConfig (const UINT8 *Config)
{
  if (Config[DEBUG_MESSAGE_CONFIG_SWITCH] == 0) {
    UINT8 Preset = Config[DEBUG_MESSAGE_CONFIG_PRESET];
    return Preset < PRESET_LEVEL_COUNT ? mConfigLevels[Preset] : 0;
  }
  UINT32 Level = 0;
  for (UINTN Index = DEBUG_MESSAGE_CONFIG_FIRST_SWITCH; Index <= DEBUG_MESSAGE_CONFIG_LAST_SWITCH; Index++) {
    if (Config[Index] != 0) {
      Level |= mConfigLevels[PRESET_LEVEL_COUNT + Index - DEBUG_MESSAGE_CONFIG_FIRST_SWITCH];
    }
  }
  return Level;
}

EFI_STATUS EFIAPI
ReadDebugMessageConfig (UINTN *DebugLevel)
{
  *DebugLevel = PCD_DEFAULT_DEBUG_MESSAGE_LEVEL;
  if (mDebugLevelReady || gSmst == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Bytes a shorter variable leaves unwritten read as zero.
  UINT8 Config[DEBUG_MESSAGE_CONFIG_SIZE];
  ZeroMem (Config, sizeof (Config));
  BOOLEAN Attempted;
  EFI_STATUS Status = ReadLevelVariable (u"DebugMessageConfig", &gDebugMessageConfigGuid, sizeof (Config), Config, &Attempted);
  if (!Attempted || EFI_ERROR (Status)) {
    return Status;
  }
  *DebugLevel = ConvertDebugMessageConfig (Config);
  return EFI_SUCCESS;
}

static void
DetermineFromHob ()
{
  const EFI_HOB_GUID_TYPE *Hob = (const EFI_HOB_GUID_TYPE *)FindFirstGuidHob (&gDebugMessageConfigGuid);
  if (Hob != nullptr && Hob->Header.HobLength == DEBUG_LEVEL_HOB_LENGTH) {
    UINT32 Level;
    CopyMem (&Level, Hob + 1, sizeof (Level));
    mDebugLevel = Level;
    mDebugLevelReady = TRUE;
  }
}

static void
DetermineFromVariables ()
{
  UINTN ConfigLevel;
  EFI_STATUS ConfigStatus = ReadDebugMessageConfig (&ConfigLevel);

  UINT64 EfiDebug = 0;
  BOOLEAN Attempted;
  EFI_STATUS Status = ReadLevelVariable (u"EFIDebug", &gEfiDebugVariableGuid, sizeof (EfiDebug), &EfiDebug, &Attempted);
  if (Attempted) {
    if (!EFI_ERROR (Status)) {
      mDebugLevel = (UINT32)((EfiDebug & EFI_DEBUG_VARIABLE_MASK) | ConfigLevel);
    } else {
      mDebugLevel = (UINT32)ConfigLevel;
    }
  }
  if (ConfigStatus == EFI_SUCCESS) {
    mDebugLevelReady = TRUE;
  }
}

UINT32 EFIAPI
GetDebugMessageLevel ()
{
  if (mDebugLevelReady) {
    return mDebugLevel;
  }
  // A failure inside the determination reports a message, whose level test would determine again.
  if (mDebugLevelDetermining) {
    return mDebugLevel;
  }
  mDebugLevelDetermining = TRUE;
  if (gSmst == nullptr) {
    DetermineFromHob ();
  } else {
    DetermineFromVariables ();
  }
  mDebugLevelDetermining = FALSE;
  return mDebugLevel;
}

EFI_STATUS EFIAPI
DebugLevelConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (!mDebugLevelReady) {
    mDebugLevel = PCD_DEFAULT_DEBUG_MESSAGE_LEVEL;
  }
  GetDebugMessageLevel ();
  return EFI_SUCCESS;
}
