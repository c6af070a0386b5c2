// sim::CallLog: the platform's call log. One record per service call (and notes between them), the
// fault plan that decides which calls fail, the actions scheduled after given calls, and the platform
// faults recorded on the way. Reached as platform.log (); platform.calls ().service () opens and closes the
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/call_record.h"

namespace sim {

class Platform;

class CallLog {
 public:
  explicit CallLog (Platform &platform) : platform_ (platform) {}  // faults take the platform's SMM phase
  CallLog (const CallLog &) = delete;
  CallLog &operator= (const CallLog &) = delete;

  // -- records --
  // The newest records (at least kDefaultLimit of them, or what setLimit asks), oldest first. Older
  // ones are dropped in chunks so that a long SMI storm runs in flat memory; countCalls and callCount
  // stay exact however many were dropped.
  const std::vector<CallRecord> &calls () const { return records_; }
  uint64_t dropped () const { return dropped_; }  // records made but no longer kept (clear () included)
  size_t limit () const { return limit_; }
  void setLimit (size_t records) { limit_ = records; }  // 0: keep every record
  static constexpr size_t kDefaultLimit = 16384;
  static constexpr size_t kGrowthStep = 512;   // records kept before the log makes room for all it may keep
  std::vector<const CallRecord *> callsOf (Service service) const;
  // By registered name; an unknown name throws std::invalid_argument (as for the fault plan below).
  std::vector<const CallRecord *> callsNamed (std::string_view name) const;
  std::vector<std::string> callNames () const;  // in order, notes excluded
  // The service whose call got sequence number seq and returns to returnAddress, if that call is in
  // the log (an engine asks which service its native call entered).
  std::optional<Service> serviceEnteredAt (uint64_t seq, uint64_t returnAddress) const;
  size_t countCalls (Service service) const;  // since the last clear (), exact
  size_t countCalls (std::string_view name) const;
  uint64_t callCount () const { return seq_; }  // every call of the platform
  void note (std::string text);                 // a "#note" line in the log (e.g. "boot", "SMI 0xC1")
  std::string text () const;                    // the records kept, one line each
  void clear ();                                // drops every record, keeps the numbering

  // -- the fault plan --
  // Fail the k-th call overall (1-based sequence number) / the n-th call of a service (1-based).
  // runBody: run the service and then replace its status (e.g. a warning from a working Register).
  // Each returns the rule's index; ruleHits tells how many calls it failed (a rule that never fired
  // usually names the wrong call). Names are those of the registry (services.h): an unknown one
  // throws std::invalid_argument.
  size_t failCall (uint64_t k, EFI_STATUS status, bool runBody = false);
  size_t failNth (Service service, uint64_t n, EFI_STATUS status, bool runBody = false);
  size_t failNth (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody = false);
  // Fail every call of the service from the n-th on.
  size_t failFrom (Service service, uint64_t n, EFI_STATUS status, bool runBody = false);
  size_t failFrom (std::string_view name, uint64_t n, EFI_STATUS status, bool runBody = false);
  uint64_t ruleHits (size_t rule) const { return rule < rules_.size () ? rules_[rule].hits : 0; }
  void clearFaultPlan () { rules_.clear (); }
  // Runs fn after the n-th call overall has completed (fn may install protocols, signal groups...).
  void afterCall (uint64_t n, std::function<void ()> fn);
  // Runs fn after the n-th call of the named service has completed.
  void afterNth (std::string_view name, uint64_t n, std::function<void ()> fn);

  // -- faults (misuse the platform saw) --
  const std::vector<Fault> &faults () const { return faults_; }
  std::vector<Fault> faultsOf (FaultKind kind) const;
  Fault &recordFault (FaultKind kind, std::string message);
  std::string faultText () const;

  // -- one call, for ServiceCalls::service () --
  // Opens the record of a call and matches it against the fault plan.
  CallFrame begin (Service service, uint64_t returnAddress);
  // Completes the record: typed arguments, result, outputs, whether the fault plan gave it.
  void end (const CallFrame &frame, std::initializer_list<Arg> args, uint64_t result, ResultKind kind, CallOutputs &&outputs);
  // The actions scheduled for this call, marked done (the caller runs them).
  std::vector<std::function<void ()>> takeDue (const CallFrame &frame, Service service);
  bool anyScheduled () const { return !scheduled_.empty (); }

 private:
  struct Rule {
    std::optional<Service> service;  // none: by overall sequence number
    uint64_t n;                      // k-th overall or n-th of the service
    bool from;                       // every call from n on
    EFI_STATUS status;
    bool runBody;
    uint64_t hits;  // calls it failed
  };
  struct Scheduled {
    std::optional<Service> service;
    uint64_t n;
    std::function<void ()> fn;
    bool done;
  };

  size_t addRule (std::optional<Service> service, uint64_t n, bool from, EFI_STATUS status, bool runBody);
  void schedule (std::optional<Service> service, uint64_t n, std::function<void ()> fn);
  CallRecord &append (Service service);  // a new record at the end, the oldest dropped past the limit

  Platform &platform_;
  uint64_t seq_ = 0;
  uint64_t dropped_ = 0;
  size_t limit_ = kDefaultLimit;
  std::vector<CallRecord> records_;
  std::vector<uint64_t> counted_ = std::vector<uint64_t> (allServices ().size () + 1);  // Note last
  std::vector<Rule> rules_;
  std::vector<Scheduled> scheduled_;
  std::vector<uint64_t> perService_ = std::vector<uint64_t> (allServices ().size ());
  std::vector<Fault> faults_;
};

}  // namespace sim
