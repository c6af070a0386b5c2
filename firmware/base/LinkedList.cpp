// Doubly linked list heads.
#include "base/BaseLib.h"
#include "diagnostics/Debug.h"

#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseLib/LinkedList"

LIST_ENTRY *EFIAPI
InitListHead (LIST_ENTRY *ListHead)
{
  ASSERT_TEXT (ListHead != nullptr, "ListHead != ((void *) 0)");
  if (ListHead == nullptr) {
    return ListHead;
  }
  // An empty list points at itself both ways.
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}
