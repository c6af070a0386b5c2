#!/usr/bin/env bash
# Builds the benchmarks in a Release tree, runs them all and writes docs/benchmarks.md.
# Usage: scripts/bench.sh [build-dir]   (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target bench_tools
/usr/bin/python3 bench/report.py --build "$build" --out docs/benchmarks.md
