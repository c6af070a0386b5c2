#!/bin/bash
# `make fuzz ENGINE=afl`: builds every harness with AFL++ through .clusterfuzzlite/build.sh
# (afl-clang-fast, its libFuzzer driver libAFLDriver.a as $LIB_FUZZING_ENGINE, ASan and UBSan as in
# `make fuzz`), then runs each for SECONDS as one main instance and AFL_INSTANCES-1 secondaries
# (FUZZ_JOBS processes at once, whole harnesses at a time) on its seed corpus with its dictionary,
# and prints executions, executions per second, edges and findings per harness. Queues and
# findings stay in BUILD/afl/<harness>/<instance>/; exit status 1 when anything was found.
#   run_afl.sh BUILD SECONDS [harness...]
set -u
build=$1
seconds=$2
shift 2
jobs=${FUZZ_JOBS:-4}
instances=${AFL_INSTANCES:-2}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/each_parallel.sh"
src=$(cd "$here/../.." && pwd)
driver=${AFL_DRIVER:-/usr/lib/afl/libAFLDriver.a}
[ -f "$driver" ] || { echo "no AFL++ libFuzzer driver at $driver (package afl++)"; exit 2; }

mkdir -p "$build"
build=$(cd "$build" && pwd)
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=afl-clang-fast CXX=afl-clang-fast++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE="$driver" \
  SANITIZER=address OUT="$build/out" TARVELO_SOURCE="$src" TARVELO_FUZZ_BUILD="$build/tree" AFL_QUIET=1 \
  "$src/.clusterfuzzlite/build.sh" > "$build/build.log" 2>&1 || { tail -30 "$build/build.log"; exit 1; }

if [ $# -gt 0 ]; then
  names="$*"
else
  names=$(cd "$src/tests/fuzz" && ls harness_*.cpp | sed 's/^harness_//; s/\.cpp$//')
fi
# A shared machine: no core binding; crashes are AFL++'s to catch, not the kernel's core pattern's.
export AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1

run_one () {
  name=$1
  dir="$build/afl/$name"
  seeds="$dir/seeds"
  rm -rf "$seeds" && mkdir -p "$seeds"
  unzip -q -o "$build/out/${name}_seed_corpus.zip" -d "$seeds"
  dict=()
  [ -f "$build/out/$name.dict" ] && dict=(-x "$build/out/$name.dict")
  # A second run goes on from its queues ("-i -").
  input="$seeds"
  [ -d "$dir/main/queue" ] && input=-
  for i in $(seq 1 $((instances - 1))); do
    afl-fuzz -i "$input" -o "$dir" -S "secondary$i" -V "$seconds" -m none -t 1000 "${dict[@]}" -- "$build/out/$name" \
      > "$dir/secondary$i.log" 2>&1 &
  done
  afl-fuzz -i "$input" -o "$dir" -M main -V "$seconds" -m none -t 1000 "${dict[@]}" -- "$build/out/$name" > "$dir/main.log" 2>&1
  wait
}

per=$(( jobs / instances ))
[ "$per" -ge 1 ] || per=1
each_parallel "$per" run_one $names

status=0
printf '%-16s %14s %10s %7s %8s\n' harness executions per-second edges findings
for name in $names; do
  execs=0 rate=0 found=0 edges=0
  for stats in "$build/afl/$name"/*/fuzzer_stats; do
    [ -f "$stats" ] || continue
    execs=$((execs + $(sed -n 's/^execs_done *: *//p' "$stats")))
    rate=$(awk -v a="$rate" -v b="$(sed -n 's/^execs_per_sec *: *//p' "$stats")" 'BEGIN { printf "%d", a + b }')
    e=$(sed -n 's/^edges_found *: *//p' "$stats")
    [ "$e" -gt "$edges" ] && edges=$e
    found=$((found + $(ls "$(dirname "$stats")/crashes" 2>/dev/null | grep -c '^id:')))
  done
  printf '%-16s %14s %10s %7s %8s\n' "$name" "$execs" "$rate" "$edges" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
