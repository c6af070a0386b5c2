// Mutators that keep the formats whole: after libFuzzer's own mutation, the sizes and checksums that
// the readers check first are made right again, so that the next mutations reach the code behind
// those checks. A harness's LLVMFuzzerCustomMutator calls mutate() with its repair.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// A firmware volume made whole after a mutation: its length and block map from its size, the
// extended header dropped when it lies outside, every file's size inside the volume and every
// section's inside its file, the free space erased, then the data, file header and volume header
// checksums. Everything else (signatures, GUIDs, types, states, attributes) stays as mutated.
void repairVolume (uint8_t *volume, size_t size);

// libFuzzer's mutation, then `repair` on 7 of 8 results (the rest keep the checks' own paths
// reachable). With TARVELO_FUZZ_PLAIN_MUTATOR set in the environment, libFuzzer's mutation alone:
// the same binary measured without the repair.
size_t mutate (uint8_t *data, size_t size, size_t maxSize, unsigned seed, void (*repair) (uint8_t *, size_t));

}  // namespace fuzz
