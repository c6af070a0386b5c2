// The service contract: one table of calls the driver makes, each with its arguments, the status it
// must get and what it must see afterwards (out-parameters, what a later call finds). The simulator,
// the fuzz environment and the q35 SMM core each model these services on their own; each runs this
// table through a small adapter of its own, so that a model answering differently is named by the case.
//
// Every case starts from the same world, which each adapter builds in its model: an SMM protocol of
// kPresentGuid installed (interface &gPresentInterface), two CPUs whose saved RAX and RBX hold
// kSavedRax[cpu] and kSavedRbx[cpu], and the variable DebugMessageConfig (kVariableSize bytes, the
// first 4, the others 0) behind both SmmVariable and gRT. The boot database holds kPresentGuid too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "Guids.h"
#include "Protocols.h"

namespace contract {

constexpr EFI_GUID kPresentGuid = { 0x6A1C8E02, 0x37D4, 0x4B8E, { 0x9A, 0x51, 0x0C, 0x7E, 0x22, 0xB4, 0x18, 0x6D } };
constexpr EFI_GUID kAbsentGuid = { 0x6A1C8E03, 0x37D4, 0x4B8E, { 0x9A, 0x51, 0x0C, 0x7E, 0x22, 0xB4, 0x18, 0x6D } };
constexpr EFI_GUID kNewGuid = { 0x6A1C8E04, 0x37D4, 0x4B8E, { 0x9A, 0x51, 0x0C, 0x7E, 0x22, 0xB4, 0x18, 0x6D } };
inline uint64_t gPresentInterface;
inline uint64_t gNewInterface;

constexpr uint64_t kCpus = 2;
constexpr uint64_t kSavedRax[kCpus] = { 0x1122334455667788ULL, 0x0123456789ABCDEFULL };
constexpr uint64_t kSavedRbx[kCpus] = { 0x00000000000000B2ULL, 0xFEDCBA98765432B2ULL };
constexpr UINTN kVariableSize = 74;
inline const CHAR16 *const kVariableName = u"DebugMessageConfig";
inline std::vector<uint8_t>
variableBytes ()
{
  std::vector<uint8_t> bytes (kVariableSize, 0);
  bytes[0] = 4;
  return bytes;
}

// What an out-parameter starts as, so that a service writing nothing is seen.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ULL;

// A register no model's save state holds (the I/O-instruction record).
constexpr uint32_t kUnreadableRegister = 512;

enum class Call { LocateProtocol,
                  AllocatePool,
                  FreePool,
                  InstallProtocol,
                  ReadSaveState,
                  GetVariable,
                  SwRegister,
                  RegisterNotify,
                  HandleProtocol,
                  InSmm,            // SmmBase2->InSmm, the protocol located through gBS
                  GetSmstLocation,  // SmmBase2->GetSmstLocation
                  CreateEventEx,    // gBS: a notify-signal event of the group `guid`
                  CloseEvent };     // gBS: the event of step `of`

enum class Effect {
  None,
  OutIs,         // the out-parameter holds `value`
  OutNull,       // the out-parameter was cleared
  OutSet,        // the out-parameter holds something else than null and the sentinel
  OutUntouched,  // the out-parameter still holds the sentinel
  SizeIs,        // GetVariable: *DataSize is `value`, the data buffer untouched
  Data,          // GetVariable: *DataSize is `value`, the variable's bytes in the buffer, its attributes out
  Notified,      // the notification function has run `value` times in the case so far
  OutIsSmst,     // the out-parameter is the model's SMM system table
  Assigned,      // SwRegister of (UINTN)-1: the context holds the value chosen, within the maximum, not `value`
};

// A call outside the service's contract, which the driver must never make: every model answers the
// status below and records a fault, so that a run making it fails; a strict model (the fuzz
// environment) stops it as a finding instead of answering it.
enum class Misuse {
  No,
  Reported,
};

struct Step {
  Call call;
  bool boot = false;               // through gBS and gRT (the boot database, the boot pool) instead of gSmst and SmmVariable
  const EFI_GUID *guid = nullptr;  // Locate, Install, RegisterNotify; GetVariable: the vendor (DebugMessageConfig's when null)
  uint64_t a = 0;                  // AllocatePool: size; FreePool: bytes past the buffer; ReadSaveState: width;
                                   // GetVariable: *DataSize; SwRegister: value (the value of step `of` when set)
  uint32_t reg = 0;                // ReadSaveState
  uint64_t cpu = 0;                // ReadSaveState
  bool nullOut = false;            // the out-parameter pointer is null (SwRegister, RegisterNotify: the function;
                                   // GetVariable: the attributes)
  int of = -1;                     // FreePool: the step whose buffer is freed; Install: the step whose handle is used;
                                   // RegisterNotify with a null function: the step whose registration is cancelled;
                                   // HandleProtocol: the step whose handle is asked (none: a pointer that is no handle)
  EFI_STATUS expect = EFI_SUCCESS;
  Effect effect = Effect::None;
  uint64_t value = 0;
  Misuse misuse = Misuse::No;
};

struct Case {
  const char *name;
  std::vector<Step> steps;
};
// gtest prints a failing case by its name, not its bytes.
inline void
PrintTo (const Case &c, std::ostream *os)
{
  *os << c.name;
}

// The services of one model, with the world above built in it.
class Model {
 public:
  virtual ~Model () = default;
  virtual EFI_SMM_SYSTEM_TABLE2 *smst () = 0;
  virtual EFI_SMM_CPU_PROTOCOL *smmCpu () = 0;
  virtual EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch () = 0;
  virtual EFI_GET_VARIABLE getVariable () = 0;  // SmmVariable->SmmGetVariable
  virtual EFI_BOOT_SERVICES *bootServices () = 0;
  virtual EFI_GET_VARIABLE runtimeGetVariable () = 0;  // gRT->GetVariable
  virtual unsigned faults () = 0;                      // faults the model recorded so far
  virtual bool stopsMisuse () const { return false; }  // a finding instead of an answer
};

inline EFI_STATUS EFIAPI
ContractSwHandler (EFI_HANDLE, const void *, void *, UINTN *)
{
  return EFI_SUCCESS;
}

inline void EFIAPI
ContractEventNotify (EFI_EVENT, void *)
{
}

// Runs of the notification function in the current case, for installs of kNewGuid as the case makes them.
inline unsigned gNotified;
inline EFI_STATUS EFIAPI
ContractNotify (const EFI_GUID *guid, void *interface, EFI_HANDLE handle)
{
  if (guid != nullptr && std::memcmp (guid, &kNewGuid, sizeof kNewGuid) == 0 && interface == &gNewInterface && handle != nullptr) {
    gNotified++;
  }
  return EFI_SUCCESS;
}

// clang-format off
inline const std::vector<Case> &
cases ()
{
  static const std::vector<Case> table = {
    { "LocateFound", { { .call = Call::LocateProtocol, .guid = &kPresentGuid, .effect = Effect::OutIs,
                         .value = (uint64_t)(uintptr_t)&gPresentInterface } } },
    { "LocateNotFoundClearsInterface", { { .call = Call::LocateProtocol, .guid = &kAbsentGuid, .expect = EFI_NOT_FOUND,
                                           .effect = Effect::OutNull } } },
    { "LocateNullInterfaceOut", { { .call = Call::LocateProtocol, .guid = &kPresentGuid, .nullOut = true,
                                    .expect = EFI_INVALID_PARAMETER, .misuse = Misuse::Reported } } },
    { "LocateNullGuid", { { .call = Call::LocateProtocol, .expect = EFI_INVALID_PARAMETER, .effect = Effect::OutUntouched,
                            .misuse = Misuse::Reported } } },

    { "AllocateThenFree", { { .call = Call::AllocatePool, .a = 64, .effect = Effect::OutSet },
                            { .call = Call::FreePool, .of = 0 } } },
    { "AllocateZeroBytes", { { .call = Call::AllocatePool, .a = 0, .effect = Effect::OutSet },
                             { .call = Call::FreePool, .of = 0 } } },
    { "AllocateTooLargeClearsBuffer", { { .call = Call::AllocatePool, .a = 1ULL << 41, .expect = EFI_OUT_OF_RESOURCES,
                                          .effect = Effect::OutNull } } },
    { "AllocateNullBufferOut", { { .call = Call::AllocatePool, .a = 16, .nullOut = true, .expect = EFI_INVALID_PARAMETER,
                                   .misuse = Misuse::Reported } } },
    { "FreeTwiceRefused", { { .call = Call::AllocatePool, .a = 32, .effect = Effect::OutSet },
                            { .call = Call::FreePool, .of = 0 },
                            { .call = Call::FreePool, .of = 0, .expect = EFI_INVALID_PARAMETER, .misuse = Misuse::Reported } } },
    { "FreeInsideBlockRefused", { { .call = Call::AllocatePool, .a = 64, .effect = Effect::OutSet },
                                  { .call = Call::FreePool, .a = 16, .of = 0, .expect = EFI_INVALID_PARAMETER,
                                    .misuse = Misuse::Reported },
                                  { .call = Call::FreePool, .of = 0 } } },

    { "InstallOnNewHandleThenLocate", { { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::OutSet },
                                        { .call = Call::LocateProtocol, .guid = &kNewGuid, .effect = Effect::OutIs,
                                          .value = (uint64_t)(uintptr_t)&gNewInterface } } },
    { "InstallTwiceOnOneHandleRefused", { { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::OutSet },
                                          { .call = Call::InstallProtocol, .guid = &kNewGuid, .of = 0,
                                            .expect = EFI_INVALID_PARAMETER } } },
    { "InstallNullHandlePointer", { { .call = Call::InstallProtocol, .guid = &kNewGuid, .nullOut = true,
                                      .expect = EFI_INVALID_PARAMETER, .misuse = Misuse::Reported },
                                    { .call = Call::LocateProtocol, .guid = &kNewGuid, .expect = EFI_NOT_FOUND,
                                      .effect = Effect::OutNull } } },

    { "ReadRaxWidth1", { { .call = Call::ReadSaveState, .a = 1, .reg = EFI_SMM_SAVE_STATE_REGISTER_RAX, .effect = Effect::OutIs,
                           .value = 0xA5A5A5A5A5A5A588ULL } } },
    { "ReadRaxWidth2", { { .call = Call::ReadSaveState, .a = 2, .reg = EFI_SMM_SAVE_STATE_REGISTER_RAX, .effect = Effect::OutIs,
                           .value = 0xA5A5A5A5A5A57788ULL } } },
    { "ReadRaxWidth4", { { .call = Call::ReadSaveState, .a = 4, .reg = EFI_SMM_SAVE_STATE_REGISTER_RAX, .effect = Effect::OutIs,
                           .value = 0xA5A5A5A555667788ULL } } },
    { "ReadRaxWidth8SecondCpu", { { .call = Call::ReadSaveState, .a = 8, .reg = EFI_SMM_SAVE_STATE_REGISTER_RAX, .cpu = 1,
                                    .effect = Effect::OutIs, .value = kSavedRax[1] } } },
    { "ReadRbxWidth4BothCpus", { { .call = Call::ReadSaveState, .a = 4, .reg = EFI_SMM_SAVE_STATE_REGISTER_RBX, .effect = Effect::OutIs,
                                   .value = 0xA5A5A5A5000000B2ULL },
                                 { .call = Call::ReadSaveState, .a = 4, .reg = EFI_SMM_SAVE_STATE_REGISTER_RBX, .cpu = 1,
                                   .effect = Effect::OutIs, .value = 0xA5A5A5A5765432B2ULL } } },
    { "ReadWidth3Refused", { { .call = Call::ReadSaveState, .a = 3, .reg = EFI_SMM_SAVE_STATE_REGISTER_RAX,
                               .expect = EFI_INVALID_PARAMETER, .effect = Effect::OutUntouched, .misuse = Misuse::Reported } } },
    { "ReadCpuPastNumberOfCpus", { { .call = Call::ReadSaveState, .a = 8, .reg = EFI_SMM_SAVE_STATE_REGISTER_RAX, .cpu = kCpus,
                                     .expect = EFI_INVALID_PARAMETER, .effect = Effect::OutUntouched, .misuse = Misuse::Reported } } },
    { "ReadUnreadableRegister", { { .call = Call::ReadSaveState, .a = 8, .reg = kUnreadableRegister, .expect = EFI_NOT_FOUND,
                                    .effect = Effect::OutUntouched } } },

    { "GetVariableNotFound", { { .call = Call::GetVariable, .guid = &kAbsentGuid, .a = 8, .expect = EFI_NOT_FOUND,
                                 .effect = Effect::SizeIs, .value = 8 } } },
    { "GetVariableNullAttributes", { { .call = Call::GetVariable, .a = kVariableSize, .nullOut = true, .effect = Effect::Data,
                                       .value = kVariableSize } } },
    { "GetVariableSizeQuery", { { .call = Call::GetVariable, .a = 0, .expect = EFI_BUFFER_TOO_SMALL, .effect = Effect::SizeIs,
                                  .value = kVariableSize } } },
    { "GetVariableOneByteShort", { { .call = Call::GetVariable, .a = kVariableSize - 1, .expect = EFI_BUFFER_TOO_SMALL,
                                     .effect = Effect::SizeIs, .value = kVariableSize } } },
    { "GetVariableExactSize", { { .call = Call::GetVariable, .a = kVariableSize, .effect = Effect::Data, .value = kVariableSize } } },
    { "GetVariableLargerBuffer", { { .call = Call::GetVariable, .a = kVariableSize + 10, .effect = Effect::Data,
                                     .value = kVariableSize } } },

    { "SwRegisterThenSameValueRefused", { { .call = Call::SwRegister, .a = 0x42, .effect = Effect::OutSet },
                                          { .call = Call::SwRegister, .a = 0x42, .expect = EFI_INVALID_PARAMETER,
                                            .effect = Effect::OutUntouched } } },
    // (UINTN)-1 asks the dispatcher for a free value, written back into the context.
    { "SwRegisterAnyValueGetsAFreeOne", { { .call = Call::SwRegister, .a = 0x42, .effect = Effect::OutSet },
                                          { .call = Call::SwRegister, .a = (UINTN)-1, .effect = Effect::Assigned, .value = 0x42 },
                                          { .call = Call::SwRegister, .of = 1, .expect = EFI_INVALID_PARAMETER,
                                            .effect = Effect::OutUntouched } } },
    { "SwRegisterHookValue", { { .call = Call::SwRegister, .a = 0xC1, .effect = Effect::OutSet } } },
    { "SwRegisterTwoValues", { { .call = Call::SwRegister, .a = 0x42, .effect = Effect::OutSet },
                               { .call = Call::SwRegister, .a = 0x43, .effect = Effect::OutSet } } },
    { "SwRegisterPastMaximum", { { .call = Call::SwRegister, .a = 0x100, .expect = EFI_INVALID_PARAMETER,
                                   .effect = Effect::OutUntouched } } },
    { "SwRegisterNullFunction", { { .call = Call::SwRegister, .a = 0x42, .nullOut = true, .expect = EFI_INVALID_PARAMETER,
                                    .effect = Effect::OutUntouched } } },

    { "HandleProtocolAfterInstall", { { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::OutSet },
                                      { .call = Call::HandleProtocol, .guid = &kNewGuid, .of = 0, .effect = Effect::OutIs,
                                        .value = (uint64_t)(uintptr_t)&gNewInterface } } },
    { "HandleProtocolOtherGuidUnsupported", { { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::OutSet },
                                              { .call = Call::HandleProtocol, .guid = &kAbsentGuid, .of = 0,
                                                .expect = EFI_UNSUPPORTED, .effect = Effect::OutNull } } },
    { "HandleProtocolNotAHandle", { { .call = Call::HandleProtocol, .guid = &kPresentGuid, .expect = EFI_INVALID_PARAMETER } } },

    { "BootLocateFound", { { .call = Call::LocateProtocol, .boot = true, .guid = &kPresentGuid, .effect = Effect::OutIs,
                             .value = (uint64_t)(uintptr_t)&gPresentInterface } } },
    { "BootLocateNotFoundClearsInterface", { { .call = Call::LocateProtocol, .boot = true, .guid = &kAbsentGuid,
                                               .expect = EFI_NOT_FOUND, .effect = Effect::OutNull } } },
    { "BootLocateNullInterfaceOut", { { .call = Call::LocateProtocol, .boot = true, .guid = &kPresentGuid, .nullOut = true,
                                        .expect = EFI_INVALID_PARAMETER, .misuse = Misuse::Reported } } },
    { "BootAllocateThenFree", { { .call = Call::AllocatePool, .boot = true, .a = 64, .effect = Effect::OutSet },
                                { .call = Call::FreePool, .boot = true, .of = 0 } } },
    { "BootFreeTwiceRefused", { { .call = Call::AllocatePool, .boot = true, .a = 32, .effect = Effect::OutSet },
                                { .call = Call::FreePool, .boot = true, .of = 0 },
                                { .call = Call::FreePool, .boot = true, .of = 0, .expect = EFI_INVALID_PARAMETER,
                                  .misuse = Misuse::Reported } } },
    { "BootInstallOnNewHandleThenLookups", { { .call = Call::InstallProtocol, .boot = true, .guid = &kNewGuid, .effect = Effect::OutSet },
                                             { .call = Call::LocateProtocol, .boot = true, .guid = &kNewGuid, .effect = Effect::OutIs,
                                               .value = (uint64_t)(uintptr_t)&gNewInterface },
                                             { .call = Call::HandleProtocol, .boot = true, .guid = &kNewGuid, .of = 0,
                                               .effect = Effect::OutIs, .value = (uint64_t)(uintptr_t)&gNewInterface },
                                             { .call = Call::LocateProtocol, .guid = &kNewGuid, .expect = EFI_NOT_FOUND,
                                               .effect = Effect::OutNull } } },
    { "BootHandleProtocolOtherGuidUnsupported", { { .call = Call::InstallProtocol, .boot = true, .guid = &kNewGuid, .effect = Effect::OutSet },
                                                  { .call = Call::HandleProtocol, .boot = true, .guid = &kAbsentGuid, .of = 0,
                                                    .expect = EFI_UNSUPPORTED, .effect = Effect::OutNull } } },
    { "RuntimeGetVariableSizeQuery", { { .call = Call::GetVariable, .boot = true, .a = 0, .expect = EFI_BUFFER_TOO_SMALL,
                                         .effect = Effect::SizeIs, .value = kVariableSize } } },
    { "RuntimeGetVariableNullAttributes", { { .call = Call::GetVariable, .boot = true, .a = kVariableSize, .nullOut = true,
                                              .effect = Effect::Data, .value = kVariableSize } } },

    { "InSmmAnswersTrue", { { .call = Call::InSmm, .effect = Effect::OutIs, .value = 0xA5A5A5A5A5A5A501ULL } } },
    { "InSmmNullOut", { { .call = Call::InSmm, .nullOut = true, .expect = EFI_INVALID_PARAMETER } } },
    { "GetSmstLocationIsTheSmst", { { .call = Call::GetSmstLocation, .effect = Effect::OutIsSmst } } },
    { "GetSmstLocationNullOut", { { .call = Call::GetSmstLocation, .nullOut = true, .expect = EFI_INVALID_PARAMETER } } },

    { "CreateEventExThenClose", { { .call = Call::CreateEventEx, .guid = &kNewGuid, .effect = Effect::OutSet },
                                  { .call = Call::CloseEvent, .of = 0 } } },
    { "CloseEventTwiceRefused", { { .call = Call::CreateEventEx, .guid = &kNewGuid, .effect = Effect::OutSet },
                                  { .call = Call::CloseEvent, .of = 0 },
                                  { .call = Call::CloseEvent, .of = 0, .expect = EFI_INVALID_PARAMETER, .misuse = Misuse::Reported } } },
    { "CreateEventExNullEventOut", { { .call = Call::CreateEventEx, .guid = &kNewGuid, .nullOut = true,
                                       .expect = EFI_INVALID_PARAMETER, .misuse = Misuse::Reported } } },

    { "NotifyRunsOnInstall", { { .call = Call::RegisterNotify, .guid = &kNewGuid, .effect = Effect::OutSet },
                               { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::Notified, .value = 1 } } },
    { "NotifyOtherGuidNotRun", { { .call = Call::RegisterNotify, .guid = &kAbsentGuid, .effect = Effect::OutSet },
                                 { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::Notified, .value = 0 } } },
    { "NotifyCancelledNotRun", { { .call = Call::RegisterNotify, .guid = &kNewGuid, .effect = Effect::OutSet },
                                 { .call = Call::RegisterNotify, .guid = &kNewGuid, .nullOut = true, .of = 0 },
                                 { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::Notified, .value = 0 } } },
    { "NotifyTwoRegistrationsBothRun", { { .call = Call::RegisterNotify, .guid = &kNewGuid, .effect = Effect::OutSet },
                                          { .call = Call::RegisterNotify, .guid = &kNewGuid, .effect = Effect::OutSet },
                                          { .call = Call::InstallProtocol, .guid = &kNewGuid, .effect = Effect::Notified, .value = 2 } } },
  };
  return table;
}
// clang-format on

// The cases that make none of the given calls, for a model that lacks those services.
inline std::vector<Case>
casesWithout (std::initializer_list<Call> lacking)
{
  std::vector<Case> out;
  for (const Case &c : cases ()) {
    bool uses = false;
    for (const Step &s : c.steps) {
      for (Call l : lacking) {
        uses = uses || s.call == l;
      }
    }
    if (!uses) {
      out.push_back (c);
    }
  }
  return out;
}

struct Outcome {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t out = kSentinel;  // the out-parameter's value (a pointer, a handle, the bytes read)
  UINTN size = 0;            // GetVariable's *DataSize; SwRegister: the context's value after the call
  UINT32 attributes = 0;
  std::vector<uint8_t> data;  // GetVariable's buffer
};

// Makes one step's call; `earlier` holds the outcomes of the steps before it.
inline Outcome
call (Model &model, const Step &s, const std::vector<Outcome> &earlier)
{
  Outcome o;
  void **out = s.nullOut ? nullptr : reinterpret_cast<void **> (&o.out);
  switch (s.call) {
    case Call::LocateProtocol:
      o.status = s.boot ? model.bootServices ()->LocateProtocol (s.guid, nullptr, out) : model.smst ()->SmmLocateProtocol (s.guid, nullptr, out);
      break;
    case Call::AllocatePool:
      o.status = s.boot ? model.bootServices ()->AllocatePool (EfiBootServicesData, s.a, out)
                        : model.smst ()->SmmAllocatePool (EfiRuntimeServicesData, s.a, out);
      break;
    case Call::FreePool: {
      void *buffer = reinterpret_cast<uint8_t *> (earlier.at (s.of).out) + s.a;
      o.status = s.boot ? model.bootServices ()->FreePool (buffer) : model.smst ()->SmmFreePool (buffer);
      break;
    }
    case Call::InstallProtocol: {
      o.out = s.of < 0 ? 0 : earlier.at (s.of).out;
      EFI_HANDLE *handle = s.nullOut ? nullptr : reinterpret_cast<EFI_HANDLE *> (&o.out);
      o.status = s.boot ? model.bootServices ()->InstallProtocolInterface (handle, s.guid, EFI_NATIVE_INTERFACE, &gNewInterface)
                        : model.smst ()->SmmInstallProtocolInterface (handle, s.guid, EFI_NATIVE_INTERFACE, &gNewInterface);
      break;
    }
    case Call::InSmm:
    case Call::GetSmstLocation: {
      void *found = nullptr;
      EXPECT_EQ (model.bootServices ()->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, &found), EFI_SUCCESS) << "SMM Base2";
      auto *base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *> (found);
      if (base2 == nullptr) {
        o.status = EFI_NOT_FOUND;
      } else if (s.call == Call::InSmm) {
        o.status = base2->InSmm (base2, s.nullOut ? nullptr : reinterpret_cast<BOOLEAN *> (&o.out));
      } else {
        o.status = base2->GetSmstLocation (base2, s.nullOut ? nullptr : reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 **> (&o.out));
      }
      break;
    }
    case Call::CreateEventEx:
      o.status = model.bootServices ()->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ContractEventNotify, nullptr, s.guid,
                                                       s.nullOut ? nullptr : reinterpret_cast<EFI_EVENT *> (&o.out));
      break;
    case Call::CloseEvent:
      o.status = model.bootServices ()->CloseEvent ((EFI_EVENT)earlier.at (s.of).out);
      break;
    case Call::HandleProtocol: {
      EFI_HANDLE handle = s.of < 0 ? (EFI_HANDLE)&gPresentInterface : (EFI_HANDLE)earlier.at (s.of).out;
      o.status = s.boot ? model.bootServices ()->HandleProtocol (handle, s.guid, out) : model.smst ()->SmmHandleProtocol (handle, s.guid, out);
      break;
    }
    case Call::ReadSaveState:
      o.status = model.smmCpu ()->ReadSaveState (model.smmCpu (), s.a, (EFI_SMM_SAVE_STATE_REGISTER)s.reg, s.cpu, &o.out);
      break;
    case Call::GetVariable: {
      o.size = s.a;
      o.attributes = 0xA5A5A5A5;
      o.data.assign (s.a, 0xA5);
      o.status = (s.boot ? model.runtimeGetVariable () : model.getVariable ()) (kVariableName, s.guid != nullptr ? s.guid : &gDebugMessageConfigGuid,
                                                                                s.nullOut ? nullptr : &o.attributes, &o.size, s.a ? o.data.data () : nullptr);
      break;
    }
    case Call::RegisterNotify:
      if (s.nullOut) {
        o.out = earlier.at (s.of).out;
        o.status = model.smst ()->SmmRegisterProtocolNotify (s.guid, nullptr, reinterpret_cast<void **> (&o.out));
      } else {
        o.status = model.smst ()->SmmRegisterProtocolNotify (s.guid, ContractNotify, reinterpret_cast<void **> (&o.out));
      }
      break;
    case Call::SwRegister: {
      EFI_SMM_SW_REGISTER_CONTEXT context{ s.of >= 0 ? earlier.at (s.of).size : s.a };
      o.status = model.swDispatch ()->Register (model.swDispatch (), s.nullOut ? nullptr : ContractSwHandler, &context,
                                                reinterpret_cast<EFI_HANDLE *> (&o.out));
      o.size = context.SwSmiInputValue;
      break;
    }
  }
  return o;
}

