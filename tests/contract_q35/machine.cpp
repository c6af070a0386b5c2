// The machine under the q35 SMM services, for running them on the host: the bottom floor
// (smm/Platform.h), the rendezvous' CPU list, the status code listener and the call log (whose
// debug port the host has not: its lines go nowhere; no fault plan). The pool's fixed SMRAM
// range is mapped at its own address, so that the services run unchanged.
#include "machine.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "smm/CallLog.h"
#include "smm/SmmCore.h"

UINT32 gPlatformFaults;
CHAR8 gFirstPlatformFault[96];
CHAR8 gVariant[Q35_VARIANT_SIZE];
UINTN gSmmCpuCount = 1;
BOOLEAN gSmmCpuPresent[Q35_MAX_CPUS];
UINT64 gHandlerCr3;
// The boot side's bounds, which the SMM core's link gives (none here: the host links it anywhere).
extern "C" UINT8 BootSideStart[1], BootSideEnd[1];
UINT8 BootSideStart[1], BootSideEnd[1];

namespace {
// The SMBASEs as TSEG lays them out: 1 KiB apart, each map at its SMBASE + FE00h, so that
// the maps share tiles with other CPUs' entries as they do on the machine.
uint8_t gSmbaseArea[Q35_SMBASE_SPAN];
}  // namespace

// Handlers run here unstepped: step counting exists on the machine only.
BOOLEAN gCountSteps;
void
StartStepCount ()
{
}
STEP_COUNT
StopStepCount ()
{
  return {};
}

void
PlatformFault (const CHAR8 *Format, ...)
{
  CHAR8 Text[sizeof (gFirstPlatformFault)];
  va_list Args;
  va_start (Args, Format);
  std::vsnprintf (Text, sizeof Text, Format, Args);
  va_end (Args);
  if (gPlatformFaults++ == 0) {
    std::memcpy (gFirstPlatformFault, Text, sizeof Text);
  }
}

BOOLEAN
IsVariant (const CHAR8 *Name)
{
  return std::strcmp (Name, gVariant) == 0;
}

UINT8 *
SaveStateOf (UINTN CpuIndex)
{
  return gSmbaseArea + CpuIndex * Q35_SMBASE_STRIDE;
}

EFI_STATUS
ListenStatusCode (EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID *, const EFI_STATUS_CODE_DATA *)
{
  return EFI_SUCCESS;
}

const CHAR8 *
ServiceName (format::Service Id)
{
  const format::ServiceContract *Row = format::serviceContract (Id);
  return Row != nullptr ? Row->Name : "#note";
}
CALL_LOG::CALL_LOG (format::Service Service, const void *, void **)
  : mService (ServiceName (Service)), mArgsExpected (0), mArgs (0), mLine{}, mLength (0), mReturnAddress (0), mInjected (FALSE), mOutputs (FALSE)
{
}
CALL_LOG &
CALL_LOG::Absent ()
{
  return *this;
}
CALL_LOG &
CALL_LOG::Guid (const EFI_GUID *)
{
  return *this;
}
CALL_LOG &
CALL_LOG::Value (UINT64)
{
  return *this;
}
CALL_LOG &
CALL_LOG::Name (const CHAR16 *)
{
  return *this;
}
CALL_LOG &
CALL_LOG::Input (const CHAR8 *, const void *, UINTN)
{
  return *this;
}
CALL_LOG &
CALL_LOG::Out (const CHAR8 *, UINT64, UINTN)
{
  return *this;
}
CALL_LOG &
CALL_LOG::OutDigest (const CHAR8 *, const void *, UINTN)
{
  return *this;
}
CALL_LOG &
CALL_LOG::OutBoolean (const CHAR8 *, BOOLEAN)
{
  return *this;
}
CALL_LOG &
CALL_LOG::OutRegisters (const EFI_IA32_REGISTER_SET *)
{
  return *this;
}
EFI_STATUS
CALL_LOG::End (EFI_STATUS Status)
{
  return Status;
}
BOOLEAN
CALL_LOG::EndBoolean (BOOLEAN Result)
{
  return Result;
}
// No fault plan on the host: every call runs its service.
BOOLEAN
CALL_LOG::Injected ()
{
  return FALSE;
}

namespace q35host {

bool
MapPools ()
{
  for (uint64_t base : { (uint64_t)Q35_SMM_POOL_BASE, (uint64_t)Q35_BS_POOL_BASE }) {
    uint64_t size = base == Q35_SMM_POOL_BASE ? Q35_SMM_POOL_SIZE : Q35_BS_POOL_SIZE;
    void *p = mmap ((void *)(uintptr_t)base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != (void *)(uintptr_t)base) {
      return false;
    }
  }
  return true;
}

void
SetSavedRegister (UINTN Cpu, UINT16 Offset, UINT64 Value)
{
  std::memcpy (SaveStateOf (Cpu) + Offset, &Value, sizeof Value);
}

}  // namespace q35host
