// Configuration-table lookup and HOB list walks.
#include "services/HobLib.h"
#include "Guids.h"
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"
#include "services/ServiceTables.h"

// The configuration-table lookup is the general driver library's; its reports name that source.
#define DEBUG_SOURCE_PATH "MdePkg/Library/UefiLib/UefiLib"

EFI_STATUS EFIAPI
FindConfigurationTable (const EFI_GUID *TableGuid, void **Table)
{
  ASSERT_TEXT (TableGuid != nullptr, "TableGuid != ((void *) 0)");
  ASSERT_TEXT (Table != nullptr, "Table != ((void *) 0)");
  if (Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  // Without a bound system table there is nothing to search; a failing early constructor can ask.
  if (TableGuid == nullptr || gST == nullptr || gST->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

#undef DEBUG_SOURCE_PATH
#define DEBUG_SOURCE_PATH "MdePkg/Library/DxeHobLib/HobLib"

void *mHobList;

void *EFIAPI
LocateHobList ()
{
  if (mHobList != nullptr) {
    return mHobList;
  }
  EFI_STATUS Status = FindConfigurationTable (&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR (Status);
  ASSERT_TEXT (mHobList != nullptr, "mHobList != ((void *) 0)");
  return mHobList;
}

void *EFIAPI
FindNextHobOfType (UINT16 Type, const void *HobStart)
{
  ASSERT_TEXT (HobStart != nullptr, "HobStart != ((void *) 0)");
  const UINT8 *Hob = (const UINT8 *)HobStart;
  if (Hob == nullptr) {
    return nullptr;
  }
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    // A HOB shorter than its own header would stall the walk or step backwards, and one whose length
    // is not a multiple of 8 would put the next header off its alignment: either ends the list.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof (EFI_HOB_GENERIC_HEADER) ||
        (Header->HobLength & 7) != 0) {
      return nullptr;
    }
    if (Header->HobType == Type) {
      return (void *)Hob;
    }
    Hob += Header->HobLength;
  }
}

void *EFIAPI
FindNextGuidHob (const EFI_GUID *Guid, const void *HobStart)
{
  const UINT8 *Hob = (const UINT8 *)HobStart;
  for (;;) {
    Hob = (const UINT8 *)FindNextHobOfType (EFI_HOB_TYPE_GUID_EXTENSION, Hob);
    if (Hob == nullptr || Guid == nullptr) {
      return nullptr;
    }
    const EFI_HOB_GUID_TYPE *GuidHob = (const EFI_HOB_GUID_TYPE *)Hob;
    // A GUID HOB too short to hold its name has none to match.
    if (GuidHob->Header.HobLength >= sizeof (EFI_HOB_GUID_TYPE) && CompareGuid (&GuidHob->Name, Guid)) {
      return (void *)Hob;
    }
    Hob += GuidHob->Header.HobLength;
  }
}

void *EFIAPI
FindFirstGuidHob (const EFI_GUID *Guid)
{
  void *HobList = LocateHobList ();
  if (HobList == nullptr) {
    return nullptr;
  }
  return FindNextGuidHob (Guid, HobList);
}

EFI_STATUS EFIAPI
HobListConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  LocateHobList ();
  return EFI_SUCCESS;
}
