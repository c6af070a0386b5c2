#!/usr/bin/env python3
"""Generated platforms run on both platforms: the simulator (native and emulated engines) and the q35
machine boot each platform a seeded generator writes, and their verdicts are compared: the service
calls with their arguments and outputs, the entry status, E0000h-FFFFFh as the boot left it, the
handlers registered, the boot-services pools left, the region's lock, every SMI's status and matched
CPU. Each platform also carries what the driver must do on it (the generator's own account of the
driver's rules), which q35's checks and the simulator's expectations hold both to, so that a driver
that does the wrong thing on both is still caught.

  generated.py --build BUILD [--count N] [--seed S] [--jobs J] [--only I] [--keep DIR]

The dimensions (generate() says which values each takes): the volume's file system (FFS2, FFS3) and
erase polarity, the hook file missing, once, twice, deleted (alone or before a valid copy), before or
after the driver, its file type, its first section's type, the contents' size (0 to 13 bytes, the
image alone, padded, followed by further sections), and what the section header names (3, 14, fewer
bytes than the contents, exactly them, more, the extended form).

Ends "sim vs q35: N generated platforms agree (K calls, ...)", or lists each platform that differs
(its index; --only I runs it alone, --keep DIR keeps its files) and fails.
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import differential  # noqa: E402
import pi_volume  # noqa: E402

# The machine's ROM layout (testbed/q35/CMakeLists.txt, Q35_LAYOUT): the volume's room and the
# directory word that gives its size.
ROM_FV, ROM_CSM16, ROM_DIRECTORY = 0x30000, 0x40000, 0x6F000
DIRECTORY_VOLUME_SIZE = ROM_DIRECTORY + 12

SECTION_RAW, SECTION_FREEFORM_SUBTYPE_GUID, SECTION_PE32, SECTION_USER_INTERFACE = 0x19, 0x18, 0x10, 0x15
SECTION_COMPRESSION, SECTION_GUID_DEFINED, SECTION_DISPOSABLE = 0x01, 0x02, 0x03
FILE_RAW, FILE_FREEFORM = 0x01, 0x02
STATE_VALID, STATE_DELETED = 0x07, 0x17


class Parts:
    """What every platform is made of: the driver's FFS file and the hook image, as the build wrote them."""

    def __init__(self, build):
        image = os.path.join(build, "image")
        with open(os.path.join(image, "Tarvelo.ffs"), "rb") as f:
            self.driver = f.read()
        with open(os.path.join(image, "Int15Hook.ffs"), "rb") as f:
            hook_file = f.read()
        with open(os.path.join(image, "Int15Hook.bin"), "rb") as f:
            self.hook = f.read()
        import uuid
        self.hook_name = uuid.UUID(bytes_le=hook_file[:16])


def generate(seed, index):
    """Platform `index` of the sample `seed`: the same pair always gives the same platform."""
    r = random.Random(f"{seed}/{index}")
    p = {
        "fs": r.choice(["FFS2", "FFS3"]),
        "polarity": r.choice([0, 1]),
        "hook": r.choices(["once", "missing", "twice", "deleted", "deleted-then-valid"], [8, 1, 2, 1, 2])[0],
        "hook_first": r.random() < 0.3,
        "file_type": r.choice([FILE_FREEFORM, FILE_RAW]),
        "section_type": r.choices([SECTION_RAW, SECTION_FREEFORM_SUBTYPE_GUID, SECTION_PE32, SECTION_USER_INTERFACE, SECTION_COMPRESSION,
                                   SECTION_GUID_DEFINED, SECTION_DISPOSABLE, r.randrange(256)], [6, 1, 1, 1, 1, 1, 1, 2])[0],
        "contents": r.choices(["image", "padded", "sections", "short"], [4, 3, 3, 2])[0],
        "header": r.choices(["exact", "3", "14", "fewer", "more", "extended"], [6, 1, 1, 2, 1, 1])[0],
    }
    p["pad"] = r.randrange(1, 0x4000) if p["contents"] == "padded" else 0
    p["short"] = r.randrange(0, 14) if p["contents"] == "short" else 0
    p["further"] = [(r.choice([SECTION_RAW, SECTION_USER_INTERFACE, SECTION_COMPRESSION, r.randrange(256)]), r.randrange(0, 64))
                    for _ in range(r.randrange(1, 4))] if p["contents"] == "sections" else []
    p["more"] = r.choice([1, 2, 3, 4, 0x100, 0xFFFF]) if p["header"] == "more" else 0
    p["fewer"] = r.random()
    p["second_pad"] = r.randrange(0, 64)
    return p


