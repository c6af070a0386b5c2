#!/usr/bin/env python3
"""Writes the seed inputs of tests/fuzz/corpus (run once; the files are kept in the repository)."""
import os, struct, uuid

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def guid(text):
    return uuid.UUID(text).bytes_le

def put(harness, name, data):
    d = os.path.join(ROOT, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

T = guid("D9DDACA2-0816-48F3-ADED-6B71656B248A")
V = guid("773C5374-81D1-4D43-B293-F3D74F181D6B")
A = guid("11111111-2222-3333-4444-555555555555")
B = guid("66666666-7777-8888-9999-AAAAAAAAAAAA")

def flash_table(entries, entry_size=52, base=0xFF000000, fix=True, length=None):
    body = b"".join(t + i + struct.pack("<QQI", o, s, a) + b"\0" * (entry_size - 52) for t, i, o, s, a in entries)
    n = 28 + len(body) if length is None else length
    hdr = bytearray(b"RKVT" + struct.pack("<III", n, 28, entry_size) + b"\0" * 4 + struct.pack("<Q", base))
    if fix:
        hdr[16] = (-sum(hdr)) & 0xFF
    return bytes(hdr) + body

three = [(T, A, 0x10000, 0x1000, 0), (T, B, 0x20000, 0x2000, 2), (T, B, 0x30000, 0x3000, 0), (V, A, 0x40000, 0x4000, 0)]
put("flash_map", "three_entries", bytes([2]) + T + B + flash_table(three))
put("flash_map", "by_id_second", bytes([1]) + T + B + flash_table(three))
put("flash_map", "bad_checksum", bytes([1]) + T + A + flash_table(three, fix=False))
put("flash_map", "entry_size_zero", bytes([1]) + T + A + flash_table([], entry_size=52, length=28 + 52)[:12] + struct.pack("<I", 0) + flash_table([])[16:])
put("flash_map", "long_entries", bytes([1]) + V + A + flash_table(three, entry_size=64))
put("flash_map", "no_signature", bytes([1]) + T + A + b"XKVT" + b"\0" * 24)

def hob(t, payload):
    return struct.pack("<HHI", t, 8 + len(payload), 0) + payload

LEVEL = guid("091AAE73-6D75-479E-8D16-8E38D8C858C6")
handoff = hob(1, b"\0" * 48)
put("hob_list", "level_hob", bytes([1]) + struct.pack("<H", 4) + b"\0" * 16 + handoff + hob(4, A + b"\1" * 8) + hob(4, LEVEL + struct.pack("<II", 0x80000040, 0)) + hob(0xFFFF, b""))
put("hob_list", "level_hob_40", bytes([1]) + struct.pack("<H", 3) + b"\0" * 16 + hob(4, LEVEL + b"\0" * 16) + hob(0xFFFF, b""))
put("hob_list", "short_guid_hob", bytes([0]) + struct.pack("<H", 4) + A + struct.pack("<HHI", 4, 16, 0) + A[:8] + hob(0xFFFF, b""))
put("hob_list", "zero_length", bytes([1]) + struct.pack("<H", 2) + b"\0" * 16 + struct.pack("<HHI", 2, 0, 0) + hob(0xFFFF, b""))
put("hob_list", "no_list", bytes([2]) + b"\0" * 18)
# Found by the fuzzer: a length off the 8-byte grid put the next header off its alignment.
put("hob_list", "length_off_grid", bytes([1]) + struct.pack("<H", 4) + b"\0" * 16 + struct.pack("<HHI", 2, 10, 0) + b"\0\0" + hob(4, LEVEL + struct.pack("<II", 0x40, 0)) + hob(0xFFFF, b""))

def cfg(preset=0, switch=0, switches=(), size=74):
    c = bytearray(size)
    c[0] = preset
    c[4] = switch
    for i in switches:
        c[i] = 1
    return bytes(c)

put("debug_level", "preset_error", bytes([3, 74]) + cfg(2) + bytes([8]) + struct.pack("<Q", 0xFFFFFFFF))
put("debug_level", "switches", bytes([1, 74]) + cfg(0, 1, (9, 21)) + bytes([0]))
put("debug_level", "config_too_long", bytes([3, 75]) + cfg(2, size=75) + bytes([8]) + struct.pack("<Q", 0x00800000))
put("debug_level", "short_config_runtime", bytes([5, 5]) + bytes([4, 0, 0, 0, 0]) + bytes([0]))
put("debug_level", "none", bytes([0, 0, 0]))

def setup(size, b121=1, b70=0x5A):
    s = bytearray(range(256)) * 4
    s = s[:size]
    if size > 121:
        s[121] = b121
        s[70] = b70
    return bytes(s)

for size, flags, name in [(230, 1, "exact"), (300, 1, "longer"), (229, 1, "short"), (230, 3, "grows"), (0, 1, "zero_size"), (230, 0, "missing"), (230, 5, "query_error"), (230, 13, "query_warning")]:
    put("kernel_config", name, bytes([flags, 0]) + struct.pack("<H", size) + setup(size))
put("kernel_config", "no_memory", bytes([1, 1]) + struct.pack("<H", 230) + setup(230))

def assertion(file_len, text_len, flags=0, line=1234):
    return bytes([flags]) + struct.pack("<QHH", line, file_len, text_len) + b"f" * file_len + b"t" * text_len

for f, t in [(60, 20), (100, 80), (159, 0), (158, 0), (147, 13), (300, 300), (0, 0)]:
    put("debug_assert", "f%d_t%d" % (f, t), assertion(f, t))
put("debug_assert", "null_texts", assertion(5, 5, flags=3))

def status(flags, type_, size, data=b""):
    return bytes([flags]) + struct.pack("<IIQ", type_, 0x03050000, size) + A + B + data

put("status_code", "debug_32", status(0x03, 3, 32, bytes(range(32))))
put("status_code", "no_data", status(0x00, 2, 0))
put("status_code", "size_no_data", status(0x20, 2, 40))
put("status_code", "too_big", status(0x41, 1, 0x1F, b"xy"))
put("status_code", "class_zero", status(0x01, 0x100, 8, b"12345678"))
put("status_code", "huge_no_data", status(0xE0, 3, 0xFFFFFFFFFFFFFFF0))
put("status_code", "no_memory", status(0x09, 3, 16, b"z"))
put("status_code", "no_listener", status(0x11, 2, 16, b"q"))

# Firmware volumes (FFS2, erase polarity 1) with the driver's file and the hook's file, as the
# volume harness reads them: one repair byte first, then the volume.
FFS2 = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
DRIVER_FILE = guid("D1F9F6EE-5CBF-4F19-948C-EA5EAA859985")
HOOK_FILE = guid("EB23A319-F996-428B-BEDF-DCDE9575D883")

def section(type_, data):
    n = 4 + len(data)
    return struct.pack("<I", n)[:3] + bytes([type_]) + data

def ffs_file(name, type_, sections):
    body = b""
    for s in sections:
        body += s + b"\0" * (-len(s) % 4)
    size = 24 + len(body)
    hdr = bytearray(name + bytes([0, 0xAA, type_, 0]) + struct.pack("<I", size)[:3] + bytes([0]))
    hdr[16] = (-sum(hdr[:16] + hdr[18:23])) & 0xFF
    hdr[23] = 0xF8                              # data valid, stored inverted
    return bytes(hdr) + body

def volume(files, block=0x1000):
    body = b""
    for f in files:
        body += b"\xFF" * (-len(body) % 8) + f
    length = -(-(0x48 + len(body)) // block) * block
    hdr = bytearray(b"\0" * 16 + FFS2 + struct.pack("<Q", length) + b"_FVH" + struct.pack("<IHHHBB", 0x0003FEFF, 0x48, 0, 0, 0, 2)
                    + struct.pack("<IIII", length // block, block, 0, 0))
    checksum = (-sum(struct.unpack("<36H", bytes(hdr)))) & 0xFFFF
    hdr[50:52] = struct.pack("<H", checksum)
    return bytes(hdr) + body + b"\xFF" * (length - 0x48 - len(body))

hook_image = bytes([0xEB, 0x10, 0x90, 0xEB, 0x0D, 0x90]) + b"\0" * 12 + bytes(range(0x40, 0x80))
driver = ffs_file(DRIVER_FILE, 0x0A, [section(0x1C, bytes([0x06, 0x08])), section(0x10, b"MZ" + b"\0" * 62),
                                      section(0x15, "Tarvelo\0".encode("utf-16-le"))])
hook = ffs_file(HOOK_FILE, 0x02, [section(0x16, hook_image)])
put("volume", "driver_and_hook", bytes([0]) + volume([driver, hook]))
put("volume", "hook_only_repaired", bytes([7]) + volume([hook], block=0x200))
put("volume", "no_hook", bytes([0]) + volume([driver], block=0x200))
# The hook file's first section refused by the installer: an encapsulation section, and a header in
# the extended form (size FFFFFFh, the real size after it), both whole sections the volume accepts.
put("volume", "hook_section_compression", bytes([0]) + volume([driver, ffs_file(HOOK_FILE, 0x02, [section(0x01, hook_image)])]))
extended = b"\xFF\xFF\xFF\x19" + struct.pack("<I", 8 + len(hook_image)) + hook_image
put("volume", "hook_section_extended_size", bytes([0]) + volume([driver, ffs_file(HOOK_FILE, 0x02, [extended])]))
