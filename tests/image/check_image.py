#!/usr/bin/python3
"""Independent check of the shipped driver image with pefile: the properties a firmware loader relies on."""
import sys
import pefile

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000


def check(path):
    problems = []
    pe = pefile.PE(path, fast_load=False)
    if pe.OPTIONAL_HEADER.Magic != 0x20B:
        problems.append("not PE32+ (magic %#x)" % pe.OPTIONAL_HEADER.Magic)
    if pe.FILE_HEADER.Machine != 0x8664:
        problems.append("machine %#x is not AMD64" % pe.FILE_HEADER.Machine)
    if pe.OPTIONAL_HEADER.Subsystem != 11:
        problems.append("subsystem %d is not EFI boot-service driver (11)" % pe.OPTIONAL_HEADER.Subsystem)
    if hasattr(pe, "DIRECTORY_ENTRY_IMPORT") and pe.DIRECTORY_ENTRY_IMPORT:
        problems.append("image has an import table")
    relocs = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    if not relocs:
        problems.append("image has no base relocations")
    for block in relocs:
        for entry in block.entries:
            if entry.type not in (0, 10):  # ABSOLUTE padding, DIR64
                problems.append("relocation type %d at %#x" % (entry.type, entry.rva))
    if pe.OPTIONAL_HEADER.SectionAlignment != 0x1000:
        problems.append("section alignment %#x, SMM needs 4 KiB" % pe.OPTIONAL_HEADER.SectionAlignment)
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode(errors="replace")
        if s.Characteristics & IMAGE_SCN_MEM_EXECUTE and s.Characteristics & IMAGE_SCN_MEM_WRITE:
            problems.append("section %s is writable and executable" % name)
        if s.VirtualAddress % 0x1000:
            problems.append("section %s not 4 KiB aligned" % name)
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    text = [s for s in pe.sections if s.contains_rva(entry)]
    if not text or not text[0].Characteristics & IMAGE_SCN_MEM_EXECUTE:
        problems.append("entry point %#x is not in an executable section" % entry)
    return problems


if __name__ == "__main__":
    problems = check(sys.argv[1])
    for p in problems:
        print("FAIL:", p)
    if problems:
        sys.exit(1)
    print("image ok:", sys.argv[1])
