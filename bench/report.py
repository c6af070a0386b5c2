#!/usr/bin/python3
"""Runs the benchmarks of a Release build tree and writes docs/benchmarks.md.

Each figure is printed beside its floor or its peer and the ratio of the two. Nothing here judges a
figure: the run always succeeds when the measurements could be taken.
"""
import argparse
import collections
import datetime
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import pefile

PAGE = 4096
PIN_CPU = max(0, (os.cpu_count() or 1) - 1)
EXECUTE = 0x20000000  # IMAGE_SCN_MEM_EXECUTE
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# Where a figure is far from its floor: what causes it and what was done about it, filled in by the
# sections below with the figures of this run.
NOTES = []
MACHINE_EXTRA = []


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kwargs).stdout


def first_line(cmd):
    try:
        return run(cmd).splitlines()[0].strip()
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "(unavailable)"


def ratio(value, floor):
    return f"{value / floor:.2f}x" if floor else ("1.00x" if value == 0 else "n/a (floor 0)")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


# ---------------------------------------------------------------------------------------------
# 1. Image size


def section_name(section):
    return section.Name.rstrip(b"\0").decode()


def image_size(build):
    path = os.path.join(build, "image", "Tarvelo.efi")
    pe = pefile.PE(path, fast_load=True)
    opt = pe.OPTIONAL_HEADER
    file_bytes = os.path.getsize(path)
    rows = []
    content = 0
    for s in pe.sections:
        size = s.Misc_VirtualSize
        content += size
        rows.append([section_name(s), size, s.SizeOfRawData, round_up(size, PAGE)])
    # The smallest headers these sections allow: DOS header and stub as lld writes them, PE signature,
    # file header, optional header, section table; in the file they round to FileAlignment.
    headers_needed = pe.DOS_HEADER.e_lfanew + 4 + 20 + pe.FILE_HEADER.SizeOfOptionalHeader + 40 * len(pe.sections)
    file_floor = round_up(headers_needed, opt.FileAlignment) + sum(
        round_up(s.Misc_VirtualSize, opt.FileAlignment) for s in pe.sections if s.SizeOfRawData)
    memory_floor = PAGE + sum(round_up(s.Misc_VirtualSize, PAGE) for s in pe.sections)
    # Fewest sections that keep code apart from data (no section both writable and executable): one
    # executable section and one for all data, zero-initialised data at its end taking no file bytes.
    code = sum(s.Misc_VirtualSize for s in pe.sections if s.Characteristics & EXECUTE)
    initialised = sum(s.Misc_VirtualSize for s in pe.sections if not s.Characteristics & EXECUTE and s.SizeOfRawData)
    zeroed = content - code - initialised
    data_zeroed = all(s.SizeOfRawData == 0 for s in pe.sections if section_name(s) == ".data")
    two_memory_floor = PAGE + round_up(code, PAGE) + round_up(initialised + zeroed, PAGE)
    two_file_floor = round_up(headers_needed - 40 * (len(pe.sections) - 2), opt.FileAlignment) + round_up(
        code, opt.FileAlignment) + round_up(initialised, opt.FileAlignment)

    lines = [f"Image `{os.path.relpath(path, ROOT)}`: {file_bytes} bytes in the file, SizeOfImage "
             f"{opt.SizeOfImage} bytes loaded; FileAlignment 0x{opt.FileAlignment:X}, SectionAlignment "
             f"0x{opt.SectionAlignment:X}; {content} bytes of code and data in {len(pe.sections)} sections.", ""]
    lines += table(["section", "bytes (VirtualSize)", "raw bytes in file", "4 KiB pages loaded"], rows)
    lines += [""]
    lines += table(["figure", "value", "floor", "ratio"], [
        ["loaded size (SizeOfImage)", opt.SizeOfImage,
         f"{memory_floor} (headers page + each section rounded up to 4 KiB)", ratio(opt.SizeOfImage, memory_floor)],
        ["file size", file_bytes,
         f"{file_floor} (headers + each section rounded up to 0x{opt.FileAlignment:X})", ratio(file_bytes, file_floor)],
        ["loaded size, fewest sections", opt.SizeOfImage,
         f"{two_memory_floor} (headers page + code pages + one set of data pages)",
         ratio(opt.SizeOfImage, two_memory_floor)],
        ["file size, fewest sections", file_bytes, f"{two_file_floor} (headers + code + initialised data)",
         ratio(file_bytes, two_file_floor)],
        ["file size against the code and data", file_bytes, f"{content} (sum of section bytes)",
         ratio(file_bytes, content)],
    ])
    lines += ["", "The first two floors keep the sections the linker made and count only the padding to "
              "their alignment; the \"fewest sections\" floors merge every data section into one "
              "(read-only data would then be writable, so the image keeps `.rdata` apart: see the notes)."]
    lines += ["", "What each subsystem's objects hold (object files of the image build, before the "
              "linker drops unreferenced sections and folds duplicate inline functions; so the sums can "
              "exceed the image's sections):", ""]
    lines += subsystem_sizes(build, pe)
    NOTES.append(
        f"**Image, loaded size {ratio(opt.SizeOfImage, two_memory_floor)} of the fewest-sections floor "
        f"({(opt.SizeOfImage - two_memory_floor) // PAGE} page(s) above it).** `.reloc` keeps a page of its "
        "own: lld-link refuses to merge it (\"/merge: cannot merge '.reloc' with any section\"). `.rdata` "
        "(GUIDs, message texts, the assertion paths) keeps its read-only page: merging it into `.data` "
        "would make those constants writable inside SMRAM, merging it into `.text` would make data "
        "executable, and merging `.data` into it makes the globals read-only (lld-link keeps the "
        "read-only flags). Saving one 4 KiB page of SMRAM is not worth any of these. Not changed. The file is "
        f"{ratio(file_bytes, file_floor)} of its floor: 0x{opt.FileAlignment:X} is the smallest file alignment "
        "the format allows with 4 KiB sections"
        + (", and `.data` holds only zero-initialised globals, which take no file bytes." if data_zeroed else "."))
    summary = [f"image: {file_bytes} B file (floor {file_floor}, {ratio(file_bytes, file_floor)}), "
               f"{opt.SizeOfImage} B loaded (floor {memory_floor}, {ratio(opt.SizeOfImage, memory_floor)}; fewest "
               f"sections {two_memory_floor}, {ratio(opt.SizeOfImage, two_memory_floor)})"]
    return lines, summary