def hook_contents(p, image, pad=None):
    """The hook file's contents: the first section (its header as the platform names it) and what follows."""
    if p["contents"] == "short":
        body = bytes((0x5A + i) & 0xFF for i in range(p["short"]))
        return body
    data = image + bytes(0x90 for _ in range(p["pad"] if pad is None else pad))
    extended = p["header"] == "extended"
    head = 8 if extended else 4
    tail = b""
    for stype, length in p["further"]:
        tail += bytes(-(head + len(data) + len(tail)) % 4) + pi_volume.section(stype, bytes(range(length)))
    total = head + len(data) + len(tail)
    named = {"exact": head + len(data), "3": 3, "14": 14, "fewer": 4 + int(p["fewer"] * max(0, len(data) - 1)),
             "more": total + p["more"], "extended": 0xFFFFFF}[p["header"]]
    header = min(named, 0xFFFFFF).to_bytes(3, "little") + bytes([p["section_type"]])
    if extended:
        header += (head + len(data)).to_bytes(4, "little")
    return header + data + tail


def build_volume(p, parts):
    """The platform's volume: the driver and the hook file(s) as the platform places them."""
    fs = pi_volume.FFS2 if p["fs"] == "FFS2" else pi_volume.FFS3
    first = hook_contents(p, parts.hook)
    hooks = []
    if p["hook"] in ("once", "twice"):
        hooks.append((first, STATE_VALID))
    if p["hook"] == "twice":
        hooks.append((hook_contents(p, parts.hook, p["second_pad"]), STATE_VALID))
    if p["hook"] in ("deleted", "deleted-then-valid"):
        hooks.append((hook_contents(p, parts.hook, p["second_pad"]), STATE_DELETED))
    if p["hook"] == "deleted-then-valid":
        hooks.append((first, STATE_VALID))
    files = [pi_volume.ffs_file(parts.hook_name, p["file_type"], body, state_bits=state, polarity=p["polarity"]) for body, state in hooks]
    driver = redo_state(parts.driver, p["polarity"])
    files = files + [driver] if p["hook_first"] else [driver] + files
    used = 0x48 + sum(pi_volume.align(len(f), 8) for f in files) + 8
    length = pi_volume.align(used, 0x1000)
    return pi_volume.volume(files, length=length, polarity=p["polarity"], fs=fs)


def redo_state(ffs, polarity):
    """The driver's FFS file (written for erase polarity 1) with its state for the platform's polarity."""
    out = bytearray(ffs)
    out[23] = 0xF8 if polarity else 0x07
    return bytes(out)


def expected(p, parts):
    """What the driver must do on the platform: (entry status, far calls, BIOS allocated); None when
    the platform itself must refuse the volume (two files of one name), before any driver starts."""
    if p["hook"] == "twice":
        return None, 0, False
    if p["hook"] in ("missing", "deleted"):
        return "EFI_NOT_FOUND", 0, False
    contents = hook_contents(p, parts.hook)
    if len(contents) < 14 or len(contents) > 0xFFFF:
        return "EFI_BAD_BUFFER_SIZE", 0, False
    named = int.from_bytes(contents[:3], "little")
    if named == 0xFFFFFF:
        return "EFI_BAD_BUFFER_SIZE", 0, False
    if named > len(contents):
        return "EFI_VOLUME_CORRUPTED", 0, False
    if contents[3] in (SECTION_COMPRESSION, SECTION_GUID_DEFINED, SECTION_DISPOSABLE):
        return "EFI_UNSUPPORTED", 0, False
    return "EFI_SUCCESS", 2, True


