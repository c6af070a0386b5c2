/*
 * Copies a built list into platform memory and registers that copy, so the builder can change or
 * be destroyed afterwards without affecting the published list.
 */
#include "sim/diagnostics/hob_publish.h"

#include <cstring>

#include "Guids.h"
#include "sim/core/memory.h"
#include "sim/core/tables.h"

namespace sim {

void *
publishHobList (Platform &platform, const HobListBuilder &list)
{
  const std::vector<uint8_t> &bytes = list.bytes ();
  // An empty list still gets 8 bytes, so the request is not for zero.
  void *copy = platform.memory ().allocateBoot (bytes.empty () ? 8 : bytes.size (), EfiBootServicesData, "hob-list");
  std::memcpy (copy, bytes.data (), bytes.size ());
  platform.tables ().setConfigurationTable (gEfiHobListGuid, copy);
  return copy;
}

}  // namespace sim