// Checks one step's outcome against the table (gtest failures name the step).
inline void
check (Model &model, const Step &s, const Outcome &o, size_t index)
{
  SCOPED_TRACE ("step " + std::to_string (index));
  EXPECT_EQ (o.status, s.expect) << "status";
  switch (s.effect) {
    case Effect::None:
      break;
    case Effect::OutIsSmst:
      EXPECT_EQ (o.out, (uint64_t)(uintptr_t)model.smst ()) << "the SMM system table";
      break;
    case Effect::Assigned:
      EXPECT_NE (o.out, kSentinel) << "no handle written";
      EXPECT_NE (o.size, (UINTN)-1) << "no value chosen";
      EXPECT_LE (o.size, model.swDispatch ()->MaximumSwiValue) << "value past the maximum";
      EXPECT_NE (o.size, s.value) << "a value another handler holds";
      break;
    case Effect::OutIs:
      EXPECT_EQ (o.out, s.value) << "out-parameter";
      break;
    case Effect::OutNull:
      EXPECT_EQ (o.out, 0u) << "out-parameter left set";
      break;
    case Effect::OutSet:
      EXPECT_NE (o.out, 0u) << "out-parameter null";
      EXPECT_NE (o.out, kSentinel) << "out-parameter not written";
      break;
    case Effect::OutUntouched:
      EXPECT_EQ (o.out, kSentinel) << "out-parameter written by a refused call";
      break;
    case Effect::SizeIs:
      EXPECT_EQ (o.size, s.value) << "*DataSize";
      EXPECT_EQ (o.data, std::vector<uint8_t> (o.data.size (), 0xA5)) << "data written by a refused read";
      break;
    case Effect::Notified:
      EXPECT_EQ (gNotified, s.value) << "notification runs";
      break;
    case Effect::Data: {
      EXPECT_EQ (o.size, s.value) << "*DataSize";
      std::vector<uint8_t> expected = variableBytes ();
      expected.resize (o.data.size (), 0xA5);
      EXPECT_EQ (o.data, expected) << "data";
      if (!s.nullOut) {
        EXPECT_EQ (o.attributes, 7u) << "attributes (non-volatile, boot and runtime access)";
      }
      break;
    }
  }
}

// Runs a case on a model: each step called and checked, the model's recorded faults counted. On a
// strict model the first step the driver must never make has to end in a finding.
inline void
run (Model &model, const Case &c)
{
  std::vector<Outcome> outcomes;
  gNotified = 0;
  for (size_t i = 0; i < c.steps.size (); i++) {
    const Step &s = c.steps[i];
    if (s.misuse != Misuse::No && model.stopsMisuse ()) {
      EXPECT_DEATH (call (model, s, outcomes), "FINDING: ") << "step " << i;
      return;
    }
    unsigned before = model.faults ();
    outcomes.push_back (call (model, s, outcomes));
    check (model, s, outcomes.back (), i);
    EXPECT_EQ (model.faults () - before, s.misuse == Misuse::Reported ? 1u : 0u) << "faults recorded by step " << i;
  }
}

}  // namespace contract
