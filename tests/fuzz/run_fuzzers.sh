#!/bin/bash
# Runs every libFuzzer binary of a fuzz build for a given time, FUZZ_JOBS at once, and prints the
# executions and findings of each. Corpora grow in BUILD/fuzz-corpus/<harness> (seeded from the
# repository's), each with its dictionary (dictionaries/<harness>.dict) where it has one; findings land
# in BUILD/fuzz-findings/<harness>/. Exit status 1 when anything was found.
#   run_fuzzers.sh BUILD SECONDS [harness...]
set -u
build=$1
seconds=$2
shift 2
jobs=${FUZZ_JOBS:-4}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/each_parallel.sh"

if [ $# -gt 0 ]; then
  names="$*"
else
  names=$(cd "$build/bin" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')
fi
[ -n "$names" ] || { echo "no fuzz_* binaries in $build/bin"; exit 2; }

run_one () {
  name=$1
  corpus="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  cp -n "$here/corpus/$name"/* "$corpus"/ 2>/dev/null
  dict=()
  [ -f "$here/dictionaries/$name.dict" ] && dict=(-dict="$here/dictionaries/$name.dict")
  "$build/bin/fuzz_$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" > "$build/fuzz-$name.log" 2>&1
}

# A harness's own exit status is not the verdict: its findings are counted below.
each_parallel "$jobs" run_one $names

status=0
printf '%-16s %14s %9s %8s\n' harness executions corpus findings
for name in $names; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$name.log" | tail -1)
  found=$(ls "$build/fuzz-findings/$name" 2>/dev/null | wc -l)
  corpus=$(ls "$build/fuzz-corpus/$name" | wc -l)
  printf '%-16s %14s %9s %8s\n' "$name" "${execs:-?}" "$corpus" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
