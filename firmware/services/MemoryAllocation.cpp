// Pool memory: buffers are always taken from the SMM pool and go back to the pool they lie in, which
// the SMRAM ranges read at start-up decide.
#include "services/MemoryAllocation.h"
#include "Guids.h"
#include "Protocols.h"
#include "diagnostics/Debug.h"
#include "services/ServiceTables.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/SmmMemoryAllocationLib/MemoryAllocationLib"

EFI_SMRAM_DESCRIPTOR *mSmramRanges;
UINTN mSmramRangeCount;

EFI_STATUS EFIAPI
LoadSmramRanges (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = nullptr;
  EFI_STATUS Status = EFI_NOT_READY;
  if (gBS != nullptr) {
    Status = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, nullptr, (void **)&SmmAccess);
  }
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || SmmAccess == nullptr) {
    return EFI_SUCCESS;
  }

  UINTN Size = 0;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
  ASSERT_TEXT (Status == EFI_BUFFER_TOO_SMALL, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
  // Only a size the protocol reported is worth allocating; any other error leaves it meaningless.
  if ((EFI_ERROR (Status) && Status != EFI_BUFFER_TOO_SMALL) || Size == 0) {
    return EFI_SUCCESS;
  }

  mSmramRanges = (EFI_SMRAM_DESCRIPTOR *)AllocatePoolBufferOfType (EfiRuntimeServicesData, Size);
  ASSERT_TEXT (mSmramRanges != nullptr, "mSmramRanges != ((void *) 0)");
  if (mSmramRanges == nullptr) {
    return EFI_SUCCESS;
  }

  const UINTN Capacity = Size;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmramRanges);
  ASSERT_EFI_ERROR (Status);
  // A failed fill leaves the table unread; a size beyond the buffer must never be counted.
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }
  if (Size > Capacity) {
    Size = Capacity;
  }
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FreeSmramRanges (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  if (mSmramRanges == nullptr) {
    return EFI_SUCCESS;
  }
  FreePoolBuffer (mSmramRanges);
  // Nothing may read the released table afterwards.
  mSmramRanges = nullptr;
  mSmramRangeCount = 0;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI
IsBufferInSmram (EFI_PHYSICAL_ADDRESS Buffer)
{
  for (UINTN Index = 0; Index < mSmramRangeCount; Index++) {
    // CpuStart <= Buffer < CpuStart + PhysicalSize, without the sum wrapping at the top of memory.
    if (Buffer >= mSmramRanges[Index].CpuStart && Buffer - mSmramRanges[Index].CpuStart < mSmramRanges[Index].PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

void *EFIAPI
AllocatePoolBufferOfType (EFI_MEMORY_TYPE PoolType, UINTN AllocationSize)
{
  if (gSmst == nullptr) {
    return nullptr;
  }
  void *Buffer = nullptr;
  EFI_STATUS Status = gSmst->SmmAllocatePool (PoolType, AllocationSize, &Buffer);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }
  return Buffer;
}

void *EFIAPI
AllocatePoolBuffer (UINTN AllocationSize)
{
  return AllocatePoolBufferOfType (EfiRuntimeServicesData, AllocationSize);
}

void EFIAPI
FreePoolBuffer (void *Buffer)
{
  // A pool whose table is not bound cannot take the buffer back: that free fails and is reported.
  EFI_STATUS Status = EFI_NOT_READY;
  if (IsBufferInSmram ((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer)) {
    if (gSmst != nullptr) {
      Status = gSmst->SmmFreePool (Buffer);
    }
  } else if (gBS != nullptr) {
    Status = gBS->FreePool (Buffer);
  }
  ASSERT_EFI_ERROR (Status);
}
