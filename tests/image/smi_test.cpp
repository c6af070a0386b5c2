// The real image booted out of its firmware volume on a platform with a CSM: the module entry
// registers its software-SMI handler, and the handler finds the raising CPU by its saved AL and BX.
#include <algorithm>

#include "sim/core/call_log.h"
#include "sim/core/image.h"
#include "sim/core/memory.h"
#include "sim/core/smm_cpu.h"
#include "sim/diagnostics/status_code.h"
#include "sim/legacy/legacy_bios.h"
#include "sim/legacy/legacy_volume.h"
#include "sim/core/text.h"
#include "sim/core/events.h"
#include "sim/core/names.h"
#include "support/platform_fixture.h"

namespace {

using ImageTest = simtest::PlatformFixture;

class BootSmiTest : public ImageTest {
 protected:
  sim::BootResult bootWithCsm ()
  {
    sim::installStatusCodeListener (platform ());
    sim::installLegacyWorld (platform ());
    std::vector<uint8_t> hook = sim::readFile (sim::defaultHookImagePath ());
    EXPECT_FALSE (hook.empty ()) << sim::defaultHookImagePath ();
    volume = &sim::installFirmwareVolume (platform (), sim::buildTarveloVolume (simtest::imageBytes (), hook));
    sim::BootResult result = sim::bootFromVolume (platform (), *volume);
    EXPECT_TRUE (result.ok ()) << result.loadError << result.run.message;
    return result;
  }

  // The CPU indexes the handler read, in order, with the register numbers.
  std::vector<std::string> readsAfter (uint64_t seq) const
  {
    std::vector<std::string> out;
    for (const sim::CallRecord *r : platform_ ()->log ().callsNamed ("SmmCpu->ReadSaveState")) {
      if (r->seq > seq) {
        out.push_back (sim::formatText ("0x%llx:0x%llx/0x%llx", (unsigned long long)r->args[2].value, (unsigned long long)r->args[1].value,
                                        (unsigned long long)r->args[0].value));
      }
    }
    return out;
  }
  const sim::Platform *platform_ () const { return sim::Platform::currentOrNull (); }

