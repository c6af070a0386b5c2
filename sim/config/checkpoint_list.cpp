/*
 * Puts an empty list head into either the SMM or the boot protocol database and looks it up there
 * again. The environment picks both the memory and the database, so the two must stay matched.
 */
#include "sim/config/checkpoint_list.h"
#include "sim/core/memory.h"
#include "sim/core/protocols.h"

#include "Guids.h"

namespace sim {

LIST_ENTRY *
prePublishCheckpointList (Platform &platform, Environment environment)
{
  void *memory = environment == Environment::Smm ? platform.memory ().allocateSmram (sizeof (LIST_ENTRY), EfiRuntimeServicesData, "sim")
                                                 : platform.memory ().allocateBoot (sizeof (LIST_ENTRY), EfiBootServicesData, "sim");
  auto *head = static_cast<LIST_ENTRY *> (memory);
  // Both links point at the head itself before install makes it reachable.
  head->ForwardLink = head;
  head->BackLink = head;
  ProtocolDatabase &db = environment == Environment::Smm ? platform.protocols ().smm () : platform.protocols ().boot ();
  db.install (gCheckpointListGuid, head);
  return head;
}

LIST_ENTRY *
findCheckpointList (Platform &platform, Environment environment)
{
  ProtocolDatabase &db = environment == Environment::Smm ? platform.protocols ().smm () : platform.protocols ().boot ();
  // The cast relies on a LIST_ENTRY being installed under this GUID.
  return static_cast<LIST_ENTRY *> (db.find (gCheckpointListGuid));
}

}  // namespace sim
