#!/usr/bin/env python3
"""Generated platforms run on both platforms: the simulator (native and emulated engines) and the q35
machine boot each platform a seeded generator writes, and their verdicts are compared: the service
calls with their arguments and outputs, the entry status, E0000h-FFFFFh as the boot left it, the
handlers registered, the boot-services pools left, the region's lock, every SMI's status and matched
CPU. Each platform also carries what the driver must do on it (the generator's own account of the
driver's rules), which q35's checks and the simulator's expectations hold both to, so that a driver
that does the wrong thing on both is still caught.

  generated.py --build BUILD [--count N] [--seed S] [--jobs J] [--only I] [--keep DIR]

The dimensions (generate() says which values each takes; docs/q35.md lists them): the volume's file
system (FFS2, FFS3) and erase polarity, the hook file missing, once, twice, deleted (alone or before a
valid copy), before or after the driver, its file type, its first section's type, the contents' size
(0 to 13 bytes, the image alone, padded, followed by further sections), what the section header names
(3, 14, fewer bytes than the contents, exactly them, more, the extended form); the Compatibility16
BIOS's table (moved up to FFFF0h or below FE000h, decoys, checksum, length); further SMIs with
generated RAX and RBX.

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
ROM_FV, ROM_FV_END, ROM_CSM16, ROM_DIRECTORY = 0x30000, 0x50000, 0x54000, 0x6F000
DIRECTORY_VOLUME_SIZE = ROM_DIRECTORY + 12

SECTION_RAW, SECTION_FREEFORM_SUBTYPE_GUID, SECTION_PE32, SECTION_USER_INTERFACE = 0x19, 0x18, 0x10, 0x15
SECTION_COMPRESSION, SECTION_GUID_DEFINED, SECTION_DISPOSABLE = 0x01, 0x02, 0x03
FILE_RAW, FILE_FREEFORM = 0x01, 0x02
STATE_VALID, STATE_DELETED = 0x07, 0x17
HOOK_IMAGE_SIZE = 221  # Int15Hook.bin; Parts checks the build's is this size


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
        if len(self.hook) != HOOK_IMAGE_SIZE:
            sys.exit(f"generated.py: the hook image has {len(self.hook)} bytes, HOOK_IMAGE_SIZE says {HOOK_IMAGE_SIZE}")
        import uuid
        self.hook_name = uuid.UUID(bytes_le=hook_file[:16])
        # Our Compatibility16 BIOS (64 KiB at F0000h) and its table; the paragraphs after the table
        # that hold nothing, where a platform may put it instead (FFFF0h, its reset vector, as well).
        with open(os.path.join(image, "Compatibility16.bin"), "rb") as f:
            self.csm16 = f.read()
        self.table_at = self.csm16.index(b"IFE$")
        self.table = self.csm16[self.table_at:self.table_at + self.csm16[self.table_at + 5]]
        after = pi_volume.align(self.table_at + len(self.table), 16)
        self.free = [a for a in range(max(after, 0xE000), 0xFFF0, 16) if self.csm16[a:a + 16] == bytes(16)]
        # Below FE000h: the F0000h block's free space the BIOS hands out (its upper part, which the
        # driver's allocation in the E0000h block leaves alone).
        self.low = list(range(0xC000, 0xE000 - len(self.table) + 1, 16))


PARTS = None
WITH_UNLOCK = False


def smi_registers(r):
    """RAX and RBX of a further SMI raised on CPU 0 (AL its value): the hook's value or another, higher
    bytes clear or not; BX the port, BL the port with BH not 0, the port with higher bytes set, or
    another (below 2**63: the scenario's TOML integers are signed). Not 02h or 03h: QEMU's ICH9 takes
    those two APM_CNT values as ACPI enable and disable and raises no SMI for them."""
    al = 0xC1 if r.random() < 0.75 else r.choice([b for b in range(256) if b not in (0xC1, 0x02, 0x03)])
    rax = al | (r.getrandbits(55) << 8 if r.random() < 0.5 else 0)
    bx = r.choices(["port", "BL", "upper", "other"], [3, 2, 2, 1])[0]
    rbx = {"port": 0xB2, "BL": (r.randrange(1, 256) << 8) | 0xB2, "upper": 0xB2 | (r.getrandbits(47) << 16),
           "other": r.choice([b for b in range(0x10000) if b != 0xB2])}[bx]
    return rax, rbx


def smi_verdict(rax, rbx):
    """What the handler must answer for an SMI raised on CPU 0 with these registers (the other CPU holds
    zeros): as the q35 log's verdict notes say it."""
    if rax & 0xFF != 0xC1:
        return f"{rax & 0xFF:02X} no handler"
    return "C1 EFI_SUCCESS matched 0" if rbx & 0xFFFF == 0xB2 else "C1 EFI_NOT_FOUND matched none"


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
        "contents": r.choices(["image", "padded", "sections", "short", "largest", "too-large"], [4, 3, 3, 2, 1, 1])[0],
        "header": r.choices(["exact", "3", "14", "fewer", "more", "extended"], [6, 1, 1, 2, 1, 1])[0],
    }
    p["table"] = r.choices(["kept", "first-free", "free", "FFFF0", "low"], [5, 1, 2, 2, 1])[0]
    p["table_pick"] = r.random()
    p["decoy"] = r.choices(["none", "misaligned", "partial", "low"], [5, 1, 1, 1])[0]
    p["decoy_pick"] = r.random()
    p["checksum"] = r.choices(["good", "bad"], [4, 1])[0] if p["table"] != "low" else "good"
    p["length"] = r.choices(["good", 0, 3, 16, 0xC0], [6, 1, 1, 1, 1])[0] if p["table"] != "low" else "good"
    # A failed UnLock is left out of the sample: there the simulator's 16-bit engine stops the BIOS at
    # its first write into the still read-only region (the far call answers TRUE, the driver
    # EFI_OUT_OF_RESOURCES), where the chipset drops the write and the BIOS answers its room (q35: the
    # driver's copy is dropped, EFI_WRITE_PROTECTED). --faults-with-unlock draws it as well.
    p["fault"] = r.choices(["none", "allocation", "init", "unlock", "lock"], [12, 1, 1, 1 if WITH_UNLOCK else 0, 1])[0]
    p["smis"] = [smi_registers(r) for _ in range(r.choices([0, 1, 2, 3, 4], [2, 2, 2, 1, 1])[0])]
    p["pad"] = r.randrange(1, 0x4000) if p["contents"] == "padded" else 0
    # The contents' largest size the 16-bit allocation request can carry, and one byte more.
    if p["contents"] in ("largest", "too-large"):
        p["pad"] = (0xFFFF if p["contents"] == "largest" else 0x10000) - (8 if p["header"] == "extended" else 4) - HOOK_IMAGE_SIZE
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


