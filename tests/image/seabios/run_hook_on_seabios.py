#!/usr/bin/python3
"""Boots the hook's disk image under SeaBIOS in QEMU and judges the run.

The disk image reports each check on the serial port and ends QEMU through isa-debug-exit (0x10:
every check passed, which QEMU turns into exit status 0x21). The software SMI that INT 15h 5F12h
raises is found in QEMU's interrupt log: exactly one SMM entry from the image's segment with
AL = 0xC1 and BX = DX = 0x00B2.

usage: run_hook_on_seabios.py QEMU DISK_IMAGE WORK_DIR
"""
import pathlib
import re
import subprocess
import sys

PASSED_EXIT_STATUS = (0x10 << 1) | 1
HOOK_SEGMENT = 0x5000


def smm_entries(log: str):
    """The register state QEMU printed at each SMM entry."""
    entries = []
    for block in log.split("SMM: enter")[1:]:
        regs = dict(re.findall(r"\b(E[A-Z]{2})=([0-9a-f]{8})", block.split("GDT=")[0]))
        cs = re.search(r"^CS =([0-9a-f]{4})", block, re.M)
        entries.append({k: int(v, 16) for k, v in regs.items()} | {"CS": int(cs.group(1), 16) if cs else -1})
    return entries


def main() -> int:
    qemu, disk, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    log_path = work / "hook_on_seabios.int.log"
    command = [qemu, "-machine", "pc", "-accel", "tcg", "-m", "32M", "-nodefaults", "-display", "none",
               "-serial", "stdio", "-monitor", "none", "-no-reboot",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-drive", f"file={disk},format=raw,if=ide,snapshot=on", "-d", "int", "-D", str(log_path)]
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        print("QEMU did not end within 60 s (the disk image never reached the exit port)")
        return 1
    sys.stdout.write(run.stdout)
    problems = []
    if run.returncode != PASSED_EXIT_STATUS:
        problems.append(f"QEMU exit status {run.returncode}, expected {PASSED_EXIT_STATUS}: {run.stderr.strip()}")
    if "all checks passed" not in run.stdout or "not ok" in run.stdout:
        problems.append("the serial report does not say that every check passed")
    ours = [e for e in smm_entries(log_path.read_text(errors="replace"))
            if e.get("EAX", 0) & 0xFF == 0xC1 and e.get("EBX", 0) & 0xFFFF == 0xB2]
    if len(ours) != 1:
        problems.append(f"{len(ours)} SMM entries with AL = 0xC1 and BX = 0x00B2 in {log_path}, expected 1")
    elif ours[0]["CS"] != HOOK_SEGMENT or ours[0].get("EDX", 0) & 0xFFFF != 0xB2:
        problems.append(f"the SMI came from CS {ours[0]['CS']:04X} with DX {ours[0].get('EDX', 0) & 0xFFFF:04X}")
    else:
        print("ok - 5F12h raised one software SMI: SMM entry with AL=C1 BX=00B2 DX=00B2 from CS=5000")
    for p in problems:
        print("FAILED:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
