// Poison: what SMRAM nobody has written yet holds on the platforms that look for it (the simulator's
// memory audit, the q35 machine): the SMM stack and fresh SMM pool blocks are filled with an 8-byte
// pattern laid by address, and bytes that still carry it when the driver hands them to a service or
// writes them outside SMRAM are uninitialised SMRAM leaving SMRAM.
//
// The pattern's bytes are all distinct and all 0x80 or above, so neither ASCII nor UTF-16 text can
// hold a run of them, and none is 0x00 or 0xFF, so no small integer, flag word or canonical pointer
// can either (every 8-byte rotation is a non-canonical address: a pointer read out of poison faults).
// None is a fill byte the simulator uses elsewhere (0xAF, 0xDF, 0xCD, 0xA5, 0xCC). A finding is a run
// of at least kPoisonRun bytes that continue the pattern from any of its 8 phases (a copy moves the
// bytes off their address's phase): for bytes that fall at random, 8 / 2^32 per position. Shorter
// holes (a 2-byte padding) are below the run and not seen.
// Header only, freestanding.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace format {

inline constexpr uint8_t kPoison[8] = { 0xD9, 0x8E, 0xC7, 0xB3, 0xF6, 0x91, 0xE5, 0x9C };
inline constexpr size_t kPoisonRun = 4;

constexpr uint8_t
poisonByte (uint64_t address)
{
  return kPoison[address % 8];
}

// Fills [p, p + size) with the pattern, each byte as its address asks.
inline void
fillPoison (uint8_t *p, size_t size)
{
  const uint64_t address = (uint64_t)(uintptr_t)p;
  for (size_t i = 0; i < size; i++) {
    p[i] = poisonByte (address + i);
  }
}

// The pattern's phase of a byte, or -1 for a byte not in it.
constexpr int
poisonPhase (uint8_t b)
{
  for (int i = 0; i < 8; i++) {
    if (kPoison[i] == b) {
      return i;
    }
  }
  return -1;
}

struct PoisonScan {
  size_t bytes = 0;  // in runs of kPoisonRun or more
  size_t runs = 0;
  size_t first = SIZE_MAX;  // offset of the first run
};

constexpr PoisonScan
scanPoison (const uint8_t *p, size_t size)
{
  PoisonScan scan;
  size_t i = 0;
  while (i < size) {
    const int phase = poisonPhase (p[i]);
    if (phase < 0) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < size && p[j] == kPoison[(phase + (j - i)) % 8]) {
      j++;
    }
    if (j - i >= kPoisonRun) {
      scan.bytes += j - i;
      scan.runs++;
      if (scan.first == SIZE_MAX) {
        scan.first = i;
      }
    }
    i = j;
  }
  return scan;
}

}  // namespace format
