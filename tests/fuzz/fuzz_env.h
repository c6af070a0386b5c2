// A small firmware for the fuzz harnesses: service tables and protocols that the firmware library
// calls natively, with pools the sanitizers watch byte by byte. Every harness input starts from
// fuzz::reset(), which rebuilds the tables and puts every firmware global back to its load value.
//
// Any misuse the environment sees (a free of an unknown pointer, a call of a service no routine
// should reach, a leak at the end of an input) is a finding: it prints what happened and aborts,
// which libFuzzer and the replay runner report as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Protocols.h"
#include "format/bytes.h"

namespace fuzz {

[[noreturn]] void finding (const char *format, ...) __attribute__ ((format (printf, 1, 2)));
#define FUZZ_CHECK(cond, ...)        \
  do {                               \
    if (!(cond)) {                   \
      ::fuzz::finding (__VA_ARGS__); \
    }                                \
  } while (0)

// Reads a harness input from the front; once it runs dry every read gives zeros.
class Input {
 public:
  Input (const uint8_t *data, size_t size) : data_ (data), size_ (size) {}
  uint8_t u8 () { return size_ > pos_ ? data_[pos_++] : 0; }
  uint16_t u16 () { return (uint16_t)(u8 () | (u8 () << 8)); }
  uint32_t u32 () { return (uint32_t)u16 () | ((uint32_t)u16 () << 16); }
  uint64_t u64 () { return (uint64_t)u32 () | ((uint64_t)u32 () << 32); }
  bool flag () { return (u8 () & 1) != 0; }
  // Up to n bytes (fewer when the input ends).
  std::vector<uint8_t> bytes (size_t n);
  std::vector<uint8_t> rest () { return bytes (remaining ()); }
  size_t remaining () const { return size_ - pos_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A buffer of exactly the given bytes in its own heap block, so that a read one byte past it is caught.
class Exact {
 public:
  explicit Exact (const std::vector<uint8_t> &bytes);
  explicit Exact (size_t size, uint8_t fill = 0);
  ~Exact ();
  Exact (const Exact &) = delete;
  Exact &operator= (const Exact &) = delete;
  uint8_t *data () { return p_; }
  size_t size () const { return n_; }

 private:
  uint8_t *p_;
  size_t n_;
};

// One UEFI variable of the store behind the SMM variable protocol and the runtime GetVariable.
struct Variable {
  std::u16string name;
  EFI_GUID guid;
  std::vector<uint8_t> data;
  size_t growAfterQuery = 0;   // bytes added once a size query has been answered
  EFI_STATUS queryStatus = 0;  // not 0: the size query answers this instead
};

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  EFI_GUID callerId;
  uint16_t headerSize;
  uint16_t size;
  EFI_GUID dataType;
  std::vector<uint8_t> data;  // the Size bytes after the 20-byte header
};

struct Env {
  // Protocol databases: GUID -> interface (the first one found wins).
  std::vector<std::pair<EFI_GUID, void *>> smmProtocols;
  std::vector<std::pair<EFI_GUID, void *>> bootProtocols;
  std::map<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void *>>> handles;
  std::vector<Variable> variables;
  bool smmVariableInstalled = true;
  std::vector<StatusCodeReport> reports;

  // Pool failures: the n-th allocation (1-based, counted over both pools) fails; 0 never.
  uint64_t failAllocation = 0;
  uint64_t allocations = 0;

  // Live allocations: address -> size.
  std::map<uintptr_t, size_t> smmLive;
  std::map<uintptr_t, size_t> bootLive;
  std::vector<EFI_EVENT> liveEvents;

  // Hook points for harnesses.
  std::function<EFI_STATUS (uint64_t cpu, uint32_t reg, uint64_t width, void *buffer)> readSaveState;
  std::function<uint64_t (const EFI_GUID *guid, uint64_t token)> get64;
};

Env &env ();
// Fresh tables and protocols, every firmware global at its load value, pools empty.
void reset ();
// The end of an input: every buffer the firmware allocated must have been freed (except those the
// harness names), no event may be left open.
void checkClean (std::initializer_list<const void *> keep = {});

void addSmmProtocol (const EFI_GUID &guid, void *interface);
void addBootProtocol (const EFI_GUID &guid, void *interface);
void addHandleProtocol (EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
void setConfigurationTable (const EFI_GUID &guid, void *table);
void setNumberOfCpus (uint64_t count);

EFI_SYSTEM_TABLE *systemTable ();
EFI_SMM_SYSTEM_TABLE2 *smst ();
EFI_HANDLE imageHandle ();

// The status code protocol that records every report (installed by reset()).
EFI_SMM_STATUS_CODE_PROTOCOL *statusCodeProtocol ();

bool inSmmPool (const void *p, size_t size = 1);

// The legacy region E0000h-FFFFFh mapped at its physical address (mapped once per process).
uint8_t *legacyRegion ();
constexpr uint64_t kLegacyStart = 0xE0000;
constexpr uint64_t kLegacySize = 0x20000;

using format::sameGuid;

// The first n bytes of v (n at most v.size()), also for an empty v.
inline void
copyBytes (void *to, const std::vector<uint8_t> &v, size_t n)
{
  if (n != 0) {
    std::memcpy (to, v.data (), n);
  }
}

}  // namespace fuzz
