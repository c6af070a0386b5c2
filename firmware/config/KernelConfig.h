// The platform's kernel configuration: the leading 230 bytes of the Setup variable.
#pragma once
#include "Base.h"

#define KERNEL_CONFIG_RECORD_SIZE 230

struct KERNEL_CONFIG_RECORD {
  UINT8 Bytes[KERNEL_CONFIG_RECORD_SIZE];
};
static_assert (sizeof (KERNEL_CONFIG_RECORD) == 230, "kernel configuration record");

EFI_STATUS EFIAPI ReadKernelConfig (KERNEL_CONFIG_RECORD *KernelConfig);
