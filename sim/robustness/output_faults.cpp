/*
 * Plants faults on single calls, picked by their sequence number in the call log, and supplies
 * ways to damage what a call hands back. armOutputFault registers a replaced status, a rewrite to
 * run after the call, or both. The rewrites are closures that take an output's address from the
 * logged arguments and change the memory behind it directly, so that address must still be valid
 * when they run. junkOnError builds its rewrite from the table in outputsOf, which ties each
 * service to its output positions.
 */
#include "sim/robustness/output_faults.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/core/call_log.h"
#include "sim/core/memory.h"

namespace sim {

// An index past the end gives 0, the same as a null argument, and the rewrites take 0 to mean that
// there is nothing to change.
uint64_t
pointerArgument (const CallRecord &record, size_t index)
{
  // The caller names the argument it knows to be a pointer.
  return index < record.args.size () ? record.args[index].value : 0;
}

// Notes share the log with calls, so one that carries the wanted number is passed over. Null means
// no such call is logged.
const CallRecord *
callWithSequence (const Platform &platform, uint64_t seq)
{
  for (const CallRecord &r : platform.log ().calls ()) {
    if (r.seq == seq && !r.isNote ()) {
      return &r;
    }
  }
  return nullptr;
}

void
armOutputFault (Platform &platform, const OutputFault &fault)
{
  if (fault.replaceStatus) {
    platform.log ().failCall (fault.seq, fault.status, fault.runBody);
  }
  if (fault.rewrite) {
    // The hook runs after this function has returned, so it holds copies and a platform pointer
    // instead of a reference to `fault`. The platform must outlive it.
    Platform *p = &platform;
    uint64_t seq = fault.seq;
    auto rewrite = fault.rewrite;
    platform.log ().afterCall (seq, [p, seq, rewrite] {
      // The record is looked up when the hook runs, because at arming time the call may still lie
      // ahead.
      if (const CallRecord *r = callWithSequence (*p, seq)) {
        rewrite (*r);
      }
    });
  }
}

// Overwrites the caller's pointer without freeing what it pointed to.
std::function<void (const CallRecord &)>
storePointer (size_t argument, uint64_t value)
{
  return [argument, value] (const CallRecord &r) {
    if (uint64_t where = pointerArgument (r, argument)) {
      void *v = (void *)(uintptr_t)value;
      std::memcpy ((void *)(uintptr_t)where, &v, sizeof v);
    }
  };
}

// Frees the returned buffer to the pool it came from, told by whether it lies in SMRAM, and leaves
// the caller a null pointer. The status is not touched, so a successful call then seems to have
// returned no buffer.
std::function<void (const CallRecord &)>
dropBuffer (Platform &platform, size_t argument)
{
  Platform *p = &platform;
  return [p, argument] (const CallRecord &r) {
    if (uint64_t where = pointerArgument (r, argument)) {
      void *buffer = nullptr;
      std::memcpy (&buffer, (const void *)(uintptr_t)where, sizeof buffer);
      if (buffer != nullptr) {
        p->memory ().inSmram (buffer) ? p->memory ().smmFree (buffer) : p->memory ().bootFree (buffer);
      }
      buffer = nullptr;
      std::memcpy ((void *)(uintptr_t)where, &buffer, sizeof buffer);
    }
  };
}

std::function<void (const CallRecord &)>
resizeBuffer (Platform &platform, size_t bufferArgument, size_t sizeArgument, std::function<uint64_t (uint64_t)> fn, uint8_t fill)
{
  Platform *p = &platform;
  return [p, bufferArgument, sizeArgument, fn, fill] (const CallRecord &r) {
    uint64_t bufferAt = pointerArgument (r, bufferArgument), sizeAt = pointerArgument (r, sizeArgument);
    if (bufferAt == 0 || sizeAt == 0) {
      return;
    }
    void *old = nullptr;
    UINTN size = 0;
    std::memcpy (&old, (const void *)(uintptr_t)bufferAt, sizeof old);
    std::memcpy (&size, (const void *)(uintptr_t)sizeAt, sizeof size);
    if (old == nullptr) {
      return;
    }
    const bool smram = p->memory ().inSmram (old);
    Allocation was;
    // Used when no live allocation starts at this address. Otherwise the loop takes over the real
    // record, so the new buffer keeps the type and owner of the old one.
    was.type = smram ? EfiRuntimeServicesData : EfiBootServicesData;
    for (const Allocation &a : p->memory ().liveAllocations (smram ? PoolId::Smram : PoolId::Boot)) {
      if (a.address == (uint64_t)(uintptr_t)old) {
        was = a;
      }
    }
    const UINTN resized = (UINTN)fn (size);
    uint8_t *fresh = static_cast<uint8_t *> (smram ? p->memory ().allocateSmram (resized, was.type, was.owner) : p->memory ().allocateBoot (resized, was.type, was.owner));
    // Filled first, then overlaid with the old contents. Growing from 16 to 24 bytes leaves 8 fill
    // bytes at the end; shrinking to 8 copies just the first 8.
    std::memset (fresh, fill, resized);
    std::memcpy (fresh, old, std::min (size, resized));
    // The old buffer can go only after its bytes are copied. Both outputs are then updated, so
    // that pointer and size agree with each other.
    smram ? p->memory ().smmFree (old) : p->memory ().bootFree (old);
    std::memcpy ((void *)(uintptr_t)bufferAt, &fresh, sizeof fresh);
    std::memcpy ((void *)(uintptr_t)sizeAt, &resized, sizeof resized);
  };
}

std::function<void (const CallRecord &)>
storeSize (size_t argument, uint64_t value)
{
  return adjustWord (argument, sizeof (UINTN), [value] (uint64_t) { return value; });
}

// width may be at most 8, the size of the two locals. On little-endian x86 a 4-byte word reads
// into the low half of old with zeros above, and of fn's result only the low 4 bytes are stored.
std::function<void (const CallRecord &)>
adjustWord (size_t argument, size_t width, std::function<uint64_t (uint64_t)> fn)
{
  return [argument, width, fn] (const CallRecord &r) {
    if (uint64_t where = pointerArgument (r, argument)) {
      uint64_t old = 0;
      std::memcpy (&old, (const void *)(uintptr_t)where, width);
      uint64_t value = fn (old);
      std::memcpy ((void *)(uintptr_t)where, &value, width);
    }
  };
}

namespace {

// One output of a call: the logged argument that points at it and how many bytes it has. A width of
// 0 names a data buffer whose size is the UINTN the argument `sizeArgument` points at.
struct Output {
  size_t argument;
  size_t width;
  size_t sizeArgument = 0;
};

// The indexes count the arguments in the order the service logs them: for Fv2ReadFile, This is 0
// and Buffer is 2. A change to such a list has to be repeated here.
std::vector<Output>
outputsOf (Service service)
{
  constexpr size_t kPointer = sizeof (void *);
  switch (service) {
    case Service::BsLocateProtocol:
    case Service::BsHandleProtocol:
    case Service::SmstSmmLocateProtocol:
    case Service::SmstSmmHandleProtocol:
    case Service::BsAllocatePool:
    case Service::SmstSmmAllocatePool:
    case Service::SmstSmmRegisterProtocolNotify:
    case Service::SwDispatch2Register: return { { 2, kPointer } };
    case Service::BsInstallProtocolInterface:
    case Service::SmstSmmInstallProtocolInterface:
    case Service::SmmBase2GetSmstLocation: return { { 0, kPointer } };
    case Service::RtConvertPointer: return { { 1, kPointer } };
    case Service::SmmBase2InSmm: return { { 0, sizeof (BOOLEAN) } };
    // The data first: its size is the one the caller gave, before the size is junk too.
    case Service::RtGetVariable:
    case Service::SmmVariableSmmGetVariable: return { { 4, 0, 3 }, { 2, sizeof (UINT32) }, { 3, sizeof (UINTN) } };
    // The order matters here too: the length of the data at argument 2 is read through argument 0
    // before that word is overwritten.
    case Service::SmmAccess2GetCapabilities: return { { 2, 0, 0 }, { 0, sizeof (UINTN) } };
    case Service::Fv2ReadFile:
      return { { 2, kPointer }, { 3, sizeof (UINTN) }, { 4, sizeof (EFI_FV_FILETYPE) }, { 5, sizeof (EFI_FV_FILE_ATTRIBUTES) }, { 6, sizeof (UINT32) } };
    case Service::SmmCpuReadSaveState: return { { 3, sizeof (UINT32) } };
    case Service::LegacyBiosFarCall86: return { { 3, sizeof (EFI_IA32_REGISTER_SET) } };
    default: return {};
  }
}

}  // namespace

// Tells whether junkOnError would have anything to overwrite for this service.
bool
hasOutputs (Service service)
{
  return !outputsOf (service).empty ();
}

// The service's body is not to run, so the sizes found by the rewrite are those the caller passed
// in.
OutputFault
junkOnError (Service service, EFI_STATUS status)
{
  OutputFault f;
  f.runBody = false;
  f.status = status;
  std::vector<Output> outputs = outputsOf (service);
  f.rewrite = [outputs] (const CallRecord &r) {
    for (const Output &o : outputs) {
      uint64_t where = pointerArgument (r, o.argument);
      size_t width = o.width;
      if (width == 0) {
        uint64_t size = pointerArgument (r, o.sizeArgument);
        width = 0;
        // For GetVariable with a *DataSize of 16, 16 data bytes are filled, then the 4 attribute
        // bytes, then the size itself. With a null size pointer the width stays 0 and the data is
        // left alone.
        if (size != 0) {
          std::memcpy (&width, (const void *)(uintptr_t)size, sizeof (UINTN));
        }
      }
      // Never more than the caller's buffer: a size that is itself junk has no buffer behind it.
      if (where != 0 && width != 0 && width < (1u << 20)) {
        std::memset ((void *)(uintptr_t)where, kJunkByte, width);
      }
    }
  };
  return f;
}

}  // namespace sim
