// Throughput of the firmware's CopyMem, ZeroMem and CompareMem (the natively built library, the
// same sources as the image) against the C library's memmove, memset and memcmp.
// Names are <operation>/<implementation>/<bytes>; scripts/bench.sh pairs them into ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "base/BaseLib.h"

namespace {

constexpr size_t kMaxBytes = size_t (1) << 20;
// A backward overlapping copy moves the bytes up by this much (destination above the source).
constexpr size_t kOverlapShift = 8;

struct Buffers {
  unsigned char *a;
  unsigned char *b;
  Buffers ()
  {
    a = static_cast<unsigned char *> (std::aligned_alloc (4096, kMaxBytes + 4096));
    b = static_cast<unsigned char *> (std::aligned_alloc (4096, kMaxBytes + 4096));
    for (size_t i = 0; i < kMaxBytes + 4096; i++) {
      a[i] = static_cast<unsigned char> (i * 7 + 1);
      b[i] = a[i];
    }
  }
};

Buffers &
buffers ()
{
  static Buffers buffers;
  return buffers;
}

enum class Op { CopyForward,
                CopyBackward,
                Zero,
                Compare };
// Ours: the routine callers use (wrapper and worker). Worker: the firmware's worker alone.
// AlwaysTail: the workers' earlier shape, which issued the byte tail's rep even with a zero count;
// kept to show what skipping it gains at sizes that are multiples of 8.
enum class Impl { Ours,
                  Libc,
                  Worker,
                  AlwaysTail };

void *
AlwaysTailCopy (void *Destination, const void *Source, size_t Count)
{
  void *Cursor = Destination;
  size_t Words = Count >> 3;
  size_t Rest = Count & 7;
  __asm__ volatile(
      "rep movsq\n\t"
      "movq %[Rest], %%rcx\n\t"
      "rep movsb"
      : "+D"(Cursor), "+S"(Source), "+c"(Words)
      : [Rest] "r"(Rest)
      : "memory");
  return Destination;
}

void *
AlwaysTailZero (void *Buffer, size_t Count)
{
  void *Cursor = Buffer;
  size_t Words = Count >> 3;
  size_t Rest = Count & 7;
  __asm__ volatile(
      "rep stosq\n\t"
      "movq %[Rest], %%rcx\n\t"
      "rep stosb"
      : "+D"(Cursor), "+c"(Words)
      : [Rest] "r"(Rest), "a"(0ULL)
      : "memory");
  return Buffer;
}

template <Op op, Impl impl>
void
Run (benchmark::State &state)
{
  const size_t n = static_cast<size_t> (state.range (0));
  Buffers &buf = buffers ();
  if constexpr (op == Op::Compare) {
    // The copy and zero cases write these buffers; compare equal ones.
    std::memcpy (buf.b, buf.a, n);
  }
  for (auto _ : state) {
    if constexpr (op == Op::CopyForward) {
      void *r = impl == Impl::Ours         ? CopyMem (buf.b, buf.a, n)
                : impl == Impl::Worker     ? InternalCopyBytes (buf.b, buf.a, n)
                : impl == Impl::AlwaysTail ? AlwaysTailCopy (buf.b, buf.a, n)
                                           : std::memmove (buf.b, buf.a, n);
      benchmark::DoNotOptimize (r);
    } else if constexpr (op == Op::CopyBackward) {
      void *r = impl == Impl::Ours ? CopyMem (buf.a + kOverlapShift, buf.a, n)
                                   : std::memmove (buf.a + kOverlapShift, buf.a, n);
      benchmark::DoNotOptimize (r);
    } else if constexpr (op == Op::Zero) {
      void *r = impl == Impl::Ours         ? ZeroMem (buf.b, n)
                : impl == Impl::Worker     ? InternalZeroBytes (buf.b, n)
                : impl == Impl::AlwaysTail ? AlwaysTailZero (buf.b, n)
                                           : std::memset (buf.b, 0, n);
      benchmark::DoNotOptimize (r);
    } else {
      // Equal buffers: every byte is compared, the worst case for both.
      long r = impl == Impl::Ours ? static_cast<long> (CompareMem (buf.a, buf.b, n))
                                  : static_cast<long> (std::memcmp (buf.a, buf.b, n));
      benchmark::DoNotOptimize (r);
    }
    benchmark::ClobberMemory ();
  }
  state.SetBytesProcessed (static_cast<int64_t> (state.iterations ()) * static_cast<int64_t> (n));
}

void
Sizes (benchmark::internal::Benchmark *b)
{
  for (int64_t n : { 16, 256, 4096, 65536, 1 << 20 }) {
    b->Arg (n);
  }
}

BENCHMARK (Run<Op::CopyForward, Impl::Ours>)->Name ("CopyForward/ours")->Apply (Sizes);
BENCHMARK (Run<Op::CopyForward, Impl::Libc>)->Name ("CopyForward/libc")->Apply (Sizes);
BENCHMARK (Run<Op::CopyForward, Impl::Worker>)->Name ("CopyForward/worker")->Apply (Sizes);
BENCHMARK (Run<Op::CopyForward, Impl::AlwaysTail>)->Name ("CopyForward/alwaystail")->Apply (Sizes);
BENCHMARK (Run<Op::CopyBackward, Impl::Ours>)->Name ("CopyBackward/ours")->Apply (Sizes);
BENCHMARK (Run<Op::CopyBackward, Impl::Libc>)->Name ("CopyBackward/libc")->Apply (Sizes);
BENCHMARK (Run<Op::Zero, Impl::Ours>)->Name ("Zero/ours")->Apply (Sizes);
BENCHMARK (Run<Op::Zero, Impl::Libc>)->Name ("Zero/libc")->Apply (Sizes);
BENCHMARK (Run<Op::Zero, Impl::Worker>)->Name ("Zero/worker")->Apply (Sizes);
BENCHMARK (Run<Op::Zero, Impl::AlwaysTail>)->Name ("Zero/alwaystail")->Apply (Sizes);
BENCHMARK (Run<Op::Compare, Impl::Ours>)->Name ("Compare/ours")->Apply (Sizes);
BENCHMARK (Run<Op::Compare, Impl::Libc>)->Name ("Compare/libc")->Apply (Sizes);

}  // namespace

BENCHMARK_MAIN ();