def table_address(p, parts):
    """Where in the BIOS (offset from F0000h) the platform's table lies."""
    if p["table"] == "kept":
        return parts.table_at
    if p["table"] == "first-free":
        return parts.free[0]
    if p["table"] == "FFFF0":
        return 0xFFF0
    if p["table"] == "low":
        return parts.low[int(p["table_pick"] * len(parts.low))]
    fits = [a for a in parts.free if a + len(parts.table) <= 0xFFF0]
    return fits[int(p["table_pick"] * len(fits))]


def build_csm16(p, parts):
    """The platform's Compatibility16 BIOS: ours with its table moved, its checksum or length changed,
    and decoys the driver's search must pass over."""
    bios = bytearray(parts.csm16)
    table = bytearray(parts.table)
    bios[parts.table_at:parts.table_at + len(table)] = bytes(len(table))
    if p["length"] != "good":
        table[5] = p["length"]
    table[4] = 0
    table[4] = (-sum(table)) & 0xFF
    if p["checksum"] == "bad":
        table[4] ^= 0x5A
    at = table_address(p, parts)
    room = min(len(table), 0x10000 - at)
    bios[at:at + room] = table[:room]
    # Decoys in free paragraphs other than the table's: a signature off the 16-byte step, three of its
    # four bytes on the step, or a sound table naming another dispatcher below FE000h (which a CSM
    # would take were there none from FE000h up).
    taken = range(at - 16, at + len(table) + 16)
    if p["decoy"] in ("misaligned", "partial"):
        spots = [a for a in parts.free if a not in taken and a + 32 <= 0xFFF0] or [parts.free[-1]]
        spot = spots[int(p["decoy_pick"] * len(spots))]
        if p["decoy"] == "misaligned":
            bios[spot + 8:spot + 24] = b"IFE$" + bytes(8) + bytes([0x00, 0xF0, 0x00, 0x00])
        else:
            bios[spot:spot + 16] = b"IFE" + bytes(9) + bytes([0x00, 0xF0, 0x00, 0x00])
    elif p["decoy"] == "low" and p["table"] != "low":
        decoy = bytearray(parts.table)
        decoy[14:16] = (0x0000).to_bytes(2, "little")
        decoy[4] = 0
        decoy[4] = (-sum(decoy)) & 0xFF
        spot = parts.low[int(p["decoy_pick"] * len(parts.low))]
        bios[spot:spot + len(decoy)] = decoy
    return bytes(bios)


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
    # The table is searched only on the 16-byte steps from FE000h to FFFF0h.
    if p["table"] == "low":
        return "EFI_NOT_FOUND", 0, False
    # A failed call of the installation (the fault plan: the call fails alone, without its effect; Lock
    # does its work and then fails), on a platform it would otherwise succeed on.
    return {"none": ("EFI_SUCCESS", 2, True), "allocation": ("EFI_OUT_OF_RESOURCES", 1, False),
            "init": ("EFI_DEVICE_ERROR", 2, "copied"), "unlock": ("EFI_WRITE_PROTECTED", 1, False),
            "lock": ("EFI_SUCCESS", 2, True)}[p["fault"]]


