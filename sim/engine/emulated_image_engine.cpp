#include "sim/engine/emulated_image_engine.h"

#include <csignal>
#include <cstring>

namespace sim {

namespace {

template <class T>
T
readAt (uint64_t address)
{
  T value;
  std::memcpy (&value, (const void *)(uintptr_t)address, sizeof value);
  return value;
}

constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnWrite = 0x80000000;

}  // namespace

EmulatedImageEngine::EmulatedImageEngine (Platform &platform) : platform_ (platform)
{
  for (const EFI_SMRAM_DESCRIPTOR &d : platform.smramMap ()) {
    engine_.map ((void *)(uintptr_t)d.CpuStart, d.PhysicalSize, true);
  }
  std::span<uint8_t> stack = platform.smmStack ();
  engine_.setStack (stack.data (), stack.size ());
  engine_.setDispatcher ([this] (uint64_t target, const uint64_t *args, uint64_t returnAddress) {
    platform_.setNativeCallReturn (returnAddress);
    return EmulatedEngine::callNative (target, args);
  });
}

// The loader has checked the headers; the sections give which pages are code and which read-only.
void
EmulatedImageEngine::mapImage ()
{
  const uint64_t base = platform_.imageBase ();
  engine_.protect (base, platform_.imageSize (), true);
  const uint64_t pe = base + readAt<uint32_t> (base + 0x3C);
  const uint16_t sections = readAt<uint16_t> (pe + 6);
  const uint16_t optionalSize = readAt<uint16_t> (pe + 20);
  const uint64_t table = pe + 24 + optionalSize;
  engine_.protect (base, 4096, false);   // headers
  for (uint16_t i = 0; i < sections; i++) {
    const uint64_t s = table + 40u * i;
    const uint32_t size = readAt<uint32_t> (s + 8);
    const uint64_t start = base + readAt<uint32_t> (s + 12);
    const uint32_t flags = readAt<uint32_t> (s + 36);
    if (size == 0) {
      continue;
    }
    if (flags & kScnExecute) {
      engine_.addCode (start, size);
    } else {
      engine_.protect (start, size, (flags & kScnWrite) != 0);
    }
  }
  mappedImage_ = base;
}

uint64_t
EmulatedImageEngine::call (uint64_t function, std::span<const uint64_t> args)
{
  if (platform_.imageSize () != 0 && mappedImage_ != platform_.imageBase ()) {
    mapImage ();
  }
  if (callHook_) {
    callHook_ (function, true);
  }
  EngineOutcome outcome = engine_.call (function, args);
  if (callHook_) {
    callHook_ (function, false);
  }
  if (outcome.returned ()) {
    return outcome.value;
  }
  if (outcome.kind == EngineOutcome::Kind::Timeout) {
    platform_.leaveImageRun (RunResult::Outcome::Timeout, 0, outcome.pc, 0, outcome.message);
  }
  int signal = outcome.message == "invalid instruction" ? SIGILL : outcome.message.rfind ("interrupt", 0) == 0 ? SIGTRAP : SIGSEGV;
  platform_.leaveImageRun (RunResult::Outcome::Crashed, signal, outcome.pc, outcome.faultAddress, outcome.message);
}

EmulatedImageEngine &
useEmulatedEngine (Platform &platform)
{
  auto engine = std::make_unique<EmulatedImageEngine> (platform);
  EmulatedImageEngine &ref = *engine;
  platform.setImageEngine (std::move (engine));
  return ref;
}

}  // namespace sim
