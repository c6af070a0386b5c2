# gdb commands for the q35 machine (sourced by q35-debug.gdb):
#   q35-serial            what the machine wrote to COM1 so far
#   driver-symbols FILE   loads the driver's debug copy at the place the SMM core gave the driver (read
#                         from the core's gDebugger record) and lets gdb walk the driver's frames
#   q35-save-state [CPU]  the saved registers of a CPU's save-state map (readable only in SMM)
# When the machine ends (gdb: "Remote connection closed"), its verdict from COM1 is printed.
#
# The driver is built without unwind tables (nothing of them may enter the shipped image), so gdb has no
# CFI for its frames. Its code keeps one fixed frame per function, set up by the prologue (pushes of
# callee-saved registers, then one `sub rsp`), which the unwinder below reads from the code itself.
import os
import re

import gdb
import gdb.unwinder

_serial_path = None


def q35_start(run_script, rom, default_serial, settings):
    """Starts the machine halted behind gdb's pipe, two CPUs, COM1 into $Q35_SERIAL or default_serial;
    run.sh refuses the driver first if its settings name a command port the machine has not."""
    global _serial_path
    _serial_path = os.environ.get("Q35_SERIAL", default_serial)
    try:
        gdb.execute("target remote | exec %s --gdb %s --settings %s --smp 2 %s" % (run_script, _serial_path, settings, rom))
    except gdb.error as e:  # run.sh said why above (a missing ROM, a command port the machine has not)
        raise gdb.GdbError("q35: the machine did not start (%s)" % e)


