#!/usr/bin/env python3
"""The single-fault sweep on the real machine: each service call of the driver's boot fails alone, with
its natural error (smm/CallLog.h)
(run.sh --fault N, handed to the SMM core over fw_cfg), the runs in parallel QEMUs. A run survives
when the planned call failed ("[injected]" in its call log), no exception reached SMM, the machine
neither hung nor reset, SMRAM and the legacy region ended locked, the entry returned a clean status
(EFI_SUCCESS or a named error), a failed entry left no software SMI handler registered, and every
boot-services pool the boot took (the hook file's buffer among them) was given back.

  fault_sweep.py RUN_SH ROM [JOBS]

Ends "q35 faults: N survived"; every run that did not survive is named with its call and why.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

import differential

CLEAN_STATUS = re.compile(r"^  entry status (EFI_SUCCESS|EFI_[A-Z_]+)$", re.M)


def run(run_sh, rom, tmp, fault):
    log = os.path.join(tmp, f"calls-{fault}.log")
    args = [run_sh, "--smp", "2", "--call-log", log, rom]
    if fault:
        args[1:1] = ["--fault", str(fault)]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    with open(log, encoding="ascii", errors="replace") as f:
        calls = f.read()
    return out, calls


def boot_calls(calls):
    boot = calls.split("# entry returned")[0]
    return [line.split()[1] for line in boot.splitlines() if line.startswith("call ")]


def judge(out, calls, fault):
    """Why the run did not survive, or None."""
    injected = [line for line in calls.splitlines() if line.endswith("[injected]")]
    if len(injected) != 1 or boot_calls(calls)[fault - 1:fault] != [injected[0].split()[1]]:
        return "the planned call did not fail"
    if "exception in SMM" in out:
        return next(line for line in out.splitlines() if "exception in SMM" in line)
    for ending in ("no verdict within", "reset or shut down without a verdict", "QEMU ended with status"):
        if ending in out:
            return f"the machine: {ending}"
    if "\nSMRAM: locked" not in out:
        return "SMRAM not locked"
    if "\nlegacy region E0000-FFFFF: locked" not in out:
        return "the legacy region not locked"
    if not CLEAN_STATUS.search(out):
        status = re.search(r"^  entry status (.*)$", out, re.M)
        return "entry status " + (status.group(1) if status else "missing")
    # What the entry leaves, as the simulator's sweeps judge it: no handler after a failed entry, and
    # every boot-services pool returned (but where the planned call was the FreePool itself).
    verdict = re.search(r"^# verdict entry (\S+) handlers (\d+)$", calls, re.M)
    if not verdict:
        return "the call log holds no verdict of the entry"
    if verdict.group(1) != "EFI_SUCCESS" and verdict.group(2) != "0":
        count = verdict.group(2)
        return f"a failed entry ({verdict.group(1)}) left {count} software SMI handler{'' if count == '1' else 's'} registered"
    left = pools_left(calls)
    if left and injected[0].split()[1] != "gBS->FreePool":
        return f"the boot left {left} boot-services pool{'s' if left != 1 else ''} allocated"
    return None


def pools_left(calls):
    """The boot-services pools the boot took (AllocatePool, and the buffer ReadFile hands out) less
    those it gave back."""
    lines = (line.split() for line in calls.split("# entry returned")[0].splitlines())
    return differential.pools_left([differential.q35_call(words) for words in lines if words[:1] == ["call"] and "=" in words])


def main():
    run_sh, rom = sys.argv[1:3]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else os.cpu_count() or 2
    with tempfile.TemporaryDirectory() as tmp:
        out, calls = run(run_sh, rom, tmp, 0)
        names = boot_calls(calls)
        if "q35: PASS" not in out or not names:
            sys.exit("q35 faults: the clean boot did not pass or made no calls")
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            runs = list(pool.map(lambda n: run(run_sh, rom, tmp, n), range(1, len(names) + 1)))
    failed = []
    for fault, (out, calls) in enumerate(runs, 1):
        why = judge(out, calls, fault)
        if why:
            failed.append(f"  call {fault} {names[fault - 1]}: {why[:80]}")
    survived = len(names) - len(failed)
    print(f"q35 faults: {len(names)} calls of the boot failed one at a time, {jobs} QEMUs at once")
    print("\n".join(failed) if failed else "", end="\n" if failed else "")
    print(f"q35 faults: {survived} survived" + (f", {len(failed)} did not" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
