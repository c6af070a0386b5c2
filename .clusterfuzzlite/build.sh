#!/bin/bash -eu
# Builds every fuzz harness (tests/fuzz/harness_*.cpp) the way OSS-Fuzz and ClusterFuzzLite call a
# project's build.sh: the compiler, its flags and the engine come from the environment ($CC, $CXX,
# $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE; $SANITIZER names the build), and $OUT receives, per
# harness NAME, the binary NAME, its seed corpus NAME_seed_corpus.zip and its dictionary NAME.dict.
# The same script builds the AFL++ binaries (CC=afl-clang-fast, LIB_FUZZING_ENGINE=libAFLDriver.a:
# `make fuzz ENGINE=afl`) and is run by ctest with libFuzzer's flags (tests/fuzz/oss_fuzz_build_test.sh).
#
# The source tree is the working directory (the image's WORKDIR), or $TARVELO_SOURCE; the CMake tree is
# $TARVELO_FUZZ_BUILD, else $WORK/tarvelo (OSS-Fuzz keeps $WORK between builds), else build-oss-fuzz.
# $TARVELO_SETTINGS_TOOL may name a tarvelo-settings built elsewhere (it is most of the build's time).
src=${TARVELO_SOURCE:-$PWD}
[ -f "$src/tests/fuzz/make_seeds.py" ] || { echo "build.sh: run from the Tarvelo source tree (or set TARVELO_SOURCE)" >&2; exit 2; }
: "${OUT:?build.sh: \$OUT is not set}"
: "${LIB_FUZZING_ENGINE:?build.sh: \$LIB_FUZZING_ENGINE is not set}"
build=${TARVELO_FUZZ_BUILD:-${WORK:+$WORK/tarvelo}}
build=${build:-$src/build-oss-fuzz}
jobs=${TARVELO_FUZZ_JOBS:-$(nproc)}
mkdir -p "$OUT" "$build"
OUT=$(cd "$OUT" && pwd)
build=$(cd "$build" && pwd)

# No build type: the optimisation is the environment's (-O1 in OSS-Fuzz's flags, -O3 in AFL++'s).
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
  -DTARVELO_FUZZ_ONLY=ON -DTARVELO_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DTARVELO_SETTINGS_TOOL="${TARVELO_SETTINGS_TOOL:-}" > "$build/configure.log" ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target fuzzers

for binary in "$build"/bin/fuzz_*; do
  name=${binary##*/fuzz_}
  cp "$binary" "$OUT/$name"
  rm -f "$OUT/${name}_seed_corpus.zip"
  (cd "$src/tests/fuzz/corpus/$name" && zip -q -j "$OUT/${name}_seed_corpus.zip" ./*)
  dict="$src/tests/fuzz/dictionaries/$name.dict"
  if [ -f "$dict" ]; then
    cp "$dict" "$OUT/$name.dict"
  fi
done
echo "build.sh: $(ls "$build"/bin/fuzz_* | wc -l) harnesses in $OUT (${SANITIZER:-no sanitizer named})"
