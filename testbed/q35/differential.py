#!/usr/bin/env python3
"""The simulator checked against real SMM: boots the q35 machine with its call log on and the same
platform in the simulator (scenarios/q35.toml), then compares the two logs call by call (service, the
arguments that decide the answer, the outputs the driver acts on, status, caller offset in the image)
over the boot and each SMI of the machine's story (the scenario raises the same ones, with the CPUs'
saved registers of each), and the legacy region E0000h-FFFFFh as the boot left it.

  differential.py RUN_SH ROM TARVELO_SIM SCENARIO FV

Ends "q35 differential: N calls agree (...; M outputs)", or prints the first differing call of each
side and fails.
"""
import json
import os
import subprocess
import sys
import tempfile

# The service table both machines read (format/services.h), as load_services reads it from the
# simulator: the arguments each machine logs, as positions in the simulator's argument list (the q35
# SMM core writes exactly these, in this order), of every service the q35 machine provides; and the
# results after which both machines write a service's outputs (" -> name=value ..." in the q35 log,
# "out" in the simulator's call event): a call among these without outputs means a log lost them,
# and the comparison would see nothing.
KEY_ARGS = {}
OUTPUTS_AFTER = {}


def load_services(tarvelo_sim):
    """Fills KEY_ARGS and OUTPUTS_AFTER from `tarvelo-sim --services --json`."""
    table = subprocess.run([tarvelo_sim, "--services", "--json"], capture_output=True, text=True)
    if table.returncode != 0:
        sys.exit(f"q35 differential: the simulator gave no service table (exit {table.returncode}):\n{table.stderr}")
    KEY_ARGS.clear()
    OUTPUTS_AFTER.clear()
    for line in table.stdout.splitlines():
        service = json.loads(line)
        if service["logged"]:
            KEY_ARGS[service["name"]] = service["args"]
        if service["outputs_after"]:
            OUTPUTS_AFTER[service["name"]] = set(service["outputs_after"])
    if not KEY_ARGS:
        sys.exit("q35 differential: the simulator's service table names no service the q35 machine logs")


REGION_BASE, REGION_SIZE = 0xE0000, 0x20000


def print_call(side, call, other):
    """One side of a difference: the call, with those of its outputs that differ from the other side's
    (by position; all of them when there is no other call), so that a far call's twelve registers do
    not hide the one that differs. The outputs go on a line of their own where one would be too long."""
    if call is None:
        print(f"  {side}: (no more calls)")
        return
    name, args, outputs, status, offset = call
    theirs = other[2] if other else []
    differing = [w for i, w in enumerate(outputs) if i >= len(theirs) or theirs[i] != w]
    if other and len(theirs) > len(outputs):
        differing.append(f"(no more outputs after {len(outputs)})")
    head, tail = f"  {side}: {name}({', '.join(args)})", f" = {status} @{offset}"
    out = f" -> {' '.join(differing)}" if differing else ""
    if len(head + out + tail) <= 120:
        print(head + out + tail)
    else:
        print(head + tail)
        print(f"      {out}")


def q35_call(words):
    """A call line of the q35 log, split into words: (service, arguments, outputs, status, offset)."""
    eq = words.index("=")
    arrow = words.index("->") if "->" in words[:eq] else eq
    return words[1], words[2:arrow], words[arrow + 1:eq], words[eq + 1], words[eq + 2][1:]


def pools_left(boot):
    """Boot-services pools the boot's calls left: the file buffers ReadFile handed out and the pools
    allocated, less those freed (the SMM pools are the driver's to keep)."""
    taken = freed = 0
    for name, _, _, status, _ in boot:
        if status == "EFI_SUCCESS" and name in ("gBS->AllocatePool", "Fv2->ReadFile"):
            taken += 1
        elif status == "EFI_SUCCESS" and name == "gBS->FreePool":
            freed += 1
    return taken - freed


