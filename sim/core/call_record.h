// What the call log holds and what a service passes to it: arguments, records, faults, and the
// frame of a call in progress. Apart from the log itself (call_log.h) so that the platform's service
// template, which every thunk instantiates, needs only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols.h"
#include "sim/core/call_outputs.h"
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

// A record's arguments. A record is made for every call, so the first few (all that most services
// take) are kept in the record itself, and only a longer list goes to the heap.
class CallArgs {
 public:
  CallArgs () = default;
  CallArgs (const CallArgs &other) { append (other); }
  CallArgs (CallArgs &&other) noexcept { take (other); }
  CallArgs &operator= (const CallArgs &other)
  {
    if (this != &other) {
      clear ();
      append (other);
    }
    return *this;
  }
  CallArgs &operator= (CallArgs &&other) noexcept
  {
    if (this != &other) {
      clear ();
      take (other);
    }
    return *this;
  }
  ~CallArgs () { clear (); }

  size_t size () const { return size_; }
  bool empty () const { return size_ == 0; }
  const CallArg *data () const { return heap_.empty () ? inlineArgs () : heap_.data (); }
  const CallArg *begin () const { return data (); }
  const CallArg *end () const { return data () + size_; }
  const CallArg &operator[] (size_t i) const { return data ()[i]; }
  const CallArg &front () const { return data ()[0]; }
  const CallArg &back () const { return data ()[size_ - 1]; }
  CallArg &emplace_back ()
  {
    if (heap_.empty () && size_ < kInline) {
      return *new (inlineArgs () + size_++) CallArg ();
    }
    return spill ();
  }
  // An argument as a service passed it (its name, if any, is the caller's to set).
  CallArg &emplace_back (const Arg &arg)
  {
    if (heap_.empty () && size_ < kInline) {
      return *new (inlineArgs () + size_++) CallArg{ arg.kind, arg.value, arg.guid != nullptr ? *arg.guid : EFI_GUID{}, {} };
    }
    CallArg &c = spill ();
    c.kind = arg.kind;
    c.value = arg.value;
    if (arg.guid != nullptr) {
      c.guid = *arg.guid;
    }
    return c;
  }
  void clear ()
  {
    if (heap_.empty ()) {
      for (size_t i = 0; i < size_; i++) {
        inlineArgs ()[i].~CallArg ();
      }
    } else {
      heap_.clear ();
    }
    size_ = 0;
  }

 private:
  static constexpr size_t kInline = 4;
  CallArg *inlineArgs () { return reinterpret_cast<CallArg *> (inline_); }
  const CallArg *inlineArgs () const { return reinterpret_cast<const CallArg *> (inline_); }
  CallArg &spill ();  // the next argument past kInline
  void append (const CallArgs &other);
  void take (CallArgs &other);

  alignas (CallArg) unsigned char inline_[kInline * sizeof (CallArg)];  // the first size_ constructed (none on the heap)
  std::vector<CallArg> heap_;                                           // all of them, past kInline
  size_t size_ = 0;
};

// How a service's result reads.
enum class ResultKind : uint8_t { Status,
                                  Boolean,
                                  Integer };

struct CallRecord {
  CallRecord () {}  // not zeroed first: the log makes one for every call
  uint64_t seq = 0;  // 1-based, over all calls of the platform
  Service service = Service::Note;
  std::string_view name;  // the registry's name ("gBS->LocateProtocol"); "#note" for notes
  CallArgs args;
  // What the call handed back that its caller acts on, read once the service returned, as values that
  // print as words "name=value" (call_outputs.h); none for a call the fault plan failed.
  CallOutputs outputs;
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