# The call each fault plan fails: the n-th call of this service in the boot.
FAULTED_CALL = {"allocation": ("LegacyBios->FarCall86", 1), "init": ("LegacyBios->FarCall86", 2),
                "unlock": ("LegacyRegion2->UnLock", 1), "lock": ("LegacyRegion2->Lock", 1)}


def faulted_call(args, fv, scenario, extra, p):
    """The place among the boot's calls (from 1) of the call the platform's fault plan fails, read off a
    run of the simulator without it (both machines count the calls alike: a differing count shows as
    other calls failing)."""
    service, nth = FAULTED_CALL[p["fault"]]
    sim = subprocess.run([args.sim, "--json", "--trace", "--fv", fv] + extra + [scenario], capture_output=True, text=True)
    calls = 0
    for line in sim.stdout.splitlines():
        event = json.loads(line) if line.startswith("{") else {}
        if event.get("event") == "entry":
            break
        if event.get("event") == "call":
            calls += 1
            if event["name"] == service:
                nth -= 1
                if nth == 0:
                    return calls
    return None


def scenario_text(story, status, smis, copied=False):
    """The simulator's scenario for the platform: the q35 story, the platform's further SMIs and their
    expectations on success; on a refusal the boot alone (q35 raises no SMI then), with what a refusal
    leaves."""
    if status == "EFI_SUCCESS":
        head, expect = story[:story.index("[expect]")], story[story.index("[expect]"):]
        for rax, rbx in smis:
            head += f"[[step]]\nsmi = {rax & 0xFF:#04x}\ncpu = 0\nsaved = [{{ rax = {rax:#x}, rbx = {rbx:#x} }}, {{ rax = 0, rbx = 0 }}]\n"
            verdict = smi_verdict(rax, rbx)
            if "EFI_SUCCESS" in verdict:
                head += 'expect = { status = "EFI_SUCCESS", cpu = 0 }\n'
            elif "EFI_NOT_FOUND" in verdict:
                head += 'expect = { status = "EFI_NOT_FOUND", cpu = -1 }\n'
            head += "\n"
        return head + expect
    head = story[:story.index("[[step]]")]
    # An image copied in whose start failed lies in the region (the simulator's "hook installed" is
    # that), not started: q35's checks hold the block to that.
    return head + (f'[expect]\nentry_status = "{status}"\n{"" if copied else "hook_installed = false" + chr(10)}'
                   f'handler_registered = false\nregion_locked = true\n')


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


