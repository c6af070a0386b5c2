// Checkpoint list publication: every module of one environment shares one list head.
#include "services/CheckpointList.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "services/MemoryAllocation.h"
#include "services/ProtocolLookup.h"
#include "services/ServiceTables.h"

#define DEBUG_SOURCE_PATH "Library/DxeVantorCpLib/DxeVantorCpLib"

LIST_ENTRY *mCpList;

EFI_STATUS EFIAPI
PublishCheckpointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  const BOOLEAN InSmm = LocateSmmBase2AndAskInSmm (SmmBase2AnyNonError, &SmmBase2);

  // Each environment has its own protocol database; only the one the image runs in is searched.
  EFI_STATUS Status;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (InSmm) {
    Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
    Status = LookupStatus (Status, Smst);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Status = Smst->SmmLocateProtocol (&gCheckpointListGuid, nullptr, (void **)&mCpList);
  } else {
    Status = gBS->LocateProtocol (&gCheckpointListGuid, nullptr, (void **)&mCpList);
  }
  // A head found without an interface is no head: this module publishes one.
  Status = LookupStatus (Status, mCpList);
  if (!EFI_ERROR (Status)) {
    return Status;
  }

  mCpList = (LIST_ENTRY *)AllocatePoolBuffer (sizeof (LIST_ENTRY));
  ASSERT_TEXT (mCpList != nullptr, "mCpList != ((void *) 0)");
  if (mCpList == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitListHead (mCpList);

  EFI_HANDLE Handle = nullptr;
  if (Smst != nullptr) {
    return Smst->SmmInstallProtocolInterface (&Handle, &gCheckpointListGuid, EFI_NATIVE_INTERFACE, mCpList);
  }
  return gBS->InstallProtocolInterface (&Handle, &gCheckpointListGuid, EFI_NATIVE_INTERFACE, mCpList);
}
