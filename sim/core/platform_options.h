// How a simulated platform is made: its CPUs and their save states, which core protocols exist, its
// SMRAM ranges and pools, the system table's revision, and the bounds of guarded execution.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Protocols.h"

namespace sim {

// One CPU's saved registers, indexed by EFI_SMM_SAVE_STATE_REGISTER. ReadSaveState serves the
// registers ES..GS, R8..RIP and RFLAGS; any width of 1, 2, 4 or 8 reads the low
// bytes of the stored 64-bit value.
struct CpuSaveState {
  std::map<uint32_t, uint64_t> registers;  // absent registers read as 0
  EFI_STATUS readStatus = EFI_SUCCESS;     // not success: ReadSaveState fails with it, buffer untouched
  std::vector<uint32_t> unreadable;        // registers whose reads fail with EFI_NOT_FOUND, buffer untouched

  uint64_t get (EFI_SMM_SAVE_STATE_REGISTER reg) const;
  CpuSaveState &set (EFI_SMM_SAVE_STATE_REGISTER reg, uint64_t value);
};

// One SMRAM range. CpuStart is the host address of the mapped range (the address the image uses);
// PhysicalStart = CpuStart + physicalOffset, so tests can make the two differ.
struct SmramRangeOptions {
  uint64_t size = 8u << 20;  // rounded up to whole pages
  int64_t physicalOffset = 0;
  uint64_t regionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
};

struct PlatformOptions {
  // CPUs. NumberOfCpus is cpus.size() unless overridden (an override larger than the list makes the
  // missing indexes fail ReadSaveState with EFI_INVALID_PARAMETER).
  std::vector<CpuSaveState> cpus = std::vector<CpuSaveState> (1);
  std::optional<uint64_t> numberOfCpus;

  // Which core protocols exist.
  bool smmBase2 = true;     // boot database
  BOOLEAN inSmm = TRUE;     // SmmBase2->InSmm answer; GetSmstLocation fails outside SMM
  bool smmAccess2 = true;   // boot database
  bool swDispatch2 = true;  // SMM database
  bool smmCpu = true;       // SMM database

  // SMRAM: range 0 holds the loaded image (first imageAreaSize bytes) and the start of the SMM pool;
  // the pool continues into the later ranges. Ranges are mapped apart, with unmapped gaps between.
  std::vector<SmramRangeOptions> smramRanges = std::vector<SmramRangeOptions> (1);
  uint64_t imageAreaSize = 1u << 20;
  uint64_t bootPoolSize = 8u << 20;

  uint32_t systemTableRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
  int64_t virtualAddressOffset = 0;  // gRT->ConvertPointer adds it

  // The loaded image protocol of a booted image. SMM drivers run from SMRAM as runtime code.
  EFI_MEMORY_TYPE imageCodeType = EfiRuntimeServicesCode;
  EFI_MEMORY_TYPE imageDataType = EfiRuntimeServicesData;

  // Guarded execution bounds (per outermost guarded run).
  uint64_t stepBound = 200000;     // service calls
  unsigned cpuTimeLimitMs = 5000;  // process CPU time (ITIMER_PROF)

  uint8_t poolFillByte = 0xAF;   // fresh allocations
  uint8_t freedFillByte = 0xDF;  // released allocations
};

}  // namespace sim