def subsystem_of(obj, tree):
    rel = os.path.relpath(obj, tree)
    m = re.search(r"firmware/([^/]+)/", rel)
    if m:
        return m.group(1)
    # Assembler objects sit at the top of the tree, named after their source.
    name = os.path.basename(obj).split(".")[0]
    for src in glob.glob(os.path.join(ROOT, "firmware", "**", name + ".x64.asm"), recursive=True):
        return os.path.relpath(src, os.path.join(ROOT, "firmware")).split("/")[0]
    return "(other)"


def object_sections(obj):
    kinds = collections.Counter()
    for line in run(["llvm-size", "-A", obj]).splitlines():
        parts = line.split()
        if len(parts) != 3 or not parts[1].isdigit():
            continue
        name, size = parts[0], int(parts[1])
        base = name.split("$")[0]
        if base == ".text":
            kinds["text"] += size
        elif base in (".rdata", ".pdata", ".xdata"):
            kinds["rdata"] += size
        elif base == ".data":
            kinds["data"] += size
        elif base == ".bss":
            kinds["bss"] += size
    return kinds


def linked_objects(build, tree):
    """The objects the current link of the image reads (stale objects of removed sources stay out)."""
    image = os.path.abspath(os.path.join(build, "image", "Tarvelo.efi"))
    lines = run(["ninja", "-C", tree, "-t", "query", image]).splitlines()
    inputs, section = [], None
    for line in lines:
        if line.startswith("  ") and not line.startswith("    "):
            section = line.split(":")[0].strip()      # "input" or "outputs"
        elif section == "input" and line.strip().endswith(".obj"):
            inputs.append(os.path.join(tree, line.strip()))
    if not inputs:
        raise SystemExit(f"report: no objects found for {image} in {tree}")
    return inputs


def subsystem_sizes(build, pe):
    tree = os.path.join(build, "efi-tree")
    objects = linked_objects(build, tree)
    groups = collections.defaultdict(collections.Counter)
    files = collections.Counter()
    for obj in objects:
        sub = subsystem_of(obj, tree)
        groups[sub].update(object_sections(obj))
        files[sub] += 1
    rows = []
    total = collections.Counter()
    for sub in sorted(groups, key=lambda k: -sum(groups[k].values())):
        g = groups[sub]
        total.update(g)
        rows.append([f"firmware/{sub}/", files[sub], g["text"], g["rdata"], g["data"], g["bss"],
                     g["text"] + g["rdata"] + g["data"]])
    image = {section_name(s): s.Misc_VirtualSize for s in pe.sections}
    rows.append(["all objects", sum(files.values()), total["text"], total["rdata"], total["data"], total["bss"],
                 total["text"] + total["rdata"] + total["data"]])
    rows.append(["linked image", "", image.get(".text", 0), image.get(".rdata", 0), image.get(".data", 0),
                 "(in .data)", image.get(".text", 0) + image.get(".rdata", 0) + image.get(".data", 0)])
    return table(["subsystem", "objects", ".text", ".rdata", ".data", ".bss", "text+rdata+data"], rows)


# ---------------------------------------------------------------------------------------------
# Instruction counts (callgrind)
#
# The image is loaded into the simulator's SMRAM with no symbols, so its instructions are counted by
# address: callgrind writes the cost of every instruction (--dump-instr=yes, uncompressed positions),
# and the instructions whose address lies in the loaded image [base, base + size) are the driver's own.
# The simulator, its services and its call log lie outside that range and are not counted. The bench
# driver turns collection on only around what it measures (CALLGRIND_TOGGLE_COLLECT).

CALLGRIND = ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--dump-instr=yes", "--dump-line=no",
             "--compress-pos=no", "--compress-strings=no"]


def callgrind_costs(path, ranges):
    """Instructions executed in each [lo, hi) range, and the total of the whole dump."""
    in_range = [0] * len(ranges)
    total = 0
    summary = None
    skip_next = False
    with open(path) as f:
        for line in f:
            if line.startswith("calls="):
                skip_next = True      # the next cost line is the call's inclusive cost
                continue
            if line.startswith(("summary:", "totals:")):
                summary = int(line.split()[1])
                continue
            if not line.startswith("0x"):
                continue
            if skip_next:
                skip_next = False
                continue
            addr, cost = line.split()[:2]
            a, c = int(addr, 16), int(cost)
            total += c
            for i, (lo, hi) in enumerate(ranges):
                if lo <= a < hi:
                    in_range[i] += c
    if summary is not None and summary != total:
        raise RuntimeError(f"{path}: self costs add up to {total}, callgrind reports {summary}")
    return in_range, total


