#!/usr/bin/env bash
# Line and branch coverage of firmware/ by the native firmware tests (clang source-based coverage),
# as an HTML report. Usage: scripts/coverage.sh [build-dir]   (default build-coverage)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTARVELO_COVERAGE=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target firmware_tests
rm -rf "$build/profiles" "$build/coverage"
mkdir -p "$build/profiles"
# Every test runs in its own process: one raw profile each, merged afterwards.
(cd "$build" && LLVM_PROFILE_FILE="$PWD/profiles/%p.profraw" ctest -L firmware -j "${JOBS:-$(nproc)}" --timeout 600 >/dev/null) \
  || echo "coverage: some tests failed; the report covers what ran"
llvm-profdata merge -sparse -o "$build/profiles/firmware.profdata" "$build"/profiles/*.profraw
sources=(firmware)
llvm-cov show "$build/bin/firmware_tests" -instr-profile="$build/profiles/firmware.profdata" -format=html \
  -show-branches=count -show-line-counts-or-regions -output-dir="$build/coverage" "${sources[@]}"
llvm-cov report "$build/bin/firmware_tests" -instr-profile="$build/profiles/firmware.profdata" "${sources[@]}" | tail -1 \
  | awk '{ printf "firmware/: lines %s covered, branches %s covered\n", $10, $13 }'
echo "report: $build/coverage/index.html"
