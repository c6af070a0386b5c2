// Pool memory: buffers are always taken from the SMM pool and go back to the pool they came from: the
// SMM pool for those handed out here, otherwise the pool the SMRAM ranges read at start-up say.
#include "services/MemoryAllocation.h"
#include "Guids.h"
#include "Protocols.h"
#include "diagnostics/Debug.h"
#include "services/ServiceTables.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/SmmMemoryAllocationLib/MemoryAllocationLib"

EFI_SMRAM_DESCRIPTOR *mSmramRanges;
UINTN mSmramRangeCount;

// The SMM-pool buffers handed out and not yet released, each with the SMM table whose pool gave it.
// Such a buffer goes back to that pool whatever the range table holds (without ranges, the table
// alone would send it to boot services); any other buffer goes where the ranges say. Should every
// slot be taken, a further buffer is left to the ranges.
#define SMM_POOL_BUFFER_SLOTS 32U

struct SMM_POOL_BUFFER {
  void *Buffer;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
};

static SMM_POOL_BUFFER mSmmPoolBuffers[SMM_POOL_BUFFER_SLOTS];

void EFIAPI
RememberSmmPoolBuffer (void *Buffer, EFI_SMM_SYSTEM_TABLE2 *Smst)
{
  if (Buffer == nullptr || Smst == nullptr) {
    return;
  }
  for (UINTN Index = 0; Index < SMM_POOL_BUFFER_SLOTS; Index++) {
    if (mSmmPoolBuffers[Index].Buffer == nullptr) {
      mSmmPoolBuffers[Index].Buffer = Buffer;
      mSmmPoolBuffers[Index].Smst = Smst;
      return;
    }
  }
}

// The table whose pool gave the buffer (null when none did); the buffer is forgotten.
static EFI_SMM_SYSTEM_TABLE2 *
ForgetSmmPoolBuffer (const void *Buffer)
{
  if (Buffer == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < SMM_POOL_BUFFER_SLOTS; Index++) {
    if (mSmmPoolBuffers[Index].Buffer == Buffer) {
      EFI_SMM_SYSTEM_TABLE2 *Smst = mSmmPoolBuffers[Index].Smst;
      mSmmPoolBuffers[Index].Buffer = nullptr;
      mSmmPoolBuffers[Index].Smst = nullptr;
      return Smst;
    }
  }
  return nullptr;
}

// Allocates the table for Size bytes and has the protocol fill it.
static void
LoadSmramRangeTable (EFI_SMM_ACCESS2_PROTOCOL *SmmAccess, UINTN Size)
{
  mSmramRanges = (EFI_SMRAM_DESCRIPTOR *)AllocatePoolBufferOfType (EfiRuntimeServicesData, Size);
  ASSERT_TEXT (mSmramRanges != nullptr, "mSmramRanges != ((void *) 0)");
  if (mSmramRanges == nullptr) {
    return;
  }

  const UINTN Capacity = Size;
  EFI_STATUS Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmramRanges);
  if (EFI_ERROR (Status)) {
    // An unfilled table is no table: back to the SMM pool it came from at once.
    ForgetSmmPoolBuffer (mSmramRanges);
    gSmst->SmmFreePool (mSmramRanges);
    mSmramRanges = nullptr;
    ASSERT_EFI_ERROR (Status);
    return;
  }
  // A size beyond the buffer must never be counted.
  if (Size > Capacity) {
    Size = Capacity;
  }
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
}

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

  // The size query answers buffer too small; whatever it answers, the size it gives is what the map
  // needs. An assertion report is itself a pool buffer, so a wrong answer is reported once the table
  // is there to send that buffer back to the pool it came from.
  UINTN Size = 0;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
  if (Size != 0) {
    LoadSmramRangeTable (SmmAccess, Size);
  }
  ASSERT_TEXT (Status == EFI_BUFFER_TOO_SMALL, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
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
  if (EFI_ERROR (Status) || Buffer == nullptr) {
    return nullptr;
  }
  RememberSmmPoolBuffer (Buffer, gSmst);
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
  if (EFI_SMM_SYSTEM_TABLE2 *Smst = ForgetSmmPoolBuffer (Buffer); Smst != nullptr) {
    Status = Smst->SmmFreePool (Buffer);
  } else if (IsBufferInSmram ((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer)) {
    if (gSmst != nullptr) {
      Status = gSmst->SmmFreePool (Buffer);
    }
  } else if (gBS != nullptr) {
    Status = gBS->FreePool (Buffer);
  }
  ASSERT_EFI_ERROR (Status);
}