def scenario_text(story, status):
    """The simulator's scenario for the platform: the q35 story and its expectations on success; on a
    refusal the boot alone (q35 raises no SMI then), with what a refusal leaves."""
    if status == "EFI_SUCCESS":
        return story
    head = story[:story.index("[[step]]")]
    return head + (f'[expect]\nentry_status = "{status}"\nhook_installed = false\nhandler_registered = false\n'
                   f'region_locked = true\n')


def sim_verdict(events):
    """The simulator's verdicts besides the calls."""
    v = {"entry": None, "handlers": 0, "locked": None, "smis": []}
    for e in events:
        kind = e["event"]
        if kind == "entry":
            v["entry"] = e["status"]
        elif kind == "handler":
            v["handlers"] = 1 if e.get("registered") else 0
        elif kind == "region":
            v["locked"] = bool(e.get("present") and e.get("locked"))
        elif kind == "smi":
            matched = e.get("matched_cpu", -1)
            if e.get("handlers", 0) == 0:
                v["smis"].append(f"{e['value']:02X} no handler")
            else:
                v["smis"].append(f"{e['value']:02X} {e['result']} matched {'none' if matched in (-1, None) else matched}")
    return v


def q35_verdict(log_path, serial):
    v = {"entry": None, "handlers": None, "locked": None, "smis": []}
    with open(log_path, encoding="ascii", errors="replace") as log:
        for line in log:
            words = line.split()
            if words[:3] == ["#", "verdict", "entry"]:
                v["entry"], v["handlers"] = words[3], int(words[5])
            elif words[:3] == ["#", "verdict", "smi"]:
                v["smis"].append(" ".join(words[3:]))
    for line in serial.splitlines():
        if line.startswith("legacy region E0000-FFFFF: "):
            v["locked"] = line.split(": ", 1)[1].startswith("locked")
    return v


def pools_left(phases):
    """Boot-services pools the boot left: the file buffers ReadFile handed out and the pools allocated,
    less those freed (the SMM pools are the driver's to keep)."""
    taken = freed = 0
    for name, _, _, status, _ in phases[0]:
        if status == "EFI_SUCCESS" and name in ("gBS->AllocatePool", "Fv2->ReadFile"):
            taken += 1
        elif status == "EFI_SUCCESS" and name == "gBS->FreePool":
            freed += 1
    return taken - freed


def run_sim(args, fv, scenario, engine, tmp):
    region = os.path.join(tmp, f"sim-{engine}-region.bin")
    sim = subprocess.run([args.sim, "--json", "--trace", "--engine", engine, "--fv", fv, "--legacy-dump", region, scenario],
                         capture_output=True, text=True)
    if sim.returncode not in (0, 1):
        return None, f"the simulator ({engine}) could not run (exit {sim.returncode}): {sim.stderr.strip()[-300:]}"
    events = [json.loads(line) for line in sim.stdout.splitlines() if line.startswith("{")]
    failed = [e for e in events if e["event"] == "expectation" and not e["held"]]
    with open(region, "rb") as f:
        region_bytes = f.read()
    return {"phases": read_sim_phases(events), "region": region_bytes, "verdict": sim_verdict(events),
            "failed": [f"{e['what']}: expected {e['expected']}, got {e['actual']}" for e in failed], "exit": sim.returncode}, None


def read_sim_phases(events):
    phases = [[]]
    for event in events:
        if event["event"] == "call":
            args = [event["args"][i] for i in differential.KEY_ARGS[event["name"]]]
            offset = f"+{event['offset']:#x}" if "offset" in event else "-"
            phases[-1].append((event["name"], args, event.get("out", []), event["status"], offset))
        elif event["event"] in ("entry", "smi"):
            phases.append([])
    return [phases[0]] + phases[2:] if len(phases) > 1 else phases