def measured_run(build, args):
    """Runs the bench driver under callgrind; returns its JSON report and the image's instructions,
    with the emulated engine's exact count of the same span from a second run (emulatedInstructions)."""
    exe = os.path.join(build, "bin", "sim_bench")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        report = os.path.join(tmp, "report.json")
        subprocess.run(CALLGRIND + [f"--callgrind-out-file={out}", exe, *args, "--json", report],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = json.load(open(report))
        (image,), total = callgrind_costs(out, [(data["imageBase"], data["imageBase"] + data["imageSize"])])
        emulated = os.path.join(tmp, "emulated.json")
        subprocess.run([exe, "--emulated", *args, "--json", emulated], check=True, stdout=subprocess.DEVNULL)
        data["emulatedInstructions"] = json.load(open(emulated))["emulatedInstructions"]
    data["imageInstructions"] = image
    data["collectedInstructions"] = total
    return data


# ---------------------------------------------------------------------------------------------
# 2. SMI handler

SMI_CPUS = [1, 8, 64, 256]
SMI_COUNT = 16
# Instructions per CPU scanned that the handler's loop cannot go below (counted by hand; see the text).
SCAN_FLOOR = 21


def smi_handler(build):
    rows = []
    results = {}
    worst, extras = 0.0, 0
    for cpus in SMI_CPUS:
        for match in (["first"] if cpus == 1 else ["first", "last"]):
            d = measured_run(build, ["smi", "--cpus", str(cpus), "--match", match, "--count", str(SMI_COUNT)])
            k = d["count"]
            scanned = d["matchedCpu"] + 1
            per_smi = d["imageInstructions"] / k
            rss = d["readSaveState"] / k
            results[(cpus, match)] = (per_smi, scanned)
            worst = max(worst, rss / (2 * scanned))
            extras += d["allocations"] + d["statusCodes"]
            agree = "yes" if d["emulatedInstructions"] == d["imageInstructions"] else f"no ({d['emulatedInstructions'] / k:.0f})"
            rows.append([cpus, "first = last" if cpus == 1 else match, scanned, f"{per_smi:.0f}", agree,
                         f"{per_smi / scanned:.1f}", f"{d['collectedInstructions'] / k:.0f}", f"{rss:g}", 2 * scanned, ratio(rss, 2 * scanned),
                         f"{d['allocations'] / k:g}", f"{d['statusCodes'] / k:g}", d["handlerStatus"]])
    results_8_last = f"{results[(8, 'last')][0]:g}"
    single = measured_run(build, ["smi", "--cpus", "8", "--match", "last", "--count", "1"])
    lines = [f"Each row boots the image once on the default platform with that many CPUs, the matching "
             f"save state (AL = 0xC1, BX = 0x00B2) at the first or the last CPU and zeros elsewhere, then "
             f"raises software SMI 0xC1 {SMI_COUNT} times through the simulator's dispatcher; figures are "
             "per SMI.", "",
             "Method: `valgrind --tool=callgrind --collect-atstart=no` with collection switched on around "
             "the SMIs only (CALLGRIND_TOGGLE_COLLECT in `bench/sim_bench.cpp`) and the cost of every "
             "instruction dumped (`--dump-instr=yes`). The image has no symbols, so the driver's "
             "instructions are those whose address lies in the loaded image; the simulator's thunks, "
             "save-state service and call log lie outside it and appear only in the \"all instructions\" "
             f"column. Check in this run: 8 CPUs, match last, gives {single['imageInstructions']} driver "
             f"instructions for one SMI and {results_8_last} per SMI over {SMI_COUNT}. When this benchmark "
             "was written, the 1-CPU count was also checked instruction by instruction against the "
             "handler's disassembly. The emulated engine (`sim_bench --emulated`, `tarvelo-sim --engine "
             "emulated`) counts the same SMIs exactly, instruction by instruction in Unicorn; the column says "
             "whether its count equals callgrind's (and gives its own per SMI when not).", ""]
    lines += table(["CPUs", "match at", "CPUs scanned", "driver instructions", "emulated engine agrees", "per CPU scanned",
                    "all instructions (simulator included)", "ReadSaveState calls", "floor (2 per CPU scanned)", "ratio", "pool allocations (floor 0)",
                    "status codes (floor 0)", "handler result"], rows)
    first, last = results[(1, "first")], results[(SMI_CPUS[-1], "last")]
    marginal = (last[0] - first[0]) / (last[1] - first[1])
    lines += ["", f"Marginal cost of one more CPU scanned: {marginal:.1f} driver instructions (from 1 to "
              f"{SMI_CPUS[-1]} CPUs scanned), against a hand-counted floor of {SCAN_FLOOR} per CPU for this scan "
              f"({ratio(marginal, SCAN_FLOOR)}): one store that makes both saved values known before they "
              "are read (1; a read that answers success without writing its buffer must match nothing), two "
              "calls of five arguments each (four registers and the buffer on the stack, then the call: 12), "
              "keeping the first read's status across the second call and testing both (3), the test of AL "
              "(2), the index step and the loop test against NumberOfCpus (3). The rest of an SMI, "
              f"{first[0] - marginal:.0f} instructions, is fixed: the handler's prologue and epilogue, the null "
              "tests of gSmst and mSmmCpu, the test of BX for the matching CPU (the worker, empty, is "
              "inlined away)."]
    NOTES.append(
        f"**SMI handler, {marginal:.1f} instructions per CPU scanned against a floor of {SCAN_FLOOR} "
        f"({ratio(marginal, SCAN_FLOOR)}).** The ReadSaveState calls are at their floor of two per CPU "
        "scanned, and an SMI allocates nothing and reports nothing. The handler keeps its own copies of "
        "`gSmst` and `mSmmCpu` for the scan (both are written only at start-up), so nothing is reloaded "
        "around the calls, and NumberOfCpus is still read from the table on every pass, as the handler's "
        "rule says. The earlier count of 19 left out the status kept across the second call; the store "
        "that makes both saved values known is new (before it, a read that answered success without "
        "writing its buffer left the match to what the stack held). Before these changes the scan took "
        "23.0 instructions per CPU.")
    summary = [f"SMI: {first[0]:.0f} driver instructions at 1 CPU, {last[0]:.0f} at {SMI_CPUS[-1]} CPUs "
               f"(match last), {marginal:.1f} per extra CPU (floor {SCAN_FLOOR}); ReadSaveState calls at most "
               f"{worst:.2f}x the floor of 2 per CPU scanned; {extras} pool allocations and status codes "
               "in all SMIs (floor 0)"]
    return lines, summary


# ---------------------------------------------------------------------------------------------
# 3. The simulator's cost: a service call, a long run's memory, start-up
#
# The SMI table above counts the driver's instructions; these count the simulator's, which a user
# waits for: every instruction of tarvelo-sim (callgrind over the whole process), its peak resident
# memory (/usr/bin/time), and sim_bench's collected instructions (simulator included) per CPU scanned.

SIM_CPUS = 256              # tarvelo-sim: 256 CPUs, the last one matching, 10 and then 20 SMIs
SIM_SMIS = (10, 20)
LONG_CPUS = 1024            # memory: 1,024 CPUs and ever more SMIs
LONG_SMIS = (100, 1000, 5000)
LONG_LOG_SMIS = 128         # sim_bench past its call log's limit (16,384 records kept, 65,536 made)
SIM_BENCH_GOAL = 2000       # instructions per CPU scanned, simulator included
SIM_TOOL_GOAL = 2500
MEMORY_GOAL_MB = 100
# Measured on 74b5ba2 (before the call log kept outputs as values, streamed events, linked Unicorn's
# archive and took SHA-256's low-level calls), on this machine with the commands of this section.
BEFORE = {"bench": 9453, "tool": 25751, "long_log": 9715, "memory": {100: 65788, 1000: 378024, 5000: 1767276},
          "memory_seconds": {100: 0.27, 1000: 2.48, 5000: 13.86}, "startup": 51261375, "startup_rss": 18712,
          "startup_loader": 21139760, "startup_sha": 6231685}


def smi_scenario(path, cpus, smis):
    """The default platform with `cpus` CPUs, only the last one's save state matching, and `smis` SMI
    steps each expecting that CPU: every SMI reads every CPU's save state (twice)."""
    lines = [f'extends = "{os.path.join(ROOT, "scenarios", "default.toml")}"', f'title = "{cpus} CPUs, {smis} SMIs"', ""]
    lines += ["[[cpu]]"] * (cpus - 1) + ["[[cpu]]", "rax = 0xC1", 'rbx = "sw_smi_command_port"', ""]
    for _ in range(smis):
        lines += ["[[step]]", "smi = 0xC1", f'expect = {{ status = "EFI_SUCCESS", cpu = {cpus - 1} }}', ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return path


def callgrind_total(cmd, out):
    """Every instruction of a whole process under callgrind, and the dump."""
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"{out}: no total")


def inclusive(dump, pattern):
    """The inclusive cost of the first function whose name matches (callgrind_annotate)."""
    text = run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", dump])
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)", line)
        if m and re.search(pattern, m.group(2)):
            return int(m.group(1).replace(",", ""))
    return 0


