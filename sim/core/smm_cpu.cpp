// CPUs, their save states and software SMIs: EFI_SMM_CPU_PROTOCOL, EFI_SMM_SW_DISPATCH2_PROTOCOL and
// the dispatch of a raised SMI to the registered handlers.
#include <algorithm>
#include <cstring>

#include "sim/core/call_log.h"
#include "sim/core/call_outputs.h"
#include "sim/core/memory.h"
#include "sim/core/platform.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/protocols.h"
#include "sim/core/text.h"
#include "sim/core/guard.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"
#include "sim/core/call_record.h"

namespace sim {

namespace {

// Serves the CPU save-state and software-SMI protocols and plays the dispatcher when an SMI is
// raised. The protocol thunks get no object of ours, so they find the current Platform, hand their
// arguments to calls ().service and run the matching SmmCpus method as the body. Handlers kept by
// swRegister are looked up by value in raiseSoftwareSmi and called one after another under the
// guard. The CPU count lives in the SMM system table, apart from the list of save states, and the
// protocol reaches a save state only when its index is within both.
EFI_STATUS EFIAPI
SwDispatch2Register (const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *handle)
{
  // The arguments are gathered before swRegister checks for null, so a null context must not be
  // dereferenced here; it is passed on as ~0, the same number as a request for any free value.
  return Platform::current ().calls ().service (Service::SwDispatch2Register, { (const void *)fn, context != nullptr ? context->SwSmiInputValue : ~0ULL, (const void *)handle },
                                                [&] { return Platform::current ().smmCpus ().swRegister (fn, context, handle); });
}

EFI_STATUS EFIAPI
SwDispatch2UnRegister (const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE handle)
{
  return Platform::current ().calls ().service (Service::SwDispatch2UnRegister, { (const void *)handle }, [&] { return Platform::current ().smmCpus ().swUnregister (handle); });
}

EFI_STATUS EFIAPI
SmmCpuReadSaveState (const EFI_SMM_CPU_PROTOCOL *, UINTN width, EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu, void *buffer)
{
  return Platform::current ().calls ().service (
      Service::SmmCpuReadSaveState, { width, (unsigned)reg, cpu, (const void *)buffer },
      [&] { return Platform::current ().smmCpus ().readSaveState (width, reg, cpu, buffer); },
      // The value read, at the width asked; a failed read leaves the buffer as it was.
      [&] (EFI_STATUS status) -> CallOutputs {
        if (status != EFI_SUCCESS) {
          return {};
        }
        uint64_t value = 0;
        std::memcpy (&value, buffer, width);
        return CallOutputs (outputValue ("value", value, (int)(2 * width)));
      });
}

EFI_STATUS EFIAPI
SmmCpuWriteSaveState (const EFI_SMM_CPU_PROTOCOL *, UINTN width, EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu, const void *buffer)
{
  return Platform::current ().calls ().service (Service::SmmCpuWriteSaveState, { width, (unsigned)reg, cpu, buffer },
                                                [&] { return Platform::current ().smmCpus ().writeSaveState (width, reg, cpu, buffer); });
}

// The registers this platform's save states hold: segment registers, general registers, RIP, RFLAGS.
bool
saveStateRegisterServed (uint32_t reg)
{
  // The ranges rest on the enum's numbering, where R8 to RIP is one run that takes in RAX to RDI.
  // For a register outside them, such as CR3, both services answer EFI_NOT_FOUND.
  return (reg >= EFI_SMM_SAVE_STATE_REGISTER_ES && reg <= EFI_SMM_SAVE_STATE_REGISTER_GS) ||
         (reg >= EFI_SMM_SAVE_STATE_REGISTER_R8 && reg <= EFI_SMM_SAVE_STATE_REGISTER_RIP) ||
         reg == EFI_SMM_SAVE_STATE_REGISTER_RFLAGS;
}

bool
validWidth (UINTN width)
{
  return width == 1 || width == 2 || width == 4 || width == 8;
}

}  // namespace

// Why a save-state access is outside the protocol's contract (empty when it is within it): the same
// words on q35 (testbed/q35/smm/SmmProtocols.cpp).
std::string
SmmCpus::saveStateMisuse (const char *service, UINTN width, UINTN cpuIndex, const void *buffer) const
{
  const UINTN cpus = platform_.tables ().smst ()->NumberOfCpus;
  if (cpuIndex >= cpus) {
    return formatText ("%s of CPU %llu, past NumberOfCpus (%llu)", service, (unsigned long long)cpuIndex, (unsigned long long)cpus);
  }
  if (!validWidth (width)) {
    return formatText ("%s with width %llu (1, 2, 4 or 8)", service, (unsigned long long)width);
  }
  if (buffer == nullptr) {
    return formatText ("%s with a null buffer", service);
  }
  return "";
}

uint64_t
CpuSaveState::get (EFI_SMM_SAVE_STATE_REGISTER reg) const
{
  // A register that was not set reads as 0, and looking it up does not add it to the map.
  auto it = registers.find (reg);
  return it == registers.end () ? 0 : it->second;
}

CpuSaveState &
CpuSaveState::set (EFI_SMM_SAVE_STATE_REGISTER reg, uint64_t value)
{
  registers[reg] = value;
  return *this;
}

SmmCpus::SmmCpus (Platform &platform) : platform_ (platform), cpus_ (platform.options ().cpus), countFixed_ (platform.options ().numberOfCpus.has_value ())
{
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch2 = platform_.protocols ().swDispatch2 ();
  swDispatch2->Register = SwDispatch2Register;
  swDispatch2->UnRegister = SwDispatch2UnRegister;
  swDispatch2->MaximumSwiValue = 0xFF;
  EFI_SMM_CPU_PROTOCOL *smmCpu = platform_.protocols ().smmCpu ();
  smmCpu->ReadSaveState = SmmCpuReadSaveState;
  smmCpu->WriteSaveState = SmmCpuWriteSaveState;
}

uint64_t
SmmCpus::numberOfCpus () const
{
  return platform_.tables ().smst ()->NumberOfCpus;
}

// The reference points into cpus_, so a later call that grows the list can leave it dangling;
// fetch it again after asking for a higher index. With 2 CPUs and no fixed count, saveState (3)
// makes 4 entries and sets NumberOfCpus to 4.
CpuSaveState &
SmmCpus::saveState (uint64_t cpuIndex)
{
  if (cpuIndex >= cpus_.size ()) {
    cpus_.resize (cpuIndex + 1);
    if (!countFixed_) {
      platform_.tables ().smst ()->NumberOfCpus = cpus_.size ();
    }
  }
  return cpus_[cpuIndex];
}

void
SmmCpus::setNumberOfCpus (uint64_t count)
{
  // Only the count changes, not cpus_. A count above the list's size does not make the extra CPUs
  // readable, since readSaveState checks both limits.
  countFixed_ = true;
  platform_.tables ().smst ()->NumberOfCpus = count;
}

EFI_STATUS
SmmCpus::readSaveState (UINTN width, uint32_t reg, UINTN cpuIndex, void *buffer)
{
  // Tested before any text is made: the handler reads two save-state registers of every CPU on every SMI.
  if (cpuIndex >= platform_.tables ().smst ()->NumberOfCpus || !validWidth (width) || buffer == nullptr) {
    return platform_.calls ().outsideContract (saveStateMisuse ("SmmCpu->ReadSaveState", width, cpuIndex, buffer));
  }
  // A CPU the platform counts but this model holds no save state of.
  if (cpuIndex >= cpus_.size ()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!saveStateRegisterServed (reg)) {
    return EFI_NOT_FOUND;
  }
  const CpuSaveState &cpu = cpus_[cpuIndex];
  if (cpu.readStatus != EFI_SUCCESS) {
    return cpu.readStatus;
  }
  if (std::find (cpu.unreadable.begin (), cpu.unreadable.end (), reg) != cpu.unreadable.end ()) {
    return EFI_NOT_FOUND;
  }
  uint64_t value = cpu.get ((EFI_SMM_SAVE_STATE_REGISTER)reg);
  std::memcpy (buffer, &value, width);
  return EFI_SUCCESS;
}

EFI_STATUS
SmmCpus::writeSaveState (UINTN width, uint32_t reg, UINTN cpuIndex, const void *buffer)
{
  // Tested before any text is made: the handler reads two save-state registers of every CPU on every SMI.
  if (cpuIndex >= platform_.tables ().smst ()->NumberOfCpus || !validWidth (width) || buffer == nullptr) {
    return platform_.calls ().outsideContract (saveStateMisuse ("SmmCpu->WriteSaveState", width, cpuIndex, buffer));
  }
  if (cpuIndex >= cpus_.size ()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!saveStateRegisterServed (reg)) {
    return EFI_NOT_FOUND;
  }
  CpuSaveState &cpu = cpus_[cpuIndex];
  if (cpu.readStatus != EFI_SUCCESS) {
    return cpu.readStatus;
  }
  uint64_t value = cpu.get ((EFI_SMM_SAVE_STATE_REGISTER)reg);
  std::memcpy (&value, buffer, width);
  cpu.set ((EFI_SMM_SAVE_STATE_REGISTER)reg, value);
  return EFI_SUCCESS;
}

EFI_STATUS
SmmCpus::swRegister (EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *handle)
{
  if (fn == nullptr || context == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto used = [&] (uint64_t v) { return !activeSwHandlers (v).empty (); };
  uint64_t value = context->SwSmiInputValue;
  if (value == (UINTN)-1) {
    // The caller asks for any free value.
    value = 0;
    // The search starts at 1 because 0 stands for "none found" below. With 1 and 2 taken the
    // caller gets 3.
    for (uint64_t v = 1; v <= platform_.protocols ().swDispatch2 ()->MaximumSwiValue; v++) {
      if (!used (v)) {
        value = v;
        break;
      }
    }
    if (value == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Must come before *context is copied into swHandlers_, because activeSwHandlers matches on
    // the stored context; it also tells the caller which value was chosen.
    context->SwSmiInputValue = value;
  } else if (value > platform_.protocols ().swDispatch2 ()->MaximumSwiValue || used (value)) {
    return EFI_INVALID_PARAMETER;
  }
  // The handle is the address of a heap object of its own, so it stays valid when either vector
  // grows. These objects are kept after unregistering, so no later handler gets the same handle.
  swHandles_.push_back (std::make_unique<uint64_t> (value));
  EFI_HANDLE h = swHandles_.back ().get ();
  swHandlers_.push_back ({ fn, *context, h, true });
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS
SmmCpus::swUnregister (EFI_HANDLE handle)
{
  for (SwHandler &h : swHandlers_) {
    if (h.dispatchHandle == handle && h.active) {
      // The entry is only marked, not erased. Its value becomes free for swRegister, and a second
      // unregister of the same handle fails.
      h.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

std::vector<const SwHandler *>
SmmCpus::activeSwHandlers (uint64_t value) const
{
  // The pointers lead into swHandlers_ and do not survive a later registration.
  std::vector<const SwHandler *> out;
  for (const SwHandler &h : swHandlers_) {
    if (h.active && h.context.SwSmiInputValue == value) {
      out.push_back (&h);
    }
  }
  return out;
}

SmiResult
SmmCpus::raiseSoftwareSmi (uint64_t value, uint64_t cpuIndex, uint8_t dataPort)
{
  platform_.log ().note (formatText ("software SMI 0x%llX on CPU %llu", (unsigned long long)value, (unsigned long long)cpuIndex));
  SmiResult result;
  result.value = value;
  result.cpuIndex = cpuIndex;
  UINTN savedCpu = platform_.tables ().smst ()->CurrentlyExecutingCpu;
  platform_.tables ().smst ()->CurrentlyExecutingCpu = cpuIndex;
  std::vector<SwHandler> handlers;
  for (const SwHandler *h : activeSwHandlers (value)) {
    handlers.push_back (*h);
  }
  // The handler's context and communication buffer lie in SMRAM, among the SMM objects, as the SMM
  // core keeps them; a nested SMI gets them back as they were.
  struct SmiBuffers {
    EFI_SMM_SW_REGISTER_CONTEXT context;
    EFI_SMM_SW_CONTEXT swContext;
    UINTN size;
  };
  auto *buffers = reinterpret_cast<SmiBuffers *> (platform_.memory ().smmObjects ().data () + 0xC00);
  const SmiBuffers outer = *buffers;
  smiValues_.push_back (value);
  for (const SwHandler &h : handlers) {
    buffers->context = h.context;
    buffers->swContext = EFI_SMM_SW_CONTEXT{};
    buffers->swContext.SwSmiCpuIndex = cpuIndex;
    buffers->swContext.CommandPort = (uint8_t)value;
    buffers->swContext.DataPort = dataPort;
    buffers->size = sizeof buffers->swContext;
    SmiHandlerCall call;
    call.dispatchHandle = h.dispatchHandle;
    call.run = platform_.guard ().call ((const void *)h.function, h.dispatchHandle, &buffers->context, &buffers->swContext, &buffers->size);
    call.status = call.run.value;
    result.calls.push_back (std::move (call));
  }
  smiValues_.pop_back ();
  *buffers = outer;
  platform_.tables ().smst ()->CurrentlyExecutingCpu = savedCpu;
  platform_.log ().note (formatText ("software SMI 0x%llX answered", (unsigned long long)value));
  return result;
}

}  // namespace sim
