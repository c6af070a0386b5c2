// The core of every service: the bounds of the guard, the SMM phase check, the fault plan and the call
// log around a service's body. Every core thunk and every component's protocol member runs through
// platform.calls ().service (...), so that it appears in the log and obeys the fault plan.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Protocols.h"
#include "sim/core/call_record.h"
#include "sim/core/services.h"

namespace sim {

class Platform;

class ServiceCalls {
 public:
  explicit ServiceCalls (Platform &platform) : platform_ (platform) {}
  ServiceCalls (const ServiceCalls &) = delete;
  ServiceCalls &operator= (const ServiceCalls &) = delete;

  // Told of every call as it begins, before its body: the service, its arguments as the thunk logs
  // them and where it returns to (the memory audit judges the inputs there, before a service that
  // writes back through an in-out argument changes them).
  using InputHook = std::function<void (Service id, std::span<const Arg> args, uint64_t returnAddress)>;
  void setInputHook (InputHook hook) { inputHook_ = std::move (hook); }

  // Checks the step bound and the fault plan, runs body (unless a fault is injected; callers set
  // out-parameters such as *Buffer to null before), logs name/args/status, then runs scheduled
  // actions. Thunks keep their own locals trivial: use the body for the work.
  // The record keeps the address the call returns to (the default argument is evaluated in the thunk
  // that calls service, so it is the thunk's return address into its caller).
  template <class F>
  EFI_STATUS service (Service id, std::initializer_list<Arg> args, F &&body, uint64_t returnAddress = (uint64_t)__builtin_return_address (0))
  {
    return service (id, args, std::forward<F> (body), noOutputs<EFI_STATUS>, returnAddress);
  }
  // The same for a service whose outputs the caller acts on: outputs (status) reads them once body
  // returned, as values for the record (call_outputs.h). Not for a call the fault plan failed.
  template <class F, class O>
  requires std::is_invocable_r_v<CallOutputs, O, EFI_STATUS>
      EFI_STATUS service (Service id, std::initializer_list<Arg> args, F &&body, O &&outputs,
                          uint64_t returnAddress = (uint64_t)__builtin_return_address (0))
  {
    const CallFrame frame = begin (id, args, returnAddress);
    EFI_STATUS status;
    if (frame.faulted && !frame.runBody) {
      status = frame.faultStatus;
    } else {
      status = body ();
      if (frame.faulted) {
        status = frame.faultStatus;
      }
    }
    // The outputs live until end () alone: after () may leave by a non-local jump.
    end (frame, args, status, ResultKind::Status, frame.faulted ? CallOutputs () : outputs (status));
    after (frame, id);
    return status;
  }

  // The same for members that return something other than an EFI_STATUS (BOOLEAN, UINT64...). An
  // injected fault returns faultResult without running body; the logged status is the result value.
  template <class R, class F>
  R serviceValue (Service id, std::initializer_list<Arg> args, R faultResult, F &&body, uint64_t returnAddress = (uint64_t)__builtin_return_address (0))
  {
    return serviceValue (id, args, faultResult, std::forward<F> (body), noOutputs<R>, returnAddress);
  }
  template <class R, class F, class O>
  requires std::is_invocable_r_v<CallOutputs, O, R>
      R serviceValue (Service id, std::initializer_list<Arg> args, R faultResult, F &&body, O &&outputs,
                      uint64_t returnAddress = (uint64_t)__builtin_return_address (0))
  {
    const CallFrame frame = begin (id, args, returnAddress);
    R result;
    if (frame.faulted && !frame.runBody) {
      result = faultResult;
    } else {
      result = body ();
      if (frame.faulted) {
        result = faultResult;
      }
    }
    end (frame, args, (uint64_t)result, std::is_same_v<R, BOOLEAN> ? ResultKind::Boolean : ResultKind::Integer,
         frame.faulted ? CallOutputs () : outputs (result));
    after (frame, id);
    return result;
  }

  // A call outside the service's contract (a null out-pointer, a CPU past NumberOfCpus...), which the
  // driver must never make: recorded as a Misuse fault, so that the run fails, and answered
  // EFI_INVALID_PARAMETER as the service answers it.
  EFI_STATUS outsideContract (std::string what);

 private:
  CallFrame begin (Service id, std::initializer_list<Arg> args, uint64_t returnAddress);  // may leave by a non-local jump (step bound)
  void end (const CallFrame &frame, std::initializer_list<Arg> args, uint64_t result, ResultKind kind, CallOutputs &&outputs);
  void after (const CallFrame &frame, Service id);  // may leave by a non-local jump (timeout)
  template <class R>
  static constexpr auto noOutputs = [] (R) { return CallOutputs (); };

  Platform &platform_;
  InputHook inputHook_;
};

}  // namespace sim