def first_difference(a, b):
    """The first call two runs tell differently, as text, or None."""
    if len(a) != len(b):
        return f"{len(a) - 1} SMIs against {len(b) - 1}"
    for phase, (x, y) in enumerate(zip(a, b)):
        for i in range(max(len(x), len(y))):
            cx = x[i] if i < len(x) else None
            cy = y[i] if i < len(y) else None
            if cx != cy:
                where = "boot" if phase == 0 else f"SMI {phase}"
                return f"{where}, call {i + 1}: {cx} against {cy}"
    return None


def run_one(args, parts, story, index):
    """Platform `index` on the three engines: (findings, figures)."""
    p = generate(args.seed, index)
    status, far_calls, allocated = expected(p, parts)
    tmp = tempfile.mkdtemp(prefix=f"generated-{index}-")
    try:
        fv = os.path.join(tmp, "platform.fv")
        rom = os.path.join(tmp, "platform.rom")
        scenario = os.path.join(tmp, "platform.toml")
        volume = build_volume(p, parts)
        with open(fv, "wb") as f:
            f.write(volume)
        image = bytearray(args.rom_bytes)
        if len(volume) > ROM_CSM16 - ROM_FV:
            return [f"platform {index}: its volume ({len(volume)} bytes) does not fit the machine's ROM"], None
        image[ROM_FV:ROM_CSM16] = volume + b"\xFF" * (ROM_CSM16 - ROM_FV - len(volume))
        image[DIRECTORY_VOLUME_SIZE:DIRECTORY_VOLUME_SIZE + 4] = len(volume).to_bytes(4, "little")
        with open(rom, "wb") as f:
            f.write(image)
        with open(scenario, "w") as f:
            f.write(scenario_text(story, status))

        if status is None:
            return [f"platform {index} ({describe(p)}): {f}" for f in refused_volume(args, fv, rom, scenario, story)], {"calls": 0, "smis": 0, "status": "volume refused"}
        findings = []
        q35_log = os.path.join(tmp, "q35.log")
        variant = [] if status == "EFI_SUCCESS" else ["--variant", f"refused:{status[4:]}:{far_calls}:{1 if allocated else 0}"]
        q35 = subprocess.run([args.run_sh, "--smp", "2", "--call-log", q35_log] + variant + [rom], capture_output=True, text=True)
        if q35.returncode != 0:
            fails = [line for line in q35.stdout.splitlines() if line.startswith("q35: FAIL")]
            findings.append(f"q35's checks: {fails[0] if fails else 'exit ' + str(q35.returncode)}")
        try:
            q35_phases, q35_region = differential.read_q35(q35_log)
        except SystemExit as e:
            return [f"platform {index}: {e}"] + findings, None
        q = q35_verdict(q35_log, q35.stdout)
        if q["entry"] != status:
            findings.append(f"q35: entry status {q['entry']}, the platform asks {status}")
        if q["locked"] is not True:
            findings.append("q35: the region is not locked after the boot")

        runs = {}
        for engine in ("native", "emulated"):
            run, error = run_sim(args, fv, scenario, engine, tmp)
            if error:
                findings.append(error)
                continue
            runs[engine] = run
            for failed in run["failed"]:
                findings.append(f"sim ({engine}) expectation: {failed}")
            diff = first_difference(q35_phases, run["phases"])
            if diff:
                findings.append(f"calls, q35 against sim ({engine}): {diff}")
            if run["region"] != q35_region:
                at = next(i for i in range(len(q35_region)) if run["region"][i] != q35_region[i])
                findings.append(f"E0000-FFFFF, q35 against sim ({engine}): first difference at {0xE0000 + at:05X}")
            sv = run["verdict"]
            for what in ("entry", "handlers", "locked", "smis"):
                if sv[what] != q[what]:
                    findings.append(f"{what}, q35 against sim ({engine}): {q[what]} against {sv[what]}")
            if pools_left(run["phases"]) != pools_left(q35_phases):
                findings.append(f"boot pools left, q35 against sim ({engine}): {pools_left(q35_phases)} against {pools_left(run['phases'])}")
        left = pools_left(q35_phases)
        if left != 0:
            findings.append(f"the boot left {left} boot-services pools")
        if args.keep and findings:
            kept = os.path.join(args.keep, f"platform-{index}")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(tmp, kept)
        calls = sum(len(phase) for phase in q35_phases)
        figures = {"calls": calls, "smis": len(q35_phases) - 1, "status": status}
        return [f"platform {index} ({describe(p)}): {f}" for f in findings], figures
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def refused_volume(args, fv, rom, scenario, story):
    """A volume both platforms must refuse: q35 starts no driver, the simulator will not boot it."""
    findings = []
    with open(scenario, "w") as f:
        f.write(story)
    q35 = subprocess.run([args.run_sh, "--smp", "1", "--expect-fail", "no driver was started from the volume", rom],
                         capture_output=True, text=True)
    if q35.returncode != 0:
        findings.append("q35 started a driver from a volume holding two files of one name")
    for engine in ("native", "emulated"):
        sim = subprocess.run([args.sim, "--engine", engine, "--fv", fv, scenario], capture_output=True, text=True)
        if sim.returncode != 2 or "a second file of this name" not in sim.stderr:
            findings.append(f"the simulator ({engine}) booted a volume holding two files of one name (exit {sim.returncode})")
    return findings


