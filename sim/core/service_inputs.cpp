// Which arguments of which service are inputs (see service_inputs.h).
#include "sim/core/service_inputs.h"

#include <cstring>

#include "sim/core/memory.h"
#include "sim/core/platform.h"

namespace sim {

namespace {

// A UTF-16 name is read up to its terminator, at most this many characters.
constexpr size_t kNameLimit = 1024;
// A status code record: its header and extended data, as the header gives them (16-bit fields).
constexpr size_t kRecordLimit = sizeof (EFI_STATUS_CODE_DATA) + 0xFFFF + 0xFFFF;

struct Rule {
  Service service;
  size_t arg;  // the argument, as the thunk logs it
  const char *what;
  enum class Size { Fixed,
                    Record,
                    FromArg,
                    ByValue } size;
  size_t bytes = 0;    // Fixed
  size_t sizeArg = 0;  // FromArg: the argument holding the size
};

// Besides every GUID and every name argument of every service.
constexpr Rule kRules[] = {
  { Service::SmmStatusCodeReportStatusCode, 5, "record", Rule::Size::Record },
  { Service::StatusCodeReportStatusCode, 4, "record", Rule::Size::Record },
  { Service::LegacyBiosInt86, 2, "register set", Rule::Size::Fixed, sizeof (EFI_IA32_REGISTER_SET) },
  { Service::LegacyBiosFarCall86, 3, "register set", Rule::Size::Fixed, sizeof (EFI_IA32_REGISTER_SET) },
  { Service::LegacyBiosFarCall86, 4, "stack", Rule::Size::FromArg, 0, 5 },
  { Service::SwDispatch2Register, 1, "register context", Rule::Size::ByValue },  // logged as its value
  { Service::SmmCpuWriteSaveState, 3, "value", Rule::Size::FromArg, 0, 0 },
  { Service::SmmAccess2GetCapabilities, 1, "map size", Rule::Size::ByValue },  // logged as *MapSize
  { Service::SmmVariableSmmGetVariable, 3, "data size", Rule::Size::Fixed, sizeof (UINTN) },
  { Service::RtGetVariable, 3, "data size", Rule::Size::Fixed, sizeof (UINTN) },
  { Service::Fv2ReadFile, 2, "buffer pointer", Rule::Size::Fixed, sizeof (void *) },                  // null: allocate
  { Service::SmstSmmInstallProtocolInterface, 0, "handle", Rule::Size::Fixed, sizeof (EFI_HANDLE) },  // null: a new one
  { Service::BsInstallProtocolInterface, 0, "handle", Rule::Size::Fixed, sizeof (EFI_HANDLE) },
};

bool
readable (const void *p, size_t size)
{
  const Memory &memory = Platform::current ().memory ();
  return p != nullptr && (memory.inSmram (p, size) || memory.inBootPool (p, size));
}

void
addMemory (std::vector<ServiceInput> &out, const char *what, uint64_t pointer, size_t size)
{
  const auto *p = (const uint8_t *)(uintptr_t)pointer;
  if (size != 0 && readable (p, size)) {
    out.push_back ({ what, pointer, std::vector<uint8_t> (p, p + size) });
  }
}

}  // namespace

std::vector<ServiceInput>
serviceInputs (Service id, std::span<const Arg> args)
{
  std::vector<ServiceInput> out;
  for (const Arg &a : args) {
    if (a.kind == Arg::Kind::Guid) {
      addMemory (out, "GUID", a.value, sizeof (EFI_GUID));
    } else if (a.kind == Arg::Kind::Name && readable (a.name, sizeof (CHAR16))) {
      size_t length = 0;
      while (length < kNameLimit && readable (a.name + length, sizeof (CHAR16)) && a.name[length] != 0) {
        length++;
      }
      addMemory (out, "name", a.value, (length + 1) * sizeof (CHAR16));
    }
  }
  for (const Rule &r : kRules) {
    if (r.service != id || r.arg >= args.size ()) {
      continue;
    }
    const Arg &a = args[r.arg];
    switch (r.size) {
      case Rule::Size::Fixed: addMemory (out, r.what, a.value, r.bytes); break;
      case Rule::Size::FromArg:
        if (r.sizeArg < args.size () && args[r.sizeArg].kind == Arg::Kind::Integer) {
          addMemory (out, r.what, a.value, (size_t)args[r.sizeArg].value);
        }
        break;
      case Rule::Size::Record: {
        EFI_STATUS_CODE_DATA header;
        const auto *p = (const uint8_t *)(uintptr_t)a.value;
        if (!readable (p, sizeof header)) {
          break;
        }
        std::memcpy (&header, p, sizeof header);
        const size_t size = (size_t)header.HeaderSize + header.Size;
        addMemory (out, r.what, a.value, size < sizeof header ? sizeof header : size <= kRecordLimit ? size
                                                                                                     : sizeof header);
        break;
      }
      case Rule::Size::ByValue: {
        ServiceInput in{ r.what, 0, std::vector<uint8_t> (sizeof a.value) };
        std::memcpy (in.bytes.data (), &a.value, sizeof a.value);
        out.push_back (std::move (in));
        break;
      }
    }
  }
  return out;
}

}  // namespace sim