def peak_rss(cmd):
    """Peak resident memory in KiB and seconds of a run; the run must pass (exit 0)."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M %e"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {r.returncode}")
    kib, seconds = r.stderr.strip().splitlines()[-1].split()
    return int(kib), float(seconds)


def mb(kib):
    return f"{kib / 1024:.1f} MB"


def simulator_cost(build):
    tool = os.path.join(build, "bin", "tarvelo-sim")
    lines, summary = [], []
    with tempfile.TemporaryDirectory() as tmp:
        # sim_bench, simulator included, per CPU scanned: the SMI table's 256-CPU row, and a run past
        # the call log's limit, where the log drops its oldest records as it goes.
        rows = []
        bench = measured_run(build, ["smi", "--cpus", str(SMI_CPUS[-1]), "--match", "last", "--count", str(SMI_COUNT)])
        per_bench = bench["collectedInstructions"] / bench["count"] / SMI_CPUS[-1]
        rows.append([f"`sim_bench smi --cpus {SMI_CPUS[-1]} --match last --count {SMI_COUNT}`, all instructions per CPU scanned",
                     f"{BEFORE['bench']:,}", f"{per_bench:,.0f}", f"at most {SIM_BENCH_GOAL:,}", "yes" if per_bench <= SIM_BENCH_GOAL else "NO"])
        long_log = measured_run(build, ["smi", "--cpus", str(SMI_CPUS[-1]), "--match", "last", "--count", str(LONG_LOG_SMIS)])
        per_long = long_log["collectedInstructions"] / long_log["count"] / SMI_CPUS[-1]
        rows.append([f"the same with `--count {LONG_LOG_SMIS}` (the call log past its limit)", f"{BEFORE['long_log']:,}", f"{per_long:,.0f}", "", ""])
        # tarvelo-sim, every instruction of the process: 20 SMIs against 10, per CPU scanned.
        totals = []
        for smis in SIM_SMIS:
            scenario = smi_scenario(os.path.join(tmp, f"smi{smis}.toml"), SIM_CPUS, smis)
            totals.append(callgrind_total([tool, scenario], os.path.join(tmp, f"tool{smis}.out")))
        per_tool = (totals[1] - totals[0]) / ((SIM_SMIS[1] - SIM_SMIS[0]) * SIM_CPUS)
        rows.append([f"`tarvelo-sim` on {SIM_CPUS} CPUs, {SIM_SMIS[1]} SMIs against {SIM_SMIS[0]}, per CPU scanned (the story included)",
                     f"{BEFORE['tool']:,}", f"{per_tool:,.0f}", f"at most {SIM_TOOL_GOAL:,}", "yes" if per_tool <= SIM_TOOL_GOAL else "NO"])
        lines += ["Instructions per CPU scanned in an SMI, the simulator's share included (the driver's own is "
                  f"{SCAN_FLOOR} of them, the SMI table above): sim_bench's collected instructions over the SMIs "
                  f"divided by SMIs and CPUs; for tarvelo-sim, `valgrind --tool=callgrind` over the whole process "
                  f"on a scenario of {SIM_CPUS} CPUs whose last one matches (scenarios/default.toml with "
                  f"{SIM_CPUS - 1} empty `[[cpu]]` tables, then one with AL = 0xC1 and BX = the command port, and "
                  "one `[[step]] smi = 0xC1` per SMI, each expecting that CPU), the difference of "
                  f"{SIM_SMIS[1]} and {SIM_SMIS[0]} SMIs divided by {SIM_SMIS[1] - SIM_SMIS[0]} x {SIM_CPUS}. "
                  "Before: measured on 74b5ba2 on this machine the same way.", ""]
        lines += table(["figure", "before", "now", "goal", "met"], rows)

        # Peak memory over ever longer runs.
        mem_rows = []
        peaks = {}
        for smis in LONG_SMIS:
            scenario = smi_scenario(os.path.join(tmp, f"long{smis}.toml"), LONG_CPUS, smis)
            kib, seconds = peak_rss([tool, scenario])
            peaks[smis] = kib
            mem_rows.append([f"{LONG_CPUS:,} x {smis:,}", f"{2 * LONG_CPUS * smis:,}", mb(BEFORE["memory"][smis]),
                             f"{BEFORE['memory_seconds'][smis]:.2f}", mb(kib), f"{seconds:.2f}"])
        last = LONG_SMIS[-1]
        lines += ["", f"Peak resident memory of `tarvelo-sim SCENARIO > /dev/null` (`/usr/bin/time -f %M`), the same "
                  f"scenarios with {LONG_CPUS:,} CPUs; goal: at most {MEMORY_GOAL_MB} MB for {LONG_CPUS:,} x {last:,}, "
                  "flat in the number of SMIs. The story is printed as each step ends and the call log keeps its "
                  "newest 16,384 records; what still grows is the scenario itself (its steps and their expectations, "
                  "judged at the end).", ""]
        lines += table(["CPUs x SMIs", "service calls", "before: peak", "before: seconds", "now: peak", "now: seconds"], mem_rows)
        met_memory = peaks[last] <= MEMORY_GOAL_MB * 1024

        # Start-up: the default run.
        dump = os.path.join(tmp, "default.out")
        default = [tool, os.path.join(ROOT, "scenarios", "default.toml")]
        total = callgrind_total(default, dump)
        loader = inclusive(dump, r"^\S*:_dl_start ")
        sha = inclusive(dump, r"sha256Hex")
        rss, _ = peak_rss(default)
        needed = [l.split("[")[1].rstrip("]") for l in run(["readelf", "-d", tool]).splitlines() if "(NEEDED)" in l]
        lines += ["", "Start-up: the default run (`tarvelo-sim scenarios/default.toml`), every instruction of the process "
                  "under callgrind; the dynamic loader's share is the inclusive cost of `_dl_start` (relocating the "
                  "shared libraries before `main`), SHA-256 that of `sha256Hex` (the check that the settings belong "
                  "to the image).", ""]
        lines += table(["figure", "before", "now"], [
            ["instructions", f"{BEFORE['startup']:,}", f"{total:,}"],
            ["of which the dynamic loader", f"{BEFORE['startup_loader']:,}", f"{loader:,}"],
            ["of which SHA-256 of the image", f"{BEFORE['startup_sha']:,}", f"{sha:,}"],
            ["peak resident memory", mb(BEFORE["startup_rss"]), mb(rss)],
            ["shared libraries", "libunicorn.so.2, libcrypto.so.3, libstdc++, libm, libgcc_s, libc", ", ".join(needed)],
        ])
    NOTES.append(
        f"**The simulator, {per_bench:,.0f} instructions per CPU scanned in sim_bench (goal {SIM_BENCH_GOAL:,}) and "
        f"{per_tool:,.0f} in tarvelo-sim (goal {SIM_TOOL_GOAL:,}), against the handler's {SCAN_FLOOR}.** A CPU scanned "
        "is two ReadSaveState calls, and each call is a record in the call log. The record used to format its "
        "output with vsnprintf, allocate its arguments and outputs, and look up its service's environment and name "
        f"by string ({BEFORE['bench']:,} and {BEFORE['tool']:,} instructions per CPU before). Changed: outputs are "
        "values printed as words only when a view asks (`sim/core/call_outputs.h`), the first four arguments and "
        "three outputs live inside the record, which the log makes in place with room for all it keeps; "
        "tarvelo-sim writes each CPU's saved AL/BX by hand into one flat list per SMI (its front end, `main.cpp`, "
        "builds at -O0 to save compile time, and the linker keeps the first copy of an inline function, so the "
        "list's copies and end are out of line in the library). What is left per call is "
        "the ms_abi thunk (it saves XMM6-XMM15), the guard's bounds, the record (about 30 instructions per "
        f"argument) and the save-state read. Past the log's limit ({per_long:,.0f} per CPU over {LONG_LOG_SMIS} SMIs) "
        "each record is moved twice as the log drops its oldest half-limit at a time; not changed: the log "
        "hands out its records as one `std::vector`, which keeps them contiguous.")
    NOTES.append(
        f"**tarvelo-sim's memory, {mb(peaks[last])} for {LONG_CPUS:,} CPUs x {last:,} SMIs (goal {MEMORY_GOAL_MB} MB; "
        f"{mb(BEFORE['memory'][last])} before).** The run's events were all kept until the end, each SMI's with a "
        "vector per CPU. Changed: the runner hands its events over once start-up is judged and after each step "
        "(`RunOptions::streamEvents`), and tarvelo-sim prints them at once, except with `--report` or "
        "`--legacy-dump`, whose failure is said instead of the run's events (those runs keep every event).")
    NOTES.append(
        f"**Start-up, {total:,} instructions for the default run ({BEFORE['startup']:,} before).** Unicorn's shared "
        "library is bound at load (BIND_NOW), about 37,000 symbol relocations, and OpenSSL's EVP interface loads its "
        "provider on the first digest (about 6 M instructions and 2 MB resident for one 32 KiB image). Changed: "
        "tarvelo-sim links Unicorn's archive (the tool grows from 3 MB to 22 MB; the tests keep the shared library), "
        "and the image's SHA-256 uses OpenSSL's low-level calls (deprecated in OpenSSL 3 but kept; the one-shot "
        "`SHA256 ()` goes through EVP there and costs the same). Unicorn stays: the default platform's legacy "
        "BIOS runs in it at start-up, so creating it lazily would save nothing here. libcrypto stays shared.")
    summary = [f"simulator: {per_bench:,.0f} instructions per CPU scanned in sim_bench (goal {SIM_BENCH_GOAL:,}), "
               f"{per_tool:,.0f} in tarvelo-sim (goal {SIM_TOOL_GOAL:,}); {LONG_CPUS} x {last} SMIs peak "
               f"{mb(peaks[last])} (goal {MEMORY_GOAL_MB} MB{'' if met_memory else ', NOT MET'}); default run {total:,} instructions"]
    return lines, summary


# ---------------------------------------------------------------------------------------------
# 4. Boot


def boot_cost(build):
    default = measured_run(build, ["boot"])
    bare = measured_run(build, ["boot", "--no-debug-message-config"])
    lines = ["The default platform booted once with its `DebugMessageConfig` variable, and once without it, "
             "so that every debug message that passes the build-time tests determines the level again "
             "(two protocol lookups and two variable reads per message). Driver instructions count the "
             "image's own code from the entry call to its return.", ""]
    lines += table(["figure", "default boot", "no DebugMessageConfig", "ratio"], [
        ["entry status", default["entryStatus"], bare["entryStatus"], ""],
        ["service calls", default["calls"], bare["calls"], ratio(bare["calls"], default["calls"])],
        ["status codes sent", default["statusCodes"], bare["statusCodes"],
         ratio(bare["statusCodes"], default["statusCodes"])],
        ["pool allocations", default["allocations"], bare["allocations"],
         ratio(bare["allocations"], default["allocations"])],
        ["driver instructions", default["imageInstructions"], bare["imageInstructions"],
         ratio(bare["imageInstructions"], default["imageInstructions"])],
        ["driver instructions, emulated engine (exact)", default["emulatedInstructions"], bare["emulatedInstructions"],
         ratio(bare["emulatedInstructions"], default["emulatedInstructions"])],
    ])
    lines += ["", "The two boot counts differ by a few instructions where the image compares addresses (the copy "
              "worker's overlap test, the SMRAM range tests of a buffer): under valgrind the simulator's "
              "memory lies elsewhere than in the emulated run, so a few of those branches go the other way. "
              f"Default boot: callgrind {default['imageInstructions']}, emulated {default['emulatedInstructions']}."]
    reads = lambda d: sum(n for name, n in d["services"].items() if name.endswith("GetVariable"))
    lookups = lambda d: d["services"].get("gSmst->SmmLocateProtocol", 0)
    lines += ["", f"Variable reads {reads(default)} -> {reads(bare)}, SMM protocol lookups {lookups(default)} -> "
              f"{lookups(bare)}: without the variable the level is never settled, so each message "
              f"that the default boot sends ({default['statusCodes']}, the status codes above) makes "
              "its own determination (two SMM variable protocol lookups, `DebugMessageConfig` and `EFIDebug` "
              "read), and is then dropped at level 0, which saves the record's allocation, its status code "
              "protocol lookup and the status code call. With this image's few messages the rule costs "
              "little here; on such a platform every message that passes the build-time tests pays it."]
    names = sorted(set(default["services"]) | set(bare["services"]),
                   key=lambda n: (-bare["services"].get(n, 0), n))
    lines += ["", "Service calls by name:", ""]
    lines += table(["service", "default boot", "no DebugMessageConfig"],
                   [[f"`{n}`", default["services"].get(n, 0), bare["services"].get(n, 0)] for n in names])
    summary = [f"boot: {default['calls']} service calls, {default['statusCodes']} status code(s), "
               f"{default['imageInstructions']} driver instructions; without DebugMessageConfig "
               f"{bare['calls']} calls ({ratio(bare['calls'], default['calls'])}), "
               f"{bare['imageInstructions']} instructions ({ratio(bare['imageInstructions'], default['imageInstructions'])})"]
    return lines, summary


# ---------------------------------------------------------------------------------------------
# 5. Base routines


MEMORY_OPS = [
    ("CopyForward", "CopyMem, forward (apart)", "memmove"),
    ("CopyBackward", "CopyMem, overlapping backward (destination 8 bytes above the source)", "memmove"),
    ("Zero", "ZeroMem", "memset"),
    ("Compare", "CompareMem (equal buffers, every byte compared)", "memcmp"),
]


def human_size(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1024 else f"{n} B"


# The wrappers whose native build the benchmark times, by their mangled names in the native library
# (ELF) and in the image's linker map (MSVC).
WRAPPERS = [
    ("CopyMem", "CopyMemWrapper.cpp.o", "_Z7CopyMemPvPKvy", "?CopyMem@@"),
    ("ZeroMem", "ZeroMemWrapper.cpp.o", "_Z7ZeroMemPvy", "?ZeroMem@@"),
]


def fast_path(disassembly):
    """Instructions from the function's entry to its first return, in address order: the path of a
    call whose arguments pass their tests and which needs no report."""
    count = 0
    for line in disassembly.splitlines():
        m = re.match(r"\s*[0-9a-f]+:\s+(\S+)", line)
        if not m:
            continue
        count += 1
        if m.group(1).startswith("ret"):
            return count
    return None


def wrapper_instructions(build):
    """{routine: (native fast path, image fast path)} from llvm-objdump of the native library and the
    image, the image's function found through its linker map."""
    objdump = shutil.which("llvm-objdump") or "llvm-objdump"
    library = os.path.join(build, "firmware", "libtarvelo_fw.a")
    image = os.path.join(build, "image", "Tarvelo.efi")
    with open(os.path.join(build, "image", "Tarvelo.map")) as f:
        linker_map = f.read()
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for routine, member, elf_name, msvc_prefix in WRAPPERS:
            obj = os.path.join(tmp, member)
            with open(obj, "wb") as out:
                out.write(subprocess.run(["ar", "p", library, member], check=True, capture_output=True).stdout)
            native = fast_path(run([objdump, "-d", "--no-show-raw-insn", f"--disassemble-symbols={elf_name}", obj]))
            m = re.search(r"^\s*\S+\s+" + re.escape(msvc_prefix) + r"\S*\s+([0-9a-f]{16})", linker_map, re.M)
            start = int(m.group(1), 16)
            img = fast_path(run([objdump, "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
                                 f"--stop-address={start + 256:#x}", image]))
            counts[routine] = (native, img)
    return counts