  const sim::FirmwareVolume *volume = nullptr;
};

TEST_F (BootSmiTest, EntryRegistersTheHandlerForC1)
{
  options.cpus.resize (2);
  sim::BootResult result = bootWithCsm ();
  ASSERT_TRUE (result.ok ());
  ASSERT_EQ (result.status, EFI_SUCCESS) << platform ().log ().text ();
  EXPECT_EQ (platform ().image ().loadedImage ()->DeviceHandle, volume->handle);
  std::vector<const sim::SwHandler *> handlers = platform ().smmCpus ().activeSwHandlers (0xC1);
  ASSERT_EQ (handlers.size (), 1u);
  EXPECT_TRUE (platform ().image ().contains ((uint64_t)(uintptr_t)handlers[0]->function)) << "the handler is image code";
  // Nothing of the start-up is left to release but what stays for the image's life.
  EXPECT_TRUE (platform ().events ().live ().empty ());
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

struct EntryCase {
  const char *name;
  void (*configure) (sim::PlatformOptions &options);  // before the platform exists
  void (*plan) (sim::Platform &platform);             // fault plan, once it exists
  EFI_STATUS status;                                  // what the firmware gets back from the entry
  bool destructors;                                   // the library destructors ran
  bool handler;                                       // a handler for 0xC1 is registered afterwards
};

const EntryCase kEntryCases[] = {
  { "Success", nullptr, nullptr, EFI_SUCCESS, false, true },
  { "NoDispatchProtocol", [] (sim::PlatformOptions &o) { o.swDispatch2 = false; }, nullptr, EFI_NOT_FOUND, true, false },
  { "NoCpuProtocol", [] (sim::PlatformOptions &o) { o.smmCpu = false; }, nullptr, EFI_NOT_FOUND, true, false },
  { "RegisterFails", nullptr, [] (sim::Platform &p) { p.log ().failNth ("SwDispatch2->Register", 1, EFI_OUT_OF_RESOURCES); },
    EFI_OUT_OF_RESOURCES, true, false },
  // A warning from Register: the handler is in place and the entry reports plain success.
  { "RegisterWarns", nullptr, [] (sim::Platform &p) { p.log ().failNth ("SwDispatch2->Register", 1, EFI_WARN_WRITE_FAILURE, true); },
    EFI_SUCCESS, false, true },
};

class EntryOutcomeTest : public BootSmiTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P (EntryOutcomeTest, StatusDestructorsAndHandler)
{
  const EntryCase &c = GetParam ();
  if (c.configure != nullptr) {
    c.configure (options);
  }
  if (c.plan != nullptr) {
    c.plan (platform ());
  }
  sim::BootResult result = bootWithCsm ();
  ASSERT_TRUE (result.ok ());
  EXPECT_EQ (result.status, c.status) << sim::statusName (result.status) << "\n"
                                      << platform ().log ().text ();
  EXPECT_EQ (platform ().smmCpus ().activeSwHandlers (0xC1).size (), c.handler ? 1u : 0u);

  // The destructors: VariableLibDestructor cancels its notification, FreeSmramRanges frees the range
  // table as the very last call.
  const auto &log = platform ().log ().calls ();
  bool cancelled = std::any_of (log.begin (), log.end (), [] (const sim::CallRecord &r) {
    return r.name == "gSmst->SmmRegisterProtocolNotify" && r.args.size () > 1 && r.args[1].isNull ();
  });
  EXPECT_EQ (cancelled, c.destructors);
  ASSERT_GE (log.size (), 2u);
  const sim::CallRecord &last = log[log.size () - 2];  // before the entry's note
  EXPECT_EQ (last.name == "gSmst->SmmFreePool", c.destructors) << last.text ();
  // The hook image was placed before the failing step, whatever followed.
  EXPECT_GT (platform ().log ().countCalls ("LegacyBios->FarCall86"), 0u);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

INSTANTIATE_TEST_SUITE_P (, EntryOutcomeTest, ::testing::ValuesIn (kEntryCases), [] (const auto &i) { return std::string (i.param.name); });

struct CpuCase {
  const char *name;
  std::vector<std::array<uint64_t, 3>> cpus;  // saved RAX, RBX, RDX of each CPU
  std::vector<size_t> unreadable;             // CPUs whose save state can't be read
  EFI_STATUS status;
  std::vector<std::string> reads;                                     // "cpu:register/width" in order
  std::vector<std::pair<size_t, uint32_t>> unreadableRegisters = {};  // (CPU, register) reads that fail
  std::vector<uint64_t> silentReads = {};                             // reads of this SMI (1-based) that answer success, buffer unwritten
};

constexpr uint64_t kMatchAx = 0xC1;
constexpr uint64_t kMatchBx = 0xB2;

const CpuCase kCpuCases[] = {
  { "OneMatchingCpu", { { kMatchAx, kMatchBx, 0 } }, {}, EFI_SUCCESS, { "0x0:0x26/0x4", "0x0:0x27/0x4" } },
  { "UpperBitsIgnored", { { 0xFFFFFFFFFFFFFFC1ull, 0xFFFFFFFFFFFF00B2ull, 0 } }, {}, EFI_SUCCESS, { "0x0:0x26/0x4", "0x0:0x27/0x4" } },
  { "BxNotDx", { { kMatchAx, 0, kMatchBx } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4" } },
  { "OtherPort", { { kMatchAx, 0xB3, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4" } },
  { "OtherValue", { { 0xC2, kMatchBx, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4" } },
  { "LowestIndexWins", { { 0, 0, 0 }, { kMatchAx, kMatchBx, 0 }, { 0, 0, 0 }, { kMatchAx, kMatchBx, 0 } }, {}, EFI_SUCCESS, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" } },
  { "UnreadableCpuIsNoMatch", { { kMatchAx, kMatchBx, 0 }, { kMatchAx, kMatchBx, 0 } }, { 0 }, EFI_SUCCESS, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" } },
  { "NoCpuReadable", { { kMatchAx, kMatchBx, 0 }, { kMatchAx, kMatchBx, 0 } }, { 0, 1 }, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" } },
  // CPU 0 leaves BX = 0xB2 in the handler's buffer; CPU 1 has AL 0xC1 but its RBX can't be read. A
  // handler that judged CPU 1 on the stale buffer would match it.
  { "UnreadRegisterIsNotTakenFromTheLastCpu", { { 0, kMatchBx, 0 }, { kMatchAx, 0, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" }, { { 1, EFI_SMM_SAVE_STATE_REGISTER_RBX } } },
  { "UnreadRaxIsNotTakenFromTheLastCpu", { { kMatchAx, 0, 0 }, { 0, kMatchBx, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" }, { { 1, EFI_SMM_SAVE_STATE_REGISTER_RAX } } },
  // A read that answers success without writing its buffer: the handler's values for that CPU must
  // not be what an earlier CPU left or what the stack held. CPU 0 leaves AL 0xC1 (or BX 0xB2) behind.
  { "SilentRaxReadIsNotTakenFromTheLastCpu", { { kMatchAx, 0, 0 }, { 0, kMatchBx, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" }, {}, { 3 } },
  { "SilentRbxReadIsNotTakenFromTheLastCpu", { { 0, kMatchBx, 0 }, { kMatchAx, 0, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4", "0x1:0x26/0x4", "0x1:0x27/0x4" }, {}, { 4 } },
  { "SilentReadsMatchNothing", { { kMatchAx, kMatchBx, 0 } }, {}, EFI_NOT_FOUND, { "0x0:0x26/0x4", "0x0:0x27/0x4" }, {}, { 1, 2 } },
  { "ZeroCpus", {}, {}, EFI_NOT_FOUND, {} },
};

class CpuScanTest : public BootSmiTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P (CpuScanTest, HandlerFindsTheRaisingCpu)
{
  const CpuCase &c = GetParam ();
  options.cpus.resize (std::max<size_t> (c.cpus.size (), 1));
  sim::BootResult result = bootWithCsm ();
  ASSERT_EQ (result.status, EFI_SUCCESS) << platform ().log ().text ();

  // Save states as the CPUs left them when the SMI came; set after boot, as the hardware would.
  platform ().smmCpus ().setNumberOfCpus (c.cpus.size ());
  for (size_t i = 0; i < c.cpus.size (); i++) {
    platform ().smmCpus ().saveState (i).set (EFI_SMM_SAVE_STATE_REGISTER_RAX, c.cpus[i][0]).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, c.cpus[i][1]).set (EFI_SMM_SAVE_STATE_REGISTER_RDX, c.cpus[i][2]);
  }
  for (size_t i : c.unreadable) {
    platform ().smmCpus ().saveState (i).readStatus = EFI_NOT_FOUND;
  }
  for (auto [cpu, reg] : c.unreadableRegisters) {
    platform ().smmCpus ().saveState (cpu).unreadable.push_back (reg);
  }
  const uint64_t readsSoFar = platform ().log ().countCalls ("SmmCpu->ReadSaveState");
  for (uint64_t k : c.silentReads) {
    platform ().log ().failNth ("SmmCpu->ReadSaveState", readsSoFar + k, EFI_SUCCESS);
  }
  uint64_t before = platform ().log ().callCount ();
  sim::SmiResult smi = platform ().smmCpus ().raiseSoftwareSmi (0xC1, c.cpus.empty () ? 0 : c.cpus.size () - 1);
  ASSERT_EQ (smi.calls.size (), 1u);
  ASSERT_TRUE (smi.calls[0].run.returned ()) << smi.calls[0].run.message;
  EXPECT_EQ (smi.calls[0].status, c.status) << sim::statusName (smi.calls[0].status);
  EXPECT_EQ (readsAfter (before), c.reads);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

INSTANTIATE_TEST_SUITE_P (, CpuScanTest, ::testing::ValuesIn (kCpuCases), [] (const auto &i) { return std::string (i.param.name); });

// The SMI service keeps working: many SMIs, each answered, with nothing allocated or left behind.
TEST_F (BootSmiTest, RepeatedSmisLeaveNothingBehind)
{
  options.cpus.resize (2);
  options.cpus[1].set (EFI_SMM_SAVE_STATE_REGISTER_RAX, kMatchAx).set (EFI_SMM_SAVE_STATE_REGISTER_RBX, kMatchBx);
  ASSERT_EQ (bootWithCsm ().status, EFI_SUCCESS);
  size_t live = platform ().memory ().liveAllocations ().size ();
  for (int i = 0; i < 100; i++) {
    sim::SmiResult smi = platform ().smmCpus ().raiseSoftwareSmi (0xC1, 1);
    ASSERT_EQ (smi.calls.size (), 1u);
    ASSERT_EQ (smi.calls[0].status, EFI_SUCCESS);
  }
  EXPECT_EQ (platform ().memory ().liveAllocations ().size (), live);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

}  // namespace
