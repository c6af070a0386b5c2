#!/usr/bin/env python3
"""The q35 machine at every CPU count: run.sh --smp N, RUNS times for each N, in parallel QEMUs. A
run passes when run.sh does (its checks include that the hook's SMI raised from CPU 0 and from the
first, the middle and the last application processor is each matched to the CPU that raised it).
Then one run per N with --count-steps gives the driver's SMI handler cost in real SMM for each CPU
that raised an SMI: its instructions single-stepped, those in the driver's image and all of them (the
SMM core's services included).

  smp_sweep.py RUN_SH ROM [--runs R] [--jobs J] [--cpus 1,2,3,...]

Ends "q35 smp: all M runs passed" (exit 0) or names every run that did not pass (exit 1).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

CPUS = [1, 2, 3, 4, 8, 16, 32, 64]
FAIL = re.compile(r"^(q35: FAIL: .*|  check failed: .*)$", re.M)
# The SMIs whose handler cost is told: raised by a CPU whose save state matches, or by CPU 0 with
# BX clear, which no CPU matches (every CPU scanned).
RAISED = re.compile(r"^(?:SMI 0xC1 raised on CPU (\d+) \(AL=C1, BX=00B2|INT 15h 5F12h on CPU (\d+)|SMI 0xC1 raised on CPU 0 (with BX=0000))")
STEPS = re.compile(r"^  handler: (\d+) driver instructions, (\d+) in all")


def run(run_sh, rom, cpus, *extra):
    # Single-stepped handlers take long with many CPUs (a 64-CPU counted run about 45 s on a loaded host).
    env = dict(os.environ, Q35_TIMEOUT="300") if "--count-steps" in extra else None
    done = subprocess.run([run_sh, "--smp", str(cpus), *extra, rom], capture_output=True, text=True, env=env)
    return done.returncode, done.stdout


def costs(out):
    """(matching CPU or "none", driver instructions, all instructions) for each SMI told."""
    found, cpu = [], None
    for line in out.splitlines():
        raised = RAISED.match(line)
        if raised:
            cpu = "none" if raised.group(3) else int(raised.group(1) or raised.group(2))
            continue
        steps = STEPS.match(line)
        if steps and cpu is not None:
            found.append((cpu, int(steps.group(1)), int(steps.group(2))))
            cpu = None
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run_sh")
    parser.add_argument("rom")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cpus", default=",".join(map(str, CPUS)))
    args = parser.parse_args()
    counts = [int(c) for c in args.cpus.split(",")]

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = {(n, i): pool.submit(run, args.run_sh, args.rom, n) for n in counts for i in range(args.runs)}
        counted = {n: pool.submit(run, args.run_sh, args.rom, n, "--count-steps") for n in counts}
    failed = 0
    print("| CPUs | runs | passed |")
    print("|---|---|---|")
    for n in counts:
        passed = 0
        for i in range(args.runs):
            rc, out = jobs[(n, i)].result()
            if rc == 0:
                passed += 1
            else:
                failed += 1
                reason = FAIL.findall(out)
                print(f"  --smp {n} run {i + 1}: {reason[0] if reason else 'no verdict (exit %d)' % rc}", file=sys.stderr)
        print(f"| {n} | {args.runs} | {passed} |")

    print()
    print("| CPUs | matching CPU | driver instructions | all instructions (SMM core's services included) |")
    print("|---|---|---|---|")
    for n in counts:
        rc, out = counted[n].result()
        if rc != 0:
            failed += 1
            reason = FAIL.findall(out)
            print(f"  --smp {n} --count-steps: {reason[0] if reason else 'no verdict (exit %d)' % rc}", file=sys.stderr)
            continue
        seen = set()
        for cpu, driver, total in costs(out):
            if cpu not in seen:
                seen.add(cpu)
                print(f"| {n} | {cpu} | {driver} | {total} |")

    total = len(counts) * (args.runs + 1)
    if failed:
        print(f"q35 smp: {failed} of {total} runs failed")
        return 1
    print(f"q35 smp: all {total} runs passed ({args.runs} at each of {len(counts)} CPU counts, and one counted run each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
