#!/usr/bin/python3
"""The debug copy beside the image describes the shipped image: the same sections at the same places
with the same bytes (lld-link only appends its debug directory to .rdata), plus DWARF that gdb reads
by the driver's own function names. The shipped image carries no debug information.
Usage: debug_copy_test.py IMAGE DEBUG_COPY"""
import subprocess
import sys

import pefile


def name_of(pe, section):
    """The section's name; a long one ("/4") from the COFF string table, where lld-link puts .debug_* names."""
    name = section.Name.rstrip(b"\0").decode(errors="replace")
    if name.startswith("/") and name[1:].isdigit() and pe.FILE_HEADER.PointerToSymbolTable:
        table = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
        start = table + int(name[1:])
        name = pe.__data__[start:pe.__data__.find(b"\0", start)].decode(errors="replace")
    return name


def check(image_path, debug_path):
    problems = []
    image = pefile.PE(image_path)
    debug = pefile.PE(debug_path)
    if image.OPTIONAL_HEADER.ImageBase != debug.OPTIONAL_HEADER.ImageBase:
        problems.append("ImageBase %#x, the debug copy's %#x" % (image.OPTIONAL_HEADER.ImageBase, debug.OPTIONAL_HEADER.ImageBase))
    if image.OPTIONAL_HEADER.AddressOfEntryPoint != debug.OPTIONAL_HEADER.AddressOfEntryPoint:
        problems.append("entry point %#x, the debug copy's %#x" % (image.OPTIONAL_HEADER.AddressOfEntryPoint,
                                                                   debug.OPTIONAL_HEADER.AddressOfEntryPoint))
    debug_sections = {name_of(debug, s): s for s in debug.sections}
    for s in image.sections:
        name = name_of(image, s)
        if name.startswith(".debug"):
            problems.append("the shipped image has a debug section %s" % name)
            continue
        d = debug_sections.get(name)
        if d is None:
            problems.append("section %s is missing from the debug copy" % name)
            continue
        if d.VirtualAddress != s.VirtualAddress:
            problems.append("section %s at RVA %#x, in the debug copy at %#x" % (name, s.VirtualAddress, d.VirtualAddress))
        data, copy = s.get_data()[:s.Misc_VirtualSize], d.get_data()[:d.Misc_VirtualSize]
        # .rdata may grow by the debug directory at its end; everything else is byte for byte the same.
        same = copy.startswith(data) if name == ".rdata" else copy == data
        if not same:
            problems.append("section %s differs from the debug copy's (%d and %d bytes)" % (name, len(data), len(copy)))
    if image.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]].Size != 0:
        problems.append("the shipped image has a debug directory")
    for wanted in (".debug_info", ".debug_line"):
        if wanted not in debug_sections:
            problems.append("the debug copy has no %s" % wanted)

    # gdb finds the driver's functions by their source names, with file and line.
    out = subprocess.run(["gdb", "-nx", "-batch", "-ex", "info line HookSwSmiHandler", "-ex", "info line InstallInt15OpRom",
                          debug_path], capture_output=True, text=True, timeout=60).stdout
    for function, source in (("HookSwSmiHandler", "firmware/hook/HookModule.cpp"),
                             ("InstallInt15OpRom", "firmware/hook/InstallInt15OpRom.cpp")):
        if not any(function in line and source in line for line in out.splitlines() if line.startswith("Line ")):
            problems.append("gdb does not find %s in %s:\n%s" % (function, source, out))
    return problems


if __name__ == "__main__":
    problems = check(sys.argv[1], sys.argv[2])
    for p in problems:
        print("FAIL:", p)
    if problems:
        sys.exit(1)
    print("debug copy matches:", sys.argv[2])
