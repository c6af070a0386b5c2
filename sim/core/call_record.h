// What the call log holds and what a service passes to it: arguments, records, faults, and the
// frame of a call in progress. Apart from the log itself (call_log.h) so that the platform's service
// template, which every thunk instantiates, needs only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols.h"
#include "sim/core/services.h"

namespace sim {

// An argument as a service passes it to the log. Trivially destructible on purpose: service() may
// leave a hung or runaway call by a non-local jump before the arguments are recorded.
struct Arg {
  enum class Kind : uint8_t { Integer,
                              Pointer,
                              Guid,
                              Name } kind;
  uint64_t value = 0;
  const EFI_GUID *guid = nullptr;
  const CHAR16 *name = nullptr;  // a UTF-16 variable name

  Arg (unsigned long long v) : kind (Kind::Integer), value (v) {}
  Arg (unsigned long v) : kind (Kind::Integer), value (v) {}
  Arg (unsigned v) : kind (Kind::Integer), value (v) {}
  Arg (int v) : kind (Kind::Integer), value ((uint64_t)(int64_t)v) {}
  Arg (long long v) : kind (Kind::Integer), value ((uint64_t)v) {}
  Arg (long v) : kind (Kind::Integer), value ((uint64_t)v) {}
  Arg (unsigned short v) : kind (Kind::Integer), value (v) {}
  Arg (unsigned char v) : kind (Kind::Integer), value (v) {}
  Arg (const EFI_GUID *g) : kind (Kind::Guid), value ((uint64_t)(uintptr_t)g), guid (g) {}
  Arg (const void *p) : kind (Kind::Pointer), value ((uint64_t)(uintptr_t)p) {}
  Arg (const CHAR16 *t) : kind (Kind::Name), value ((uint64_t)(uintptr_t)t), name (t) {}
  Arg (std::nullptr_t) : kind (Kind::Pointer), value (0) {}
};

// An argument as the log keeps it: typed, GUIDs and names by value (what they were at the call).
struct CallArg {
  Arg::Kind kind = Arg::Kind::Integer;
  uint64_t value = 0;  // the integer, or the pointer (also of a GUID or a name)
  EFI_GUID guid{};     // Guid, when the pointer was not null
  std::string name;    // Name, when the pointer was not null ("Setup")
  bool isNull () const { return kind != Arg::Kind::Integer && value == 0; }
  bool is (const EFI_GUID &g) const;  // a GUID argument with that value
  std::string text () const;          // as the log prints it: "0x20", "NULL", "gEfiSmmBase2ProtocolGuid", "L\"Setup\""
};

// How a service's result reads.
enum class ResultKind : uint8_t { Status,
                                  Boolean,
                                  Integer };

struct CallRecord {
  uint64_t seq = 0;  // 1-based, over all calls of the platform
  Service service = Service::Note;
  std::string_view name;  // the registry's name ("gBS->LocateProtocol"); "#note" for notes
  std::vector<CallArg> args;
  // What the call handed back that its caller acts on, written once the service returned, as words
  // "name=value" (call_outputs.h); none for a call the fault plan failed.
  std::vector<std::string> outputs;
  EFI_STATUS status = 0;  // the result (for members of another type: the returned value)
  ResultKind resultKind = ResultKind::Status;
  std::optional<EFI_STATUS> injected;  // the status the fault plan injected, if it did
  bool completed = false;              // false: the call never returned (crash or hang inside)
  uint64_t returnAddress = 0;          // where the call returns to in its caller (0: not known)
  std::string note;                    // the text of a note
  bool isNote () const { return service == Service::Note; }
  std::string resultText () const;  // "EFI_SUCCESS", "FALSE", "0x7"
  // "#12 gBS->LocateProtocol(gEfiSmmBase2ProtocolGuid, NULL, 0x...) = EFI_SUCCESS" (" [injected]" when it was)
  std::string text () const;
};

// Misuse recorded by the platform (tests assert on them; nothing crashes).
enum class FaultKind {
  FreeUnknownPointer,  // free of a pointer the pool never returned
  DoubleFree,
  WrongPool,             // SMRAM buffer to gBS->FreePool or boot buffer to SmmFreePool
  BufferOverrun,         // the guard bytes after an allocation were overwritten
  UnknownEvent,          // CloseEvent/SignalEvent of an unknown or closed event
  UnimplementedService,  // a table entry the simulator does not provide was called
  ImageCrash,            // a signal in guarded code
  StepBound,             // too many service calls in one guarded run
  Timeout,               // CPU-time watchdog
  NotificationFailure,   // an image notify function crashed or hung
  Misuse,                // other invalid use, described by the message
  SmmCallout,            // SMM code entered something outside the SMM environment (smm_phase.h)
};
std::string_view faultKindName (FaultKind kind);

struct Fault {
  FaultKind kind;
  uint64_t seq;  // call sequence number when recorded (0: outside calls)
  std::string message;
  std::string phase;          // the SMM phase it was recorded in ("SMI 0xC1", "after the SMM lock"), "" before
  uint64_t faultAddress = 0;  // an ImageCrash: the address the access faulted on
};

// What the log decided as a call began.
struct CallFrame {
  uint64_t seq;    // overall sequence number
  uint64_t nth;    // how many calls of this name so far, this one included
  uint64_t index;  // of the record among every record ever made (kept or dropped)
  bool faulted;
  bool runBody;
  EFI_STATUS faultStatus;
};

}  // namespace sim