def run_sim(args, fv, scenario, engine, tmp, extra):
    region = os.path.join(tmp, f"sim-{engine}-region.bin")
    sim = subprocess.run([args.sim, "--json", "--trace", "--engine", engine, "--fv", fv, "--legacy-dump", region] + extra + [scenario],
                         capture_output=True, text=True)
    if sim.returncode not in (0, 1):
        return None, f"the simulator ({engine}) could not run (exit {sim.returncode}): {sim.stderr.strip()[-300:]}"
    events = [json.loads(line) for line in sim.stdout.splitlines() if line.startswith("{")]
    try:
        phases = differential.read_sim(events)
    except SystemExit as e:
        return None, f"the simulator ({engine}): {e}"
    failed = [e for e in events if e["event"] == "expectation" and not e["held"]]
    with open(region, "rb") as f:
        region_bytes = f.read()
    return {"phases": phases, "region": region_bytes, "verdict": sim_verdict(events),
            "failed": [f"{e['what']}: expected {e['expected']}, got {e['actual']}" for e in failed], "exit": sim.returncode}, None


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
        if len(volume) > ROM_FV_END - ROM_FV:
            return [f"platform {index}: its volume ({len(volume)} bytes) does not fit the machine's ROM"], None
        image[ROM_FV:ROM_FV_END] = volume + b"\xFF" * (ROM_FV_END - ROM_FV - len(volume))
        image[DIRECTORY_VOLUME_SIZE:DIRECTORY_VOLUME_SIZE + 4] = len(volume).to_bytes(4, "little")
        bios = os.path.join(tmp, "csm16.bin")
        csm16 = build_csm16(p, parts)
        with open(bios, "wb") as f:
            f.write(csm16)
        image[ROM_CSM16:ROM_CSM16 + len(csm16)] = csm16
        with open(rom, "wb") as f:
            f.write(image)
        with open(scenario, "w") as f:
            f.write(scenario_text(story, status, p["smis"], allocated == "copied"))
        args_sim = ["--csm16", bios]
        plan = []
        if p["fault"] != "none" and status is not None and expected(dict(p, fault="none"), parts)[0] == "EFI_SUCCESS":
            at = faulted_call(args, fv, os.path.join(SOURCE, "scenarios", "q35.toml"), args_sim, p)
            if at is None:
                return [f"platform {index} ({describe(p)}): the boot makes no {FAULTED_CALL[p['fault']]} call to fail"], None
            plan = ["--fault", str(at)]
            with open(scenario, "a") as f:
                f.write(f'\n[[fault]]\ncall = {at}\nstatus = "EFI_DEVICE_ERROR"\n{"run_body = true" if p["fault"] == "lock" else ""}\n')

        if status is None:
            return [f"platform {index} ({describe(p)}): {f}" for f in refused_volume(args, fv, rom, scenario, story)], {"calls": 0, "smis": 0, "status": "volume refused"}
        findings = []
        q35_log = os.path.join(tmp, "q35.log")
        smis = os.path.join(tmp, "smis.txt")
        with open(smis, "w") as f:
            f.write("".join(f"{rax:X} {rbx:X}\n" for rax, rbx in p["smis"]))
        allocation = 2 if allocated == "copied" else 1 if allocated else 0
        variant = ["--smis", smis] if status == "EFI_SUCCESS" else ["--variant", f"refused:{status[4:]}:{far_calls}:{allocation}"]
        variant += plan
        q35 = subprocess.run([args.run_sh, "--smp", "2", "--call-log", q35_log] + variant + [rom], capture_output=True, text=True)
        if q35.returncode != 0:
            fails = [line for line in q35.stdout.splitlines() if line.startswith("q35: FAIL")]
            findings.append(f"q35's checks: {fails[0] if fails else 'exit ' + str(q35.returncode)}")
        try:
            q35_phases, q35_region = differential.read_q35(q35_log)
        except SystemExit as e:
            return [f"platform {index} ({describe(p)}): {f}" for f in [str(e)] + findings], None
        q = q35_verdict(q35_log, q35.stdout)
        if q["entry"] != status:
            findings.append(f"q35: entry status {q['entry']}, the platform asks {status}")
        if status == "EFI_SUCCESS" and q["smis"][-len(p["smis"]) or len(q["smis"]):] != [smi_verdict(*regs) for regs in p["smis"]]:
            findings.append(f"q35: the further SMIs answered {q['smis'][-len(p['smis']):]}, the rule says "
                            f"{[smi_verdict(*regs) for regs in p['smis']]}")
        if q["locked"] is not True:
            findings.append("q35: the region is not locked after the boot")

        runs = {}
        for engine in ("native", "emulated"):
            run, error = run_sim(args, fv, scenario, engine, tmp, args_sim)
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
            if differential.pools_left(run["phases"][0]) != differential.pools_left(q35_phases[0]):
                findings.append(f"boot pools left, q35 against sim ({engine}): {differential.pools_left(q35_phases[0])} "
                                f"against {differential.pools_left(run['phases'][0])}")
        left = differential.pools_left(q35_phases[0])
        if left != 0:
            findings.append(f"the boot left {left} boot-services pool{'' if left == 1 else 's'} allocated")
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
    elif p["contents"] in ("padded", "largest", "too-large"):
        text += f" +{p['pad']}"
    elif p["contents"] == "sections":
        text += " " + ",".join(f"{t:#x}/{n}" for t, n in p["further"])
    text += f", header {p['header']}; table {p['table']} at F{table_address(p, PARTS):04X}"
    if p["fault"] != "none":
        text += f"; the {p['fault']} call fails"
    if p["smis"]:
        text += "; SMIs " + ", ".join(f"RAX={rax:X}/RBX={rbx:X}" for rax, rbx in p["smis"])
    for what in ("decoy", "checksum", "length"):
        if p[what] not in ("none", "good"):
            text += f", {what} {p[what]}"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build tree (its image/, q35/ and bin/)")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--only", type=int, help="run this platform of the sample alone, and say what it is")
    parser.add_argument("--keep", help="keep the files of each differing platform here")
    parser.add_argument("--faults-with-unlock", action="store_true", help="draw failed UnLock calls too (a known difference)")
    parser.add_argument("--rom", help="the q35 ROM to put each volume into (default BUILD/q35/q35.rom)")
    args = parser.parse_args()
    args.run_sh = os.path.join(HERE, "run.sh")
    args.sim = os.path.join(args.build, "bin", "tarvelo-sim")
    differential.load_services(args.sim)
    with open(args.rom or os.path.join(args.build, "q35", "q35.rom"), "rb") as f:
        args.rom_bytes = f.read()
    global PARTS, WITH_UNLOCK
    WITH_UNLOCK = args.faults_with_unlock
    parts = PARTS = Parts(args.build)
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
        # Each differing platform with its first few findings: the first says most.
        shown = {}
        for f in findings:
            platform = f.split(" ", 2)[1]
            shown[platform] = shown.get(platform, 0) + 1
            if shown[platform] <= 4:
                print(f)
            elif shown[platform] == 5:
                print(f"platform {platform}: ... ({sum(1 for g in findings if g.split(' ', 2)[1] == platform) - 4} findings more)")
        platforms = len({f.split(" ", 2)[1] for f in findings})
        print(f"sim vs q35: {platforms} of {len(indices)} generated platforms differ or fail (seed {args.seed}, {seconds:.1f} s)")
        return 1
    print(f"sim vs q35: {len(indices)} generated platforms agree ({calls} calls, {smis} SMIs; entries {outcomes}; "
          f"seed {args.seed}, {seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
