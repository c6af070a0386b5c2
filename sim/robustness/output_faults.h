// Faults in what a service answers, not only in its status. A real platform can answer success with a
// null interface, a warning, a size that lies or a buffer it never wrote. An output fault lets the
// service do its work (or not), then rewrites its answer through the pointers the caller passed and
// replaces its status. Faults are placed by the call's overall sequence number, which a recorded run
// of the same platform gives (boots are deterministic up to the first fault).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/platform.h"
#include "sim/core/call_record.h"

namespace sim {

// Pointer argument `index` of a logged call as an address (0 for NULL or a non-pointer argument).
uint64_t pointerArgument (const CallRecord &record, size_t index);

// The logged record of the call with this sequence number (null when there is none).
const CallRecord *callWithSequence (const Platform &platform, uint64_t seq);

struct OutputFault {
  uint64_t seq = 0;           // the call to answer (overall sequence number)
  bool runBody = true;        // the service does its work before the answer is rewritten
  bool replaceStatus = true;  // answer `status` instead of the service's own
  EFI_STATUS status = EFI_SUCCESS;
  // Rewrites the outputs after the call, through the pointers of its record (may be empty).
  std::function<void (const CallRecord &)> rewrite;
};

// Arms the fault on the platform (before the boot or the SMI that makes the call).
void armOutputFault (Platform &platform, const OutputFault &fault);

// The usual rewrites.
// *(void **)argument = value: an interface or buffer pointer that is null, or stale.
std::function<void (const CallRecord &)> storePointer (size_t argument, uint64_t value);
// A buffer the service allocated for its caller taken back and *(void **)argument = NULL: success
// with no buffer, and nothing allocated that the caller could leak.
std::function<void (const CallRecord &)> dropBuffer (Platform &platform, size_t argument);
// A buffer the service allocated for its caller handed over again at the size fn(answered size), in
// the same pool, with *(UINTN *)sizeArgument that size: its first bytes as the service wrote them,
// the rest `fill`. A size that lies in the contents, not in the bounds of the buffer.
std::function<void (const CallRecord &)> resizeBuffer (Platform &platform, size_t bufferArgument, size_t sizeArgument,
                                                       std::function<uint64_t (uint64_t)> fn, uint8_t fill = 0);
// *(UINTN *)argument = value: a size that lies.
std::function<void (const CallRecord &)> storeSize (size_t argument, uint64_t value);
// *(T *)argument adjusted by fn(old value).
std::function<void (const CallRecord &)> adjustWord (size_t argument, size_t width, std::function<uint64_t (uint64_t)> fn);

// The byte a failed service leaves in its outputs under junkOnError; a pointer of them is not canonical.
constexpr uint8_t kJunkByte = 0xA5;

// Whether junkOnError has outputs of the service to write (the pointer arguments it answers through).
bool hasOutputs (Service service);
// A failure that leaves junk behind: the service does none of its work, answers `status` (a BOOLEAN
// service TRUE), and every output the call has, as its log names them, is filled with kJunkByte:
// interface and buffer pointers, sizes, flags, the data buffers the caller gave, a register set.
OutputFault junkOnError (Service service, EFI_STATUS status);

}  // namespace sim
