#!/bin/bash
# Keeps .clusterfuzzlite/build.sh working: runs it as OSS-Fuzz's builders do for one engine and
# sanitizer (the compiler flags of that builder, a fresh $OUT), then checks that every harness came out
# with its seed corpus, and runs each on it, two at a time: under libFuzzer for SECONDS with its
# dictionary, under AFL++'s driver once over every seed (afl-fuzz itself is `make fuzz ENGINE=afl`'s).
# Fails on a build error, a missing harness or corpus, a dictionary libFuzzer refuses, and any finding.
# The settings tool of the calling tree is used (TARVELO_SETTINGS_TOOL), not built again.
#   oss_fuzz_build_test.sh SOURCE WORKDIR libfuzzer|afl address|undefined SECONDS SETTINGS_TOOL
set -u
src=$1
work=$2
engine=$3
sanitizer=$4
seconds=$5
export TARVELO_SETTINGS_TOOL=$6
. "$(dirname "$0")/each_parallel.sh"

# The flags of OSS-Fuzz's base-builder for clang (less -stdlib=libc++, which Debian's clang has no
# headers for here; the Dockerfile's builds use it).
common="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
case $sanitizer in
  address)
    flags="-fsanitize=address -fsanitize-address-use-after-scope" ;;
  undefined)
    checks=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr
    flags="-fsanitize=$checks,unsigned-integer-overflow -fno-sanitize-recover=$checks" ;;
  *)
    echo "unknown sanitizer $sanitizer" >&2; exit 2 ;;
esac
export SANITIZER=$sanitizer
case $engine in
  libfuzzer)
    export CC=clang CXX=clang++ CFLAGS="$common $flags -fsanitize=fuzzer-no-link" LIB_FUZZING_ENGINE=-fsanitize=fuzzer ;;
  afl)
    # AFL++'s compiler instruments; its driver gives main (Debian's package puts it in /usr/lib/afl).
    export CC=afl-clang-fast CXX=afl-clang-fast++ CFLAGS="$common $flags" LIB_FUZZING_ENGINE=/usr/lib/afl/libAFLDriver.a AFL_QUIET=1 ;;
  *)
    echo "unknown engine $engine" >&2; exit 2 ;;
esac
export CXXFLAGS="$CFLAGS"
export OUT=$work/out TARVELO_SOURCE=$src TARVELO_FUZZ_BUILD=$work/build TARVELO_FUZZ_JOBS=${TARVELO_FUZZ_JOBS:-2}
# The run options OSS-Fuzz gives these sanitizers (unsigned wrap-around is how checksums are made).
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:silence_unsigned_overflow=1

mkdir -p "$work"
rm -rf "$OUT"
"$src/.clusterfuzzlite/build.sh" > "$work/build.log" 2>&1 || { tail -40 "$work/build.log"; echo "FAIL: build.sh"; exit 1; }

status=0
harnesses=$(cd "$src/tests/fuzz" && ls harness_*.cpp | sed 's/^harness_//; s/\.cpp$//')
run_one () {
  name=$1
  corpus=$work/run/$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  unzip -q "$OUT/${name}_seed_corpus.zip" -d "$corpus" || { echo "FAIL: $name: no seed corpus"; return 1; }
  dict=()
  [ -f "$OUT/$name.dict" ] && dict=(-dict="$OUT/$name.dict")
  if [ "$engine" = afl ]; then
    dict=()
    run=("$OUT/$name" "$corpus"/*)
  else
    run=("$OUT/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/run/$name-" "$corpus")
  fi
  if ! "${run[@]}" > "$work/run/$name.log" 2>&1; then
    tail -30 "$work/run/$name.log"
    echo "FAIL: $name"
    return 1
  fi
  echo "$name: $(grep -o 'cov: [0-9]*' "$work/run/$name.log" | tail -1) $(ls "$corpus" | wc -l) inputs${dict:+, dictionary}"
}
run_logged () { run_one "$1" > "$work/run-$1.result"; }
built=()
for name in $harnesses; do
  if [ -x "$OUT/$name" ]; then built+=("$name"); else echo "FAIL: build.sh gave no $name"; status=1; fi
done
each_parallel 2 run_logged "${built[@]}" || status=1
cat "$work"/run-*.result
exit $status
