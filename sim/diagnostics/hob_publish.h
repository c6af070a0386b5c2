// Publishes a built HOB list in the platform's configuration table under the HOB list GUID.
#pragma once
#include "sim/core/platform.h"
#include "sim/diagnostics/hob_list.h"

namespace sim {

// Copies the list into boot-services memory that lives as long as the platform and points the
// configuration table's HOB list entry at it. Returns the list's address.
void *publishHobList (Platform &platform, const HobListBuilder &list);

}  // namespace sim