def describe(p):
    text = f"{p['fs']} polarity {p['polarity']}, hook {p['hook']}{' first' if p['hook_first'] else ''}, file type {p['file_type']:#x}, " \
           f"section {p['section_type']:#04x}, {p['contents']}"
    if p["contents"] == "short":
        text += f" {p['short']} bytes"
    elif p["contents"] == "padded":
        text += f" +{p['pad']}"
    elif p["contents"] == "sections":
        text += " " + ",".join(f"{t:#x}/{n}" for t, n in p["further"])
    return text + f", header {p['header']}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build tree (its image/, q35/ and bin/)")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--only", type=int, help="run this platform of the sample alone, and say what it is")
    parser.add_argument("--keep", help="keep the files of each differing platform here")
    parser.add_argument("--rom", help="the q35 ROM to put each volume into (default BUILD/q35/q35.rom)")
    args = parser.parse_args()
    args.run_sh = os.path.join(HERE, "run.sh")
    args.sim = os.path.join(args.build, "bin", "tarvelo-sim")
    with open(args.rom or os.path.join(args.build, "q35", "q35.rom"), "rb") as f:
        args.rom_bytes = f.read()
    parts = Parts(args.build)
    with open(os.path.join(SOURCE, "scenarios", "q35.toml")) as f:
        story = f.read()
    indices = [args.only] if args.only is not None else list(range(args.count))
    if args.only is not None:
        p = generate(args.seed, args.only)
        print(f"platform {args.only} of seed {args.seed}: {describe(p)}; the driver must answer {expected(p, parts)[0]}")

    start = time.monotonic()
    findings, calls, smis, statuses = [], 0, 0, {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for found, figures in pool.map(lambda i: run_one(args, parts, story, i), indices):
            findings += found
            if figures:
                calls += figures["calls"]
                smis += figures["smis"]
                statuses[figures["status"]] = statuses.get(figures["status"], 0) + 1
    seconds = time.monotonic() - start
    outcomes = ", ".join(f"{n} {s}" for s, n in sorted(statuses.items(), key=lambda kv: -kv[1]))
    if findings:
        for f in findings:
            print(f)
        platforms = len({f.split(" ", 2)[1] for f in findings})
        print(f"sim vs q35: {platforms} of {len(indices)} generated platforms differ or fail (seed {args.seed}, {seconds:.1f} s)")
        return 1
    print(f"sim vs q35: {len(indices)} generated platforms agree ({calls} calls, {smis} SMIs; entries {outcomes}; "
          f"seed {args.seed}, {seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