def memory_routines(build, repetitions, min_time):
    exe = os.path.join(build, "bin", "memory_bench")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # Pinned to one CPU: a repetition that migrates between CPUs measures the move, not the routine.
        pin = ["taskset", "-c", str(PIN_CPU)] if shutil.which("taskset") else []
        subprocess.run(pin + [exe, f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}",
                        "--benchmark_enable_random_interleaving=true", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        data = json.load(open(out.name))
    # Best of the repetitions: other work on the machine only ever slows a repetition down.
    rate = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration":
            op, impl, size = b["run_name"].split("/")
            key = (op, impl, int(size))
            rate[key] = max(rate.get(key, 0.0), b["bytes_per_second"] / 1e9)
    MACHINE_EXTRA.append(f"- Load average when the memory benchmark started: "
                         f"{', '.join(f'{x:.2f}' for x in data['context'].get('load_avg', []))} "
                         f"({data['context'].get('num_cpus')} CPUs at {data['context'].get('mhz_per_cpu')} MHz "
                         "as Google Benchmark reads them)")
    sizes = sorted({k[2] for k in rate})
    lines = [f"Throughput in GB/s (10^9 bytes per second), best of {repetitions} repetitions of at least "
             f"{min_time} s each, run in random order on CPU {PIN_CPU}; ratio = ours / C library (1.00x is parity, below 1 is "
             "slower). Buffers are 4 KiB aligned and in cache up to their size.", ""]
    summary = []
    variant_rows = {}
    for op, what, peer in MEMORY_OPS:
        rows = []
        variants = (op, "worker", sizes[0]) in rate
        for n in sizes:
            ours, libc = rate[(op, "ours", n)], rate[(op, "libc", n)]
            row = [human_size(n), f"{ours:.2f}", f"{libc:.2f}", ratio(ours, libc)]
            if variants:
                worker, always = rate[(op, "worker", n)], rate[(op, "alwaystail", n)]
                row += [f"{worker:.2f}", ratio(worker, ours), f"{always:.2f}", ratio(worker, always)]
            rows.append(row)
        lines += [f"**{what}** against `{peer}`:", ""]
        header = ["size", "ours GB/s", f"{peer} GB/s", "ratio"]
        if variants:
            header += ["worker alone GB/s", "worker / ours (the wrapper's cost)",
                       "earlier worker (byte rep always issued) GB/s", "worker / earlier worker"]
        lines += table(header, rows)
        lines += [""]
        if variants:
            variant_rows[op] = {n: (rate[(op, "ours", n)], rate[(op, "worker", n)], rate[(op, "alwaystail", n)],
                                    rate[(op, "libc", n)]) for n in sizes}
        summary.append(f"{op}: " + ", ".join(f"{human_size(n)} {rate[(op, 'ours', n)] / rate[(op, 'libc', n)]:.2f}x"
                                           for n in sizes) + f" of {peer}")
    small = sizes[0]
    back = [rate[("CopyBackward", "ours", n)] / rate[("CopyBackward", "libc", n)] for n in sizes]
    comp = [rate[("Compare", "ours", n)] / rate[("Compare", "libc", n)] for n in sizes]
    fwd_over_back = rate[("CopyForward", "ours", sizes[-2])] / rate[("CopyBackward", "ours", sizes[-2])]
    NOTES.append(
        f"**CopyMem backward, {min(back):.2f}x to {max(back):.2f}x of memmove; CompareMem, {min(comp):.2f}x to "
        f"{max(comp):.2f}x of memcmp.** Both are byte at a time by design: the overlapping backward copy "
        f"runs `rep movsb` with the direction flag set ({fwd_over_back:.0f} times slower than the forward "
        f"copy at {human_size(sizes[-2])} in this run) and the compare runs `repe cmpsb`, which stays near "
        f"{max(rate[('Compare', 'ours', n)] for n in sizes):.1f} GB/s at every size. "
        "Not changed: these are the routines' defined behaviour. No caller in this image copies "
        "overlapping ranges, and the only compares are of 16-byte GUIDs.")
    if "CopyForward" in variant_rows and "Zero" in variant_rows:
        cf, zf = variant_rows["CopyForward"][small], variant_rows["Zero"][small]
        instructions = "; ".join(f"{routine} {native} instructions natively, {img} in the image"
                                 for routine, (native, img) in wrapper_instructions(build).items())
        NOTES.append(
            f"**CopyMem forward and ZeroMem at small sizes, {cf[0] / cf[3]:.2f}x and {zf[0] / zf[3]:.2f}x of the "
            f"C library at {human_size(small)}.** Part of it is the start-up cost of the repeated string "
            "instructions, which the routines use by design. Two parts are ours, and the extra columns "
            "measure them. First, the workers used to issue the byte tail's `rep` even with a zero count. "
            "Changed: they now issue it only when the length is not a multiple of 8 (commit e45f25a, "
            "\"Copy and zero workers skip the byte rep when there is no tail\"), since the image's own "
            "copies and zeroings are all small: GUIDs, register sets, debug and assertion records under "
            "200 bytes, the 230-byte kernel configuration, the hook image. The earlier shape, kept in the "
            f"benchmark, gives the gain: the worker now runs at {cf[1] / cf[2]:.1f}x (copy) and "
            f"{zf[1] / zf[2]:.1f}x (zero) the earlier worker's throughput at {human_size(small)}, and about the "
            "same from 64 KiB up (in the last run before the change, at 16:15 UTC on this machine, "
            "CopyMem and ZeroMem reached 0.20x and 0.21x of the C library at 16 B). Second, the wrapper's "
            "argument tests. They used to ask `IsAssertEnabled` out of line before each range test and save "
            "registers around those calls, which made the worker alone 1.5x (copy) and 1.4x (zero) the "
            "wrapper's throughput at 16 B. Changed: the range tests are plain comparisons, so they come "
            "first and the assertion routine is asked only when a report is due (`ASSERT_HOLDS`); the "
            "reports are kept in an out-of-line helper, so the wrapper needs no frame. The same reports "
            "come at the same moments. The benchmark times the natively built wrappers, so they must be "
            "the image's code: while the helpers had the host's convention, each native (ms_abi) wrapper "
            "saved XMM6 to XMM15 in a 168-byte frame the image's wrapper does not build, and measured "
            "1.29x (copy) and 1.24x (zero) at 16 B. Changed: the helpers are EFIAPI in every build. "
            "The wrappers' code from the entry to the first return in address order (the argument tests, "
            f"the tail jump to the worker and what lies before that return), counted in the disassembly: {instructions}. Now the worker "
            "alone runs at " + ", ".join(f"{variant_rows['CopyForward'][n][1] / variant_rows['CopyForward'][n][0]:.2f}x"
                                         for n in sizes) + " (copy) and "
            + ", ".join(f"{variant_rows['Zero'][n][1] / variant_rows['Zero'][n][0]:.2f}x" for n in sizes)
            + f" (zero) the wrapper's throughput at {', '.join(human_size(n) for n in sizes)}.")
    return lines, summary


# ---------------------------------------------------------------------------------------------
# Machine and document


def machine():
    cpu = "(unknown)"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return [
        f"- CPUs: {os.cpu_count()} (nproc {first_line(['nproc'])}), model \"{cpu}\"",
        f"- Kernel: {first_line(['uname', '-sr'])}",
        f"- Compiler: {first_line(['clang++', '--version'])}; linker {first_line(['lld-link', '--version'])}",
        f"- C library: {first_line(['ldd', '--version'])}",
        f"- Google Benchmark {first_line(['dpkg-query', '-W', '-f=${Version}', 'libbenchmark-dev'])}; "
        f"{first_line(['valgrind', '--version'])}",
    ]


def kept_sections(path, generated):
    """The sections of the previous report that this script does not write (figures measured another
    way, such as CI's wall time), kept as they are, at the end."""
    if not os.path.exists(path):
        return []
    kept, keep = [], False
    for line in open(path).read().splitlines():
        if line.startswith("## "):
            keep = line[3:] not in generated
        if keep:
            kept.append(line)
    return kept + [""] if kept else []


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--min-time", type=float, default=0.1)
    args = parser.parse_args()

    sections = []
    summaries = []
    generated = [
        ("Image size", lambda: image_size(args.build)),
        ("SMI handler", lambda: smi_handler(args.build)),
        ("The simulator's cost", lambda: simulator_cost(args.build)),
        ("Boot", lambda: boot_cost(args.build)),
        ("Base routines", lambda: memory_routines(args.build, args.repetitions, args.min_time)),
    ]
    for title, fn in generated:
        lines, summary = fn()
        sections += [f"## {title}", ""] + lines + [""]
        summaries += summary

    notes_title = "Far from the floor, and why"
    sections += [f"## {notes_title}", ""]
    for note in NOTES:
        sections += [f"- {note}"]
    sections += [""]
    sections += kept_sections(args.out, [title for title, _ in generated] + [notes_title])

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    doc = ["# Benchmarks", "",
           f"Last run {stamp}. Reproduce with `make bench` (it runs `scripts/bench.sh`: a Release build in "
           "`build-bench`, then `bench/report.py`, which needs valgrind and Google Benchmark, both "
           "installed by `scripts/setup.sh`). Figures are measurements of that run; none of them fails a "
           "build.", "", "Machine:", ""] + machine() + MACHINE_EXTRA + [""] + sections
    text = "\n".join(doc).rstrip() + "\n"
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    print("Summary:\n  " + "\n  ".join(summaries))


if __name__ == "__main__":
    main()
