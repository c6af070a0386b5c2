// The volume mutator's repair: whatever a mutation did to sizes and checksums, the repaired volume is
// refused by the walker for nothing the repair makes whole (it may still be refused for what it keeps
// as mutated: signatures, GUIDs, revision, states, attributes, names).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "format/volume.h"
#include "mutators.h"

namespace {

using format::VolumeFault;

const std::set<VolumeFault> kRepaired = {
  VolumeFault::ShortVolume,
  VolumeFault::Length,
  VolumeFault::HeaderLength,
  VolumeFault::HeaderChecksum,
  VolumeFault::ExtHeaderOutside,
  VolumeFault::ExtHeaderSize,
  VolumeFault::BlockMapUnterminated,
  VolumeFault::BlockMapHalfEmpty,
  VolumeFault::BlockMapCoverage,
  VolumeFault::FileSize,
  VolumeFault::FileHeaderChecksum,
  VolumeFault::FileDataChecksum,
  VolumeFault::SectionCutShort,
  VolumeFault::SectionSize,
  VolumeFault::FreeSpace,
};

// The volume seeds, less their repair byte.
std::vector<std::vector<uint8_t>>
seeds ()
{
  std::vector<std::vector<uint8_t>> out;
  for (const auto &e : std::filesystem::directory_iterator (TARVELO_FUZZ_CORPUS "/volume")) {
    std::ifstream in (e.path (), std::ios::binary);
    std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
    if (bytes.size () > format::kVolumeHeaderSize) {
      out.emplace_back (bytes.begin () + 1, bytes.end ());
    }
  }
  return out;
}

// Mutations of the kinds libFuzzer makes: bytes changed, inserted and erased, and a size field written.
void
mutate (std::vector<uint8_t> &v, std::mt19937 &random)
{
  auto at = [&] (size_t n) { return std::uniform_int_distribution<size_t> (0, n - 1) (random); };
  switch (at (4)) {
    case 0:
      for (size_t i = 0, n = 1 + at (4); i < n; i++) {
        v[at (v.size ())] = (uint8_t)random ();
      }
      break;
    case 1: v.insert (v.begin () + (long)at (v.size ()), 1 + at (16), (uint8_t)random ()); break;
    case 2: {
      size_t from = at (v.size ()), n = std::min<size_t> (1 + at (16), v.size () - from);
      v.erase (v.begin () + (long)from, v.begin () + (long)(from + n));
      break;
    }
    default: {
      size_t field = at (v.size () - 3);
      uint32_t value = (uint32_t)random () & 0xFFFFFF;
      v[field] = (uint8_t)value, v[field + 1] = (uint8_t)(value >> 8), v[field + 2] = (uint8_t)(value >> 16);
    }
  }
}

TEST (VolumeMutator, RepairLeavesNoSizeOrChecksumFault)
{
  std::vector<std::vector<uint8_t>> volumes = seeds ();
  ASSERT_FALSE (volumes.empty ());
  std::mt19937 random (1);
  std::set<VolumeFault> unrepairedFaults;
  for (const std::vector<uint8_t> &seed : volumes) {
    for (int round = 0; round < 2000; round++) {
      std::vector<uint8_t> v = seed;
      for (int i = 0, n = 1 + round % 3; i < n && v.size () > format::kVolumeHeaderSize; i++) {
        mutate (v, random);
      }
      format::VolumeRefusal refusal;
      if (!format::checkVolume ({ v.data (), v.size () }, format::kPlatformVolumes, &refusal)) {
        unrepairedFaults.insert (refusal.fault);
      }
      fuzz::repairVolume (v.data (), v.size ());
      if (!format::checkVolume ({ v.data (), v.size () }, format::kPlatformVolumes, &refusal) && v.size () >= format::kVolumeHeaderSize) {
        char text[200];
        format::describe (refusal, text, sizeof text);
        ASSERT_FALSE (kRepaired.count (refusal.fault)) << "after the repair: " << text << " (round " << round << ")";
      }
    }
  }
  // The mutations did break what the repair mends: without it the walker refused them for that.
  for (VolumeFault fault : { VolumeFault::Length, VolumeFault::HeaderChecksum, VolumeFault::FileHeaderChecksum, VolumeFault::FileSize }) {
    EXPECT_TRUE (unrepairedFaults.count (fault)) << "no mutation broke fault kind " << (int)fault;
  }
}

}  // namespace
