// The engine seam: every way the platform enters image code goes through the platform's engine, with
// the function's address and its arguments as 64-bit words.
#include <vector>

#include <gtest/gtest.h>

#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/core/protocols.h"
#include "sim/core/smm_cpu.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"
#include "sim/core/image_engine.h"

namespace {

// Checks that event notifications, protocol notifications, SMI handlers and the image entry point
// are entered through the engine set on the platform's guard. Each test installs an engine that
// notes the function address and argument words, then forwards to a native engine, so the target
// still runs and its status still comes back. The notes go to a vector owned by the test, in order
// of entry, and the checks index it by position.
struct Entered {
  uint64_t function;
  std::vector<uint64_t> args;
};

// Runs natively and remembers what it was asked to run.
class RecordingEngine : public sim::ImageEngine {
 public:
  // Keeps a reference, so the vector must outlive the engine; both tests declare it before the
  // platform, which is therefore destroyed first.
  explicit RecordingEngine (std::vector<Entered> &log) : log_ (log) {}
  uint64_t call (uint64_t function, std::span<const uint64_t> args) override
  {
    // The span is copied because the record is read after the call has returned. Recording before
    // the native call puts a nested entry after the one that caused it.
    log_.push_back ({ function, std::vector<uint64_t> (args.begin (), args.end ()) });
    return native_.call (function, args);
  }

 private:
  std::vector<Entered> &log_;
  sim::NativeEngine native_;
};

int gEventNotified = 0;
int gProtocolNotified = 0;

void EFIAPI
EventNotify (EFI_EVENT, void *)
{
  gEventNotified++;
}

EFI_STATUS EFIAPI
ProtocolNotify (const EFI_GUID *, void *, EFI_HANDLE)
{
  gProtocolNotified++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmiHandler (EFI_HANDLE, const void *, void *, UINTN *)
{
  return EFI_WARN_WRITE_FAILURE;  // distinct, so the test sees the engine's return value arrive
}

TEST (ImageEngine, NotifyFunctionsAndSmiHandlersAreEnteredThroughTheEngine)
{
  std::vector<Entered> entered;
  sim::Platform p;
  p.guard ().setEngine (std::make_unique<RecordingEngine> (entered));
  // The counters live as long as the process, so a repeated run must start them from zero.
  gEventNotified = gProtocolNotified = 0;

  EFI_EVENT event = nullptr;
  int context = 0;
  ASSERT_EQ (p.tables ().bootServices ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EventNotify, &context, &event), EFI_SUCCESS);
  ASSERT_EQ (p.tables ().bootServices ()->SignalEvent (event), EFI_SUCCESS);

  void *registration = nullptr;
  ASSERT_EQ (p.tables ().smst ()->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, ProtocolNotify, &registration), EFI_SUCCESS);
  int iface = 0;
  // The notification is registered by now, so this install itself runs ProtocolNotify and makes
  // the second record.
  p.protocols ().smm ().install (gEfiSmmVariableProtocolGuid, &iface);

  EFI_SMM_SW_REGISTER_CONTEXT reg{ 0x42 };
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ (p.protocols ().swDispatch2 ()->Register (p.protocols ().swDispatch2 (), (EFI_SMM_HANDLER_ENTRY_POINT2)SmiHandler, &reg, &dispatch), EFI_SUCCESS);
  sim::SmiResult smi = p.smmCpus ().raiseSoftwareSmi (0x42, 0);

  // One entry each for the event, the install and the SMI. The check is fatal because the indexing
  // below would otherwise read past the vector.
  ASSERT_EQ (entered.size (), 3u);
  EXPECT_EQ (entered[0].function, (uint64_t)(uintptr_t)EventNotify);
  EXPECT_EQ (entered[0].args, (std::vector<uint64_t>{ (uint64_t)(uintptr_t)event, (uint64_t)(uintptr_t)&context }));
  EXPECT_EQ (entered[1].function, (uint64_t)(uintptr_t)ProtocolNotify);
  ASSERT_EQ (entered[1].args.size (), 3u);
  EXPECT_EQ (entered[1].args[1], (uint64_t)(uintptr_t)&iface);
  EXPECT_EQ (entered[2].function, (uint64_t)(uintptr_t)SmiHandler);
  ASSERT_EQ (entered[2].args.size (), 4u);
  EXPECT_EQ (entered[2].args[0], (uint64_t)(uintptr_t)dispatch);
  EXPECT_EQ (gEventNotified, 1);
  EXPECT_EQ (gProtocolNotified, 1);
  ASSERT_EQ (smi.calls.size (), 1u);
  EXPECT_EQ (smi.calls[0].status, EFI_WARN_WRITE_FAILURE);
}

TEST (ImageEngine, TheImageEntryIsEnteredThroughTheEngine)
{
  std::vector<Entered> entered;
  sim::Platform p;
  p.guard ().setEngine (std::make_unique<RecordingEngine> (entered));
  sim::BootResult boot = p.image ().bootFile (sim::defaultImagePath ());
  ASSERT_TRUE (boot.loaded) << boot.loadError;
  ASSERT_FALSE (entered.empty ());
  // Only the first record is compared, so whatever else is entered during the boot does not matter
  // here.
  EXPECT_EQ (entered[0].function, boot.entryPoint);
  EXPECT_EQ (entered[0].args, (std::vector<uint64_t>{ (uint64_t)(uintptr_t)boot.imageHandle, (uint64_t)(uintptr_t)p.tables ().systemTable () }));
}

}  // namespace
