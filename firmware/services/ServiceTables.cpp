// The global service table pointers and the three constructors that bind them.
#include "services/ServiceTables.h"
#include "Guids.h"
#include "Protocols.h"
#include "diagnostics/Debug.h"
#include "services/ProtocolLookup.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
EFI_SMM_SYSTEM_TABLE2 *gSmst;

#define DEBUG_SOURCE_PATH "MdePkg/Library/SmmServicesTableLib/SmmServicesTableLib"

EFI_STATUS EFIAPI
BindSmmServicesTable (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // gBS is bound only by the next constructor: reach the boot services through the argument.
  EFI_SMM_BASE2_PROTOCOL *InternalSmmBase2 = nullptr;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (SystemTable != nullptr && SystemTable->BootServices != nullptr) {
    Status = SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (void **)&InternalSmmBase2);
  }
  ASSERT_EFI_ERROR (Status);
  ASSERT_TEXT (InternalSmmBase2 != nullptr, "InternalSmmBase2 != ((void *) 0)");
  // The image runs in SMM, so InSmm is not asked. Without the protocol there is no table to bind, and
  // what a failed lookup or a failed GetSmstLocation left in its output is neither.
  if (!EFI_ERROR (LookupStatus (Status, InternalSmmBase2))) {
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    if (!EFI_ERROR (InternalSmmBase2->GetSmstLocation (InternalSmmBase2, &Smst))) {
      gSmst = Smst;
    }
  }
  ASSERT_TEXT (gSmst != nullptr, "gSmst != ((void *) 0)");
  return EFI_SUCCESS;
}

#undef DEBUG_SOURCE_PATH
#define DEBUG_SOURCE_PATH "MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib"

EFI_STATUS EFIAPI
BindBootServicesTables (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  gImageHandle = ImageHandle;
  ASSERT_TEXT (gImageHandle != nullptr, "gImageHandle != ((void *) 0)");
  gST = SystemTable;
  ASSERT_TEXT (gST != nullptr, "gST != ((void *) 0)");
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  ASSERT_TEXT (gBS != nullptr, "gBS != ((void *) 0)");
  return EFI_SUCCESS;
}

#undef DEBUG_SOURCE_PATH
#define DEBUG_SOURCE_PATH "MdePkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib"

EFI_STATUS EFIAPI
BindRuntimeServicesTable (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  ASSERT_TEXT (gRT != nullptr, "gRT != ((void *) 0)");
  return EFI_SUCCESS;
}
