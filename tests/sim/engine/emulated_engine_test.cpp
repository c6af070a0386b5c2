// The emulated engine on a small image of our own (engine_fixture.c): arguments and results across
// the Microsoft x64 convention both ways, nested runs, host memory at its own address, faults that
// end a run cleanly, the CPU-time limit, and what the observer and the counter see.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

#include "sim/core/pe_loader.h"
#include "sim/core/platform.h"
#include "sim/engine/emulated_engine.h"
#include "sim/core/image.h"

namespace {

struct Services {
  uint64_t sum6;
  uint64_t callBack;
  volatile uint64_t *cell;
  volatile uint64_t *readOnly;
};

sim::EmulatedEngine *gEngine = nullptr;
std::vector<std::vector<uint64_t>> gSumArgs;

uint64_t __attribute__ ((ms_abi)) HostSum6 (uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
  gSumArgs.push_back ({ a, b, c, d, e, f });
  return a + b + c + d + e + f;
}

uint64_t __attribute__ ((ms_abi)) HostCallBack (uint64_t fn, uint64_t value)
{
  uint64_t args[] = { value };
  sim::EngineOutcome nested = gEngine->call (fn, args);
  EXPECT_TRUE (nested.returned ()) << nested.message;
  EXPECT_EQ (gEngine->depth (), 1) << "the nested run has ended, the outer one goes on";
  return nested.value;
}

class EmulatedEngineTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    std::vector<uint8_t> file = sim::readFile (std::string (TARVELO_IMAGE_DIR) + "/engine_fixture.efi");
    ASSERT_FALSE (file.empty ());
    area = (uint8_t *)mmap (nullptr, kArea, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    sim::PeResult<sim::LoadedPe> loaded = sim::loadPe (file, area, kArea);
    ASSERT_TRUE (loaded) << loaded.error;
    entry = loaded->entry;
    engine.map (area, kArea, true);
    for (const sim::PeSection &s : loaded->info.sections) {
      if (s.characteristics & 0x20000000) {  // executable
        engine.addCode ((uint64_t)(uintptr_t)area + s.virtualAddress, s.virtualSize);
        codeStart = (uint64_t)(uintptr_t)area + s.virtualAddress;
        codeEnd = codeStart + s.virtualSize;
      } else if (!(s.characteristics & 0x80000000)) {  // not writable
        engine.protect ((uint64_t)(uintptr_t)area + s.virtualAddress, s.virtualSize, false);
      }
    }
    stack = (uint8_t *)mmap (nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    engine.setStack (stack, kStack);
    hostPages = (uint64_t *)mmap (nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect (hostPages + 512, 4096, PROT_READ);
    services = { (uint64_t)(uintptr_t)&HostSum6, (uint64_t)(uintptr_t)&HostCallBack, hostPages, hostPages + 512 };
    gEngine = &engine;
    gSumArgs.clear ();
  }
  void TearDown () override
  {
    gEngine = nullptr;
    munmap (area, kArea);
    munmap (stack, kStack);
    munmap (hostPages, 2 * 4096);
  }

  sim::EngineOutcome run (uint64_t which)
  {
    uint64_t args[] = { (uint64_t)(uintptr_t)&services, which };
    return engine.call (entry, args);
  }
  bool inCode (uint64_t pc) const { return pc >= codeStart && pc < codeEnd; }

  static constexpr uint64_t kArea = 64 * 1024;
  static constexpr uint64_t kStack = 64 * 1024;
  sim::EmulatedEngine engine;
  uint8_t *area = nullptr;
  uint8_t *stack = nullptr;
  uint64_t *hostPages = nullptr;
  uint64_t entry = 0;
  uint64_t codeStart = 0, codeEnd = 0;
  Services services{};
};

TEST_F (EmulatedEngineTest, NativeCallsGetRegisterAndStackArgumentsAndReturnRax)
{
  sim::EngineOutcome r = run (0);
  ASSERT_TRUE (r.returned ()) << r.message;
  EXPECT_EQ (r.value, 21u * 100 + 210u);
  ASSERT_EQ (gSumArgs.size (), 2u);
  EXPECT_EQ (gSumArgs[0], (std::vector<uint64_t>{ 1, 2, 3, 4, 5, 6 }));
  EXPECT_EQ (gSumArgs[1], (std::vector<uint64_t>{ 10, 20, 30, 40, 50, 60 }));
  EXPECT_EQ (engine.nativeCalls (), 2u);
  EXPECT_EQ (engine.depth (), 0);
}

// The host calls image code from inside a native call; the nested run makes its own native call,
// and the outer image code finds its registers and stack as it left them.
TEST_F (EmulatedEngineTest, NativeCodeCallsBackIntoTheImage)
{
  sim::EngineOutcome r = run (1);
  ASSERT_TRUE (r.returned ()) << r.message;
  EXPECT_EQ (r.value, 7u * 1000 + (15u + 20u));
  ASSERT_EQ (gSumArgs.size (), 2u);
  EXPECT_EQ (gSumArgs[1], (std::vector<uint64_t>{ 5, 1, 2, 3, 4, 5 }));
  // The same call again: nothing of the nested run is left over.
  gSumArgs.clear ();
  r = run (1);
  EXPECT_EQ (r.value, 7u * 1000 + (15u + 20u));
}

TEST_F (EmulatedEngineTest, HostMemoryIsSharedAtItsOwnAddress)
{
  hostPages[0] = 0x2222;
  std::vector<sim::EngineAccess> writes;
  engine.setObserver ([&] (const sim::EngineAccess &a) {
    if (a.kind == sim::AccessKind::Write && a.address == (uint64_t)(uintptr_t)hostPages) {
      writes.push_back (a);
    }
  });
  sim::EngineOutcome r = run (2);
  ASSERT_TRUE (r.returned ()) << r.message;
  EXPECT_EQ (r.value, 0x3333u);
  EXPECT_EQ (hostPages[0], 0x3333u) << "the host sees the image's store";
  ASSERT_EQ (writes.size (), 1u);
  EXPECT_EQ (writes[0].size, 8u);
  EXPECT_TRUE (inCode (writes[0].pc)) << std::hex << writes[0].pc;
}

// A device answers every access to its pages through the callbacks (the emulator may split a wide
// access), and the observer still sees them.
TEST_F (EmulatedEngineTest, DeviceAnswersEveryAccess)
{
  const uint64_t at = 0x100000000000ull;  // nothing of the host's there
  std::vector<uint8_t> bytes (4096, 0);
  bytes[8] = 0x22;
  bytes[9] = 0x22;
  std::vector<uint8_t> written (4096, 0);
  size_t reads = 0;
  engine.mapDevice (at, 4096,
                    { [&] (uint64_t address, unsigned size) {
                       ++reads;
                       uint64_t v = 0;
                       std::memcpy (&v, &bytes[address - at], size);
                       return v;
                     },
                      [&] (uint64_t address, unsigned size, uint64_t v) {
                        std::memcpy (&bytes[address - at], &v, size);
                        std::memset (&written[address - at], 1, size);
                      } });
  size_t observedWrites = 0;
  engine.setObserver ([&] (const sim::EngineAccess &a) { observedWrites += a.kind == sim::AccessKind::Write && a.address == at + 8; });
  services.cell = (volatile uint64_t *)(uintptr_t)(at + 8);
  sim::EngineOutcome r = run (2);
  ASSERT_TRUE (r.returned ()) << r.message;
  EXPECT_EQ (r.value, 0x3333u) << "read, added to, written and read again through the device";
  std::vector<uint8_t> expected (4096, 0);
  std::fill (expected.begin () + 8, expected.begin () + 16, 1);
  EXPECT_EQ (written, expected) << "the store reached the device, and only its 8 bytes";
  EXPECT_GE (reads, 2u);
  EXPECT_EQ (observedWrites, 1u);
}

// A fault ends the run with where and what, and the engine stays usable.
TEST_F (EmulatedEngineTest, FaultsEndTheRunAndLeaveTheEngineUsable)
{
  sim::EngineOutcome r = run (3);
  ASSERT_EQ (r.kind, sim::EngineOutcome::Kind::Crashed);
  EXPECT_EQ (r.faultAddress, 0u);
  EXPECT_TRUE (inCode (r.pc)) << std::hex << r.pc;
  EXPECT_EQ (r.message, "read of unmapped memory");

  r = run (4);
  ASSERT_EQ (r.kind, sim::EngineOutcome::Kind::Crashed);
  EXPECT_EQ (r.message, "write to read-only memory");
  EXPECT_EQ (r.faultAddress, (uint64_t)(uintptr_t)(hostPages + 512));
  EXPECT_EQ (hostPages[512], 0u);

  // The host unlocks the page: the next write goes through.
  mprotect (hostPages + 512, 4096, PROT_READ | PROT_WRITE);
  r = run (4);
  ASSERT_TRUE (r.returned ()) << r.message;
  EXPECT_EQ (hostPages[512], 1u);
  // ... and locks it again after a native call: the write is refused once more.
  mprotect (hostPages + 512, 4096, PROT_READ);
  EXPECT_TRUE (run (0).returned ());
  EXPECT_EQ (run (4).message, "write to read-only memory");

  EXPECT_TRUE (run (0).returned ());
  EXPECT_EQ (engine.depth (), 0);
}

// The simulator's CPU-time signal ends an endless loop in emulated code as a timeout; the signal
// never reaches a handler in the middle of Unicorn.
TEST_F (EmulatedEngineTest, EndlessLoopEndsAtTheCpuTimeLimit)
{
  static volatile sig_atomic_t delivered = 0;
  struct sigaction action {
  }, saved{};
  action.sa_handler = [] (int) { delivered = 1; };
  sigaction (SIGPROF, &action, &saved);
  itimerval timer{};
  timer.it_value.tv_usec = 100 * 1000;
  setitimer (ITIMER_PROF, &timer, nullptr);
  sim::EngineOutcome r = run (5);
  sigaction (SIGPROF, &saved, nullptr);
  EXPECT_EQ (r.kind, sim::EngineOutcome::Kind::Timeout) << r.message;
  EXPECT_TRUE (inCode (r.pc));
  EXPECT_EQ (delivered, 0);
  EXPECT_TRUE (run (0).returned ());
}

// Instruction counts are exact: the same path twice gives the same figure, and every fetch the
// observer sees is either image code or a native call.
TEST_F (EmulatedEngineTest, CountsAreRepeatableAndFetchesAreCodeOrCalls)
{
  engine.setCounting (true);
  uint64_t before = engine.instructions ();
  ASSERT_TRUE (run (0).returned ());
  uint64_t first = engine.instructions () - before;
  before = engine.instructions ();
  ASSERT_TRUE (run (0).returned ());
  EXPECT_EQ (engine.instructions () - before, first);
  EXPECT_GT (first, 10u);

  std::vector<uint64_t> calls;
  uint64_t fetches = 0;
  engine.setObserver ([&] (const sim::EngineAccess &a) {
    if (a.kind != sim::AccessKind::Fetch) {
      return;
    }
    if (engine.inCode (a.address)) {
      fetches++;
    } else {
      calls.push_back (a.address);
    }
  });
  ASSERT_TRUE (run (0).returned ());
  EXPECT_EQ (fetches, first);
  EXPECT_EQ (calls, (std::vector<uint64_t>{ services.sum6, services.sum6 }));
}

}  // namespace
