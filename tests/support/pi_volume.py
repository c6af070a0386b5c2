"""Firmware volumes and FFS files from raw bytes, as the PI format defines them, written here and not
by the tools under test (the tests feed them to fvtool and UEFIExtract)."""
import struct
import uuid

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3 = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")


def align(n, a):
    return (n + a - 1) // a * a


def ffs_file(name, ftype, body, checksum=True, state_bits=0x07, polarity=1):
    """An FFS file: 24-byte header with both checksums, state for the polarity."""
    size = 24 + len(body)
    attributes = 0x40 if checksum else 0x00
    header = bytearray(name.bytes_le + bytes([0, 0, ftype, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = (-sum(header)) & 0xFF
    header[17] = (-sum(body)) & 0xFF if checksum else 0xAA
    header[23] = (~state_bits & 0xFF) if polarity else state_bits
    return bytes(header) + body


def section(stype, data):
    return (4 + len(data)).to_bytes(3, "little") + bytes([stype]) + data


def volume(files, length=0x8000, polarity=1, ext_header=False, fs=FFS2, gap=b""):
    erased = 0xFF if polarity else 0x00
    attributes = 0x0004FEFF if polarity else 0x0004F6FF    # erase polarity is bit 11
    header = bytearray(16) + fs.bytes_le + struct.pack("<Q", length) + b"_FVH" + struct.pack("<I", attributes)
    header += struct.pack("<HHHBB", 0x48, 0, 0x48 if ext_header else 0, 0, 2)
    header += struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0)
    checksum = (-sum(struct.unpack("<36H", bytes(header)))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    out = bytearray(header)
    if ext_header:
        out += uuid.uuid4().bytes_le + struct.pack("<I", 20)
    for f in files:
        out += bytes([erased]) * (align(len(out), 8) - len(out)) + f
    out += gap
    out += bytes([erased]) * (length - len(out))
    return bytes(out)