def _verdict():
    """The machine's verdict from COM1: its `q35: PASS` line, or a `q35: FAIL` line and the report after it."""
    try:
        with open(_serial_path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return ["q35: no COM1 file %s" % _serial_path]
    for i, line in enumerate(lines):
        if line.startswith("q35: FAIL"):
            return lines[i:]
        if line.startswith("q35: PASS"):
            return [line]
    return ["q35: no verdict on COM1 (%s): the machine was stopped, or reset without one" % _serial_path]


def _on_exit(event):
    # QEMU ends the machine with the debug-exit device and gdb sees only the pipe close ("Remote
    # connection closed"), so the verdict comes from what the machine printed.
    for line in _verdict():
        print(line)


gdb.events.exited.connect(_on_exit)


class Serial(gdb.Command):
    """q35-serial: what the machine wrote to COM1 so far."""

    def __init__(self):
        super().__init__("q35-serial", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        with open(_serial_path, errors="replace") as f:
            print(f.read(), end="")


def _u64(value):
    return int(value) & 0xFFFFFFFFFFFFFFFF


def _read_u64(address):
    return int.from_bytes(gdb.selected_inferior().read_memory(address, 8).tobytes(), "little")


class _FrameId:
    def __init__(self, sp, pc):  # gdb.Value both, as gdb reads them
        self.sp = sp
        self.pc = pc


# The Microsoft x64 convention's callee-saved general registers (besides rsp).
_CALLEE_SAVED = ("rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15")
_PUSH = re.compile(r"^push\s+%(\w+)$")
_SUB_RSP = re.compile(r"^sub\s+\$(0x[0-9a-f]+|\d+),%rsp$")


def _prologue(arch, start, pc):
    """(bytes below the return address at pc, [(register, offset from the return address slot)])."""
    depth, saved, begun = 0, [], False
    address = start
    for _ in range(64):
        if address >= pc and begun:
            break
        insn = arch.disassemble(address)[0]
        text = " ".join(insn["asm"].split())
        push, sub = _PUSH.match(text), _SUB_RSP.match(text)
        if push or sub:
            begun = True
            if address < pc:
                if push:
                    depth += 8
                    saved.append((push.group(1), depth))
                else:
                    depth += int(sub.group(1), 0)
        elif begun or address >= pc:
            break  # the prologue ended, or pc lies before it (an early exit that needs no frame)
        address += insn["length"]
    return depth, saved


class DriverFrames(gdb.unwinder.Unwinder):
    """Frames whose pc lies in the driver's image: rsp at function entry = rsp + the prologue's depth."""

    def __init__(self, base, size):
        super().__init__("tarvelo-driver")
        self.base, self.size = base, size

    def __call__(self, pending):
        pc = _u64(pending.read_register("rip"))
        if not 0 <= pc - self.base < self.size:
            return None
        block = gdb.current_progspace().block_for_pc(pc)
        while block is not None and block.superblock is not None and not block.superblock.is_static:
            block = block.superblock
        if block is None or block.function is None:
            return None
        rsp = pending.read_register("rsp")
        depth, saved = _prologue(pending.architecture(), block.start, pc)
        entry_rsp = _u64(rsp) + depth  # the return address lies here
        rip_type = pending.read_register("rip").type
        caller_rsp = gdb.Value(entry_rsp + 8).cast(rsp.type)
        info = pending.create_unwind_info(_FrameId(caller_rsp, gdb.Value(block.start).cast(rip_type)))
        info.add_saved_register("rip", gdb.Value(_read_u64(entry_rsp)).cast(rip_type))
        info.add_saved_register("rsp", caller_rsp)
        # Callee-saved registers the prologue did not push still hold the caller's values.
        pushed = dict(saved)
        for register in _CALLEE_SAVED:
            value = pending.read_register(register)
            if register in pushed:
                value = gdb.Value(_read_u64(entry_rsp - pushed[register])).cast(value.type)
            info.add_saved_register(register, value)
        return info


def _debugger_record():
    record = gdb.parse_and_eval("gDebugger")
    return {name: _u64(record[name]) for name in ("DriverBase", "DriverLinkedBase", "DriverSize")}, record


class DriverSymbols(gdb.Command):
    """driver-symbols FILE: load the driver's debug copy where the SMM core placed the driver."""

    def __init__(self):
        super().__init__("driver-symbols", gdb.COMMAND_FILES, gdb.COMPLETE_FILENAME)

    def invoke(self, argument, from_tty):
        path = argument.strip()
        fields, _ = _debugger_record()
        if fields["DriverBase"] == 0:
            raise gdb.GdbError("driver-symbols: the SMM core has not placed the driver yet (gDebugger.DriverBase is 0)")
        offset = (fields["DriverBase"] - fields["DriverLinkedBase"]) & 0xFFFFFFFFFFFFFFFF
        gdb.execute("add-symbol-file %s -o %#x" % (path, offset), to_string=True)
        gdb.unwinder.register_unwinder(None, DriverFrames(fields["DriverBase"], fields["DriverSize"]), replace=True)
        print("driver: %s at %#x-%#x (linked at %#x)" % (path, fields["DriverBase"],
                                                        fields["DriverBase"] + fields["DriverSize"] - 1,
                                                        fields["DriverLinkedBase"]))


# AMD64 save-state map offsets from SMBASE.
_SAVED = (("rax", 0xFFF8, 8), ("rbx", 0xFFE0, 8), ("rcx", 0xFFF0, 8), ("rdx", 0xFFE8, 8), ("rsi", 0xFFC8, 8),
          ("rsp", 0xFFD8, 8), ("rip", 0xFF78, 8), ("cs", 0xFE10, 2), ("revision", 0xFEFC, 4), ("smbase", 0xFF00, 4))


class SaveState(gdb.Command):
    """q35-save-state [CPU]: the saved registers of CPU (default 0) from its save-state map."""

    def __init__(self):
        super().__init__("q35-save-state", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        cpu = int(argument.strip() or "0", 0)
        _, record = _debugger_record()
        smbase = _u64(record["Smbase"][cpu])
        memory = gdb.selected_inferior()
        values = []
        for name, offset, width in _SAVED:
            raw = memory.read_memory(smbase + offset, width).tobytes()
            values.append("%s=%0*x" % (name, width * 2, int.from_bytes(raw, "little")))
        print("CPU %d save state (SMBASE %#x): %s" % (cpu, smbase, " ".join(values)))


Serial()
DriverSymbols()
SaveState()
