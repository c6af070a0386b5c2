// The kernel configuration: the leading bytes of Setup, with byte 111 derived on the way.
#include "config/KernelConfig.h"
#include "config/Variable.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "services/MemoryAllocation.h"

#define DEBUG_SOURCE_PATH "Library/DxeKernelConfigLib/DxeKernelConfigLib"

#define KERNEL_CONFIG_DERIVED_OFFSET  111
#define KERNEL_CONFIG_SELECTOR_OFFSET 121
#define KERNEL_CONFIG_SOURCE_OFFSET   70

static const CHAR16 mSetupVariableName[] = u"Setup";

EFI_STATUS EFIAPI
ReadKernelConfig (KERNEL_CONFIG_RECORD *KernelConfig)
{
  ASSERT_TEXT (KernelConfig != nullptr, "KernelConfig != ((void *) 0)");
  if (KernelConfig == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN DataSize = 0;
  void *Data = nullptr;
  EFI_STATUS Status = ReadVariable (mSetupVariableName, &gSetupVariableGuid, &DataSize, &Data);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A shorter Setup does not hold a whole record; copying 230 bytes would read past its buffer.
  if (DataSize < sizeof (KERNEL_CONFIG_RECORD)) {
    FreePoolBuffer (Data);
    return EFI_BAD_BUFFER_SIZE;
  }

  CopyMem (KernelConfig, Data, sizeof (KERNEL_CONFIG_RECORD));
  UINT8 *Bytes = KernelConfig->Bytes;
  Bytes[KERNEL_CONFIG_DERIVED_OFFSET] = Bytes[KERNEL_CONFIG_SELECTOR_OFFSET] == 1 ? Bytes[KERNEL_CONFIG_SOURCE_OFFSET] : (UINT8)1;

  FreePoolBuffer (Data);
  return EFI_SUCCESS;
}
