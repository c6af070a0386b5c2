#!/usr/bin/python3
"""The real driver under gdb in real SMM: q35-debug.gdb loads the driver's symbols where the SMM core
placed it; a breakpoint on HookSwSmiHandler, taken when CPU 0's save state shows the SMI came from the
hook's segment (INT 15h 5F12h), stops there with the CPU in SMM, and `bt` walks the driver's frame into
the SMM core with file and line and ends at the core's entry, SmmEntry64. Continued, the machine runs
to its end and gdb prints its verdict.
Usage: debugger_test.py BUILD/q35/q35-debug.gdb"""
import os
import re
import subprocess
import sys
import tempfile

COMMANDS = [
    # The 5F12h SMI is the one CPU 0 raised from the hook image (real mode, CS E000h).
    "break HookSwSmiHandler if *(unsigned short *)(gDebugger.Smbase[0] + 0xFE10) == 0xE000",
    "continue",
    "echo <bt>\\n", "bt", "echo </bt>\\n",
    "q35-save-state 0",
    "printf \"pc=%#lx thread=%d\\n\", $pc, $_thread",
    "monitor info registers -a",
    "echo <serial>\\n", "q35-serial", "echo </serial>\\n",
    # Then on to the machine's end: gdb prints the verdict the machine gave.
    "delete",
    "continue",
]


def run(script):
    with tempfile.TemporaryDirectory() as work:
        serial = os.path.join(work, "serial.log")
        args = ["gdb", "-nx", "-batch", "-x", script]
        for c in COMMANDS:
            args += ["-ex", c]
        # One stream, so that gdb's messages and the script's output keep their order.
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120,
                              env=dict(os.environ, Q35_SERIAL=serial))
        out = done.stdout
        # What COM1 held at the stop, as q35-serial printed it there.
        return out, out[out.find("<serial>") + 9:out.find("</serial>")]


def check(out, story):
    problems = []
    hit = re.search(r"hit Breakpoint \d+, HookSwSmiHandler \(.*\) at (\S+):(\d+)", out)
    if not hit or not hit.group(1).endswith("firmware/hook/HookModule.cpp"):
        return ["the breakpoint on HookSwSmiHandler was not hit with its file and line"]

    bt = out[out.find("<bt>"):out.find("</bt>")]
    frames = re.findall(r"^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*?\)(?: at (\S+):(\d+))?$", bt, re.M)
    if len(frames) < 3:
        problems.append("bt shows %d frames:\n%s" % (len(frames), bt))
    else:
        if not (frames[0][1] == "HookSwSmiHandler" and frames[0][2].endswith("firmware/hook/HookModule.cpp")):
            problems.append("frame 0 is not HookSwSmiHandler in firmware/hook/HookModule.cpp: %s" % (frames[0],))
        # Its caller, found by unwinding the driver's own frame: the SMM core's dispatcher, with source.
        if "/testbed/q35/smm/" not in frames[1][2] or not frames[1][3]:
            problems.append("frame 1 is not the SMM core's code with file and line: %s" % (frames[1],))
    if "??" in bt or not frames or frames[-1][1] != "SmmEntry64":
        problems.append("bt does not end at the SMM core's entry SmmEntry64, without unknown frames:\n%s" % bt)

    # The save-state map is readable (TSEG reads as all ones outside SMM) and shows the hook's SMI.
    state = re.search(r"CPU 0 save state \(SMBASE (0x[0-9a-f]+)\): (.*)", out)
    fields = dict(f.split("=") for f in state.group(2).split()) if state else {}
    if fields.get("revision") != "00020064":
        problems.append("CPU 0's save-state revision is %s, not 00020064" % fields.get("revision"))
    if fields.get("cs") != "e000" or int(fields.get("rax", "0"), 16) & 0xFF != 0xC1:
        problems.append("CPU 0 was not stopped by the hook's SMI 0xC1 from E000h: %s" % fields)

    # The CPU that stopped is in SMM, and its RIP lies in the driver's image inside TSEG.
    where = re.search(r"pc=(0x[0-9a-f]+) thread=(\d+)", out)
    loaded = re.search(r"driver: \S+ at (0x[0-9a-f]+)-(0x[0-9a-f]+)", out)
    tseg = re.search(r"TSEG ([0-9a-f]+)-([0-9a-f]+)", story)
    if not (where and loaded and tseg):
        problems.append("no pc, driver range or TSEG range to compare")
    else:
        pc, cpu = int(where.group(1), 16), int(where.group(2)) - 1
        if not int(loaded.group(1), 16) <= pc <= int(loaded.group(2), 16):
            problems.append("pc %#x lies outside the driver's image %s-%s" % (pc, loaded.group(1), loaded.group(2)))
        if not int(tseg.group(1), 16) <= pc <= int(tseg.group(2), 16):
            problems.append("pc %#x lies outside TSEG %s-%s" % (pc, tseg.group(1), tseg.group(2)))
        block = re.search(r"^CPU#%d\n(.*?)(?=^CPU#|\Z)" % cpu, out, re.M | re.S)
        if not block or "SMM=1" not in block.group(1) or not re.search(r"RIP=0*%x " % pc, block.group(1)):
            problems.append("QEMU does not show CPU %d in SMM at RIP %#x" % (cpu, pc))

    # Where the machine's story stands: the last INT 15h call normal mode began is 5F12h on CPU 0.
    calls = re.findall(r"^INT 15h (\w+) on CPU (\d+)", story, re.M)
    if not calls or calls[-1] != ("5F12h", "0"):
        problems.append("the story's last INT 15h call is %s, not 5F12h on CPU 0" % (calls[-1:] or "none"))

    # Continued to its end, the machine's verdict is printed in gdb, not only "Remote connection closed".
    after = out[out.find("</serial>"):]
    if not re.search(r"^q35: PASS, \d+ checks held\n(.*\n)?Remote connection closed", after, re.M):
        problems.append("gdb does not print the machine's verdict when it ends:\n%s" % after[-800:])
    return problems


if __name__ == "__main__":
    out, story = run(sys.argv[1])
    problems = check(out, story)
    for p in problems:
        print("FAIL:", p)
    if problems:
        print("--- gdb ---\n" + out + "--- COM1 ---\n" + story)
        sys.exit(1)
    print(out[out.find("<bt>") + 5:out.find("</bt>")], end="")
    print("q35 debugger: PASS")
