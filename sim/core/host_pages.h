// The host's page, the unit mmap and mprotect work in, for the code that maps SMRAM, pools and images.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace sim {

inline uint64_t
hostPageSize ()
{
  return (uint64_t)sysconf (_SC_PAGESIZE);
}

inline uint64_t
roundUpToPages (uint64_t v)
{
  uint64_t page = hostPageSize ();
  return (v + page - 1) / page * page;
}

}  // namespace sim
