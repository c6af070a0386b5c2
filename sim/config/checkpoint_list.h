// A checkpoint list head published beforehand, as another module of the same environment would have.
#pragma once
#include "sim/core/platform.h"

namespace sim {

enum class Environment { Smm,
                         Boot };

// An empty list head (links to itself) in SMRAM (Smm) or boot-services memory (Boot), installed under the
// checkpoint list GUID in that environment's protocol database. Owner "sim"; lives with the platform.
LIST_ENTRY *prePublishCheckpointList (Platform &platform, Environment environment);
// The head installed under the checkpoint list GUID in that database, or null.
LIST_ENTRY *findCheckpointList (Platform &platform, Environment environment);

}  // namespace sim
