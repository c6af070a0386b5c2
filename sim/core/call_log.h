// The call log: one record per service call (and notes between them), the fault plan that decides
// which calls fail, the actions scheduled after given calls, and the platform faults recorded on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols.h"

namespace sim {

// A logged argument. Trivially destructible on purpose: service() may leave a hung or runaway call
// by a non-local jump before any argument is formatted.
struct Arg {
  enum class Kind : uint8_t { Unsigned, Pointer, Guid, Text, Text16 } kind;
  uint64_t value = 0;
  const EFI_GUID *guid = nullptr;
  const char *text = nullptr;                  // static or longer-lived than the call
  const CHAR16 *text16 = nullptr;              // a UTF-16 name (logged as "L\"Setup\"")

  Arg (unsigned long long v) : kind (Kind::Unsigned), value (v) {}
  Arg (unsigned long v) : kind (Kind::Unsigned), value (v) {}
  Arg (unsigned v) : kind (Kind::Unsigned), value (v) {}
  Arg (int v) : kind (Kind::Unsigned), value ((uint64_t)(int64_t)v) {}
  Arg (long long v) : kind (Kind::Unsigned), value ((uint64_t)v) {}
  Arg (long v) : kind (Kind::Unsigned), value ((uint64_t)v) {}
  Arg (unsigned short v) : kind (Kind::Unsigned), value (v) {}
  Arg (unsigned char v) : kind (Kind::Unsigned), value (v) {}
  Arg (const EFI_GUID *g) : kind (Kind::Guid), guid (g) {}
  Arg (const void *p) : kind (Kind::Pointer), value ((uint64_t)(uintptr_t)p) {}
  Arg (const char *t) : kind (Kind::Text), text (t) {}
  Arg (const CHAR16 *t) : kind (Kind::Text16), text16 (t) {}
  Arg (std::nullptr_t) : kind (Kind::Pointer), value (0) {}
};

struct CallRecord {
  uint64_t seq = 0;                            // 1-based, over all calls of the platform
  std::string name;                            // "gBS->LocateProtocol", "SmmCpu->ReadSaveState"; "#note" for notes
  std::vector<std::string> args;               // GUIDs by name, pointers "0x..." or "NULL", numbers in hex
  EFI_STATUS status = 0;                       // result (for non-status members: the returned value)
  bool injected = false;                       // the status came from the fault plan
  bool completed = false;                      // false: the call never returned (crash or hang inside)
  std::string text () const;                   // "#12 gBS->LocateProtocol(gEfiSmmBase2ProtocolGuid, NULL, 0x...) = EFI_SUCCESS"
};

// Misuse recorded by the platform (tests assert on them; nothing crashes).
enum class FaultKind {
  FreeUnknownPointer,      // free of a pointer the pool never returned
  DoubleFree,
  WrongPool,               // SMRAM buffer to gBS->FreePool or boot buffer to SmmFreePool
  BufferOverrun,           // the guard bytes after an allocation were overwritten
  UnknownEvent,            // CloseEvent/SignalEvent of an unknown or closed event
  UnimplementedService,    // a table entry the simulator does not provide was called
  ImageCrash,              // a signal in guarded code
  StepBound,               // too many service calls in one guarded run
  Timeout,                 // CPU-time watchdog
  NotificationFailure,     // an image notify function crashed or hung
  Misuse,                  // other invalid use, described by the message
};
std::string_view faultKindName (FaultKind kind);

struct Fault {
  FaultKind kind;
  uint64_t seq;                                // call sequence number when recorded (0: outside calls)
  std::string message;
};

class CallLog {
 public:
  // What begin() decided for one call.
  struct Frame {
    uint64_t seq;               // overall sequence number
    uint64_t nth;               // how many calls of this name so far, this one included
    size_t index;               // of the record in records()
    bool faulted;
    bool runBody;
    EFI_STATUS faultStatus;
  };

  // Opens the record of a call and matches it against the fault plan.
  Frame begin (std::string_view name);
  // Completes the record: formatted arguments, result, whether the fault plan gave it.
  void end (const Frame &frame, std::initializer_list<Arg> args, uint64_t result);
  // The actions scheduled for this call, marked done (the caller runs them).
  std::vector<std::function<void ()>> takeDue (const Frame &frame, std::string_view name);

  const std::vector<CallRecord> &records () const { return records_; }
  uint64_t seq () const { return seq_; }
  void note (std::string text);
  void clear () { records_.clear (); }

  void addRule (std::string name, uint64_t n, bool from, EFI_STATUS status, bool runBody);
  void clearRules () { rules_.clear (); }
  void schedule (std::string name, uint64_t n, std::function<void ()> fn);

 private:
  struct Rule {
    std::string name;           // empty: by overall sequence number
    uint64_t n;                 // k-th overall or n-th of the name
    bool from;                  // every call from n on
    EFI_STATUS status;
    bool runBody;
  };
  struct Scheduled {
    std::string name;
    uint64_t n;
    std::function<void ()> fn;
    bool done;
  };

  uint64_t seq_ = 0;
  std::vector<CallRecord> records_;
  std::vector<Rule> rules_;
  std::vector<Scheduled> scheduled_;
  std::map<std::string, uint64_t, std::less<>> perName_;
};

}  // namespace sim