def read_q35(path):
    """The q35 log: (the calls of the boot and of each SMI, region bytes)."""
    phases = [[]]
    region = bytearray(REGION_SIZE)
    with open(path, encoding="ascii", errors="replace") as log:
        for line in log:
            words = line.split()
            if not words:
                continue
            if words[0] == "call":
                phases[-1].append(q35_call(words))
            elif words[0] == "mem":
                at = int(words[1], 16) - REGION_BASE
                region[at:at + len(words[2]) // 2] = bytes.fromhex(words[2])
            elif words[0] == "#" and words[1] in ("entry", "smi"):
                phases.append([])
    if len(phases) < 2:
        sys.exit("q35 differential: the q35 log does not reach the end of the entry")
    return [phases[0]] + phases[2:], bytes(region)


def read_sim(events):
    """The simulator's log: the calls of the boot and of each SMI."""
    phases = [[]]
    for event in events:
        kind = event["event"]
        if kind == "call":
            name = event["name"]
            if name not in KEY_ARGS:
                sys.exit(f"q35 differential: no key arguments known for {name} (the service table, format/services.h, gives it none: add them there and to the q35 core)")
            if KEY_ARGS[name] and max(KEY_ARGS[name]) >= len(event["args"]):
                sys.exit(f"q35 differential: the service table logs argument {max(KEY_ARGS[name])} of {name}, "
                         f"its thunk passes {len(event['args'])} (format/services.h and the thunk disagree)")
            args = [event["args"][i] for i in KEY_ARGS[name]]
            offset = f"+{event['offset']:#x}" if "offset" in event else "-"
            phases[-1].append((name, args, event.get("out", []), event["status"], offset))
        elif kind in ("entry", "smi"):
            phases.append([])
    if len(phases) < 2:
        sys.exit("q35 differential: the simulator's run has no entry")
    # The calls of an SMI follow its event.
    return [phases[0]] + phases[2:]


def compare(what, q35, sim):
    for i in range(max(len(q35), len(sim))):
        a = q35[i] if i < len(q35) else None
        b = sim[i] if i < len(sim) else None
        if a != b:
            same_call = a and b and a[:2] + a[3:] == b[:2] + b[3:]
            how = f" ({a[0]}) hands back other outputs" if same_call else " differs"
            print(f"q35 differential: {what}, call {i + 1}{how}")
            print_call("q35", a, b)
            print_call("sim", b, a)
            return False
        name, _, outputs, status, _ = a
        if not outputs and status in OUTPUTS_AFTER.get(name, ()):
            print(f"q35 differential: {what}, call {i + 1} ({name}) = {status} has no outputs in either log")
            return False
    return True


def main():
    run_sh, rom, tarvelo_sim, scenario, fv = sys.argv[1:6]
    load_services(tarvelo_sim)
    with tempfile.TemporaryDirectory() as tmp:
        q35_log = os.path.join(tmp, "q35.log")
        sim_region = os.path.join(tmp, "sim-region.bin")
        q35 = subprocess.run([run_sh, "--smp", "2", "--call-log", q35_log, rom], capture_output=True, text=True)
        # A failed run of the machine still leaves its log: compare it, the calls say why.
        if q35.returncode != 0:
            verdict = [line for line in q35.stdout.splitlines() if line.startswith("q35: FAIL")]
            print("q35 differential: the q35 run failed" + (": " + verdict[0][:80] if verdict else ""))
        sim = subprocess.run([tarvelo_sim, "--json", "--trace", "--fv", fv, "--legacy-dump", sim_region, scenario],
                             capture_output=True, text=True)
        # Exit 1 (an expectation of the scenario failed) still leaves a log to compare: the calls say why.
        if sim.returncode not in (0, 1):
            sys.exit(f"q35 differential: the simulator could not run (exit {sim.returncode}):\n{sim.stderr}{sim.stdout[-2000:]}")
        q35_phases, q35_region = read_q35(q35_log)
        sim_phases = read_sim([json.loads(line) for line in sim.stdout.splitlines() if line.startswith("{")])
        with open(sim_region, "rb") as f:
            sim_region_bytes = f.read()

    # The scenario raises the story's SMIs, each with the saved registers the machine's CPUs hold then.
    smis = len(sim_phases) - 1
    agree = smis > 0 and len(q35_phases) - 1 == smis
    if not agree:
        print(f"q35 differential: the simulator raised {smis} SMIs, the machine {len(q35_phases) - 1}")
    for i in range(smis + 1):
        agree = agree and compare("boot" if i == 0 else f"SMI {i}", q35_phases[i], sim_phases[i])
    differing = [i for i in range(REGION_SIZE) if q35_region[i] != sim_region_bytes[i]]
    if differing:
        at = differing[0]
        print(f"q35 differential: the legacy region differs in {len(differing)} bytes, the first at {REGION_BASE + at:05X}: "
              f"q35 {q35_region[at]:02X}, sim {sim_region_bytes[at]:02X}")
    if sim.returncode != 0:
        print("q35 differential: the simulator's run failed its scenario's expectations")
    if not agree or differing or sim.returncode != 0 or q35.returncode != 0:
        return 1
    boot, in_smis = len(sim_phases[0]), sum(len(p) for p in sim_phases[1:])
    outputs = sum(len(call[2]) for phase in sim_phases for call in phase)
    print(f"q35 differential: {boot + in_smis} calls agree ({boot} of the boot, {in_smis} in {smis} SMIs; "
          f"{outputs} outputs), E0000-FFFFF the same")
    return 0


if __name__ == "__main__":
    sys.exit(main())
