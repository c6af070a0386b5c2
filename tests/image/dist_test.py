#!/usr/bin/python3
"""The distribution (scripts/dist.sh, what `make dist` runs) read back by independent means.

Each file is read with this script's own parsing of the PI formats; the volume and each FFS file are
read by UEFIExtract, which must report nothing but the note every non-boot volume gets. UEFIExtract
reads volumes, not bare FFS files: each FFS file is put alone into an empty volume built here from
raw bytes.
Usage: dist_test.py SOURCE_DIR IMAGE_DIR VERSION
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
import uuid

SOURCE, IMAGE, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from pi_volume import volume  # noqa: E402

DRIVER = uuid.UUID("D1F9F6EE-5CBF-4F19-948C-EA5EAA859985")
HOOK = uuid.UUID("EB23A319-F996-428B-BEDF-DCDE9575D883")
HARMLESS = "not a single Volume Top File is found"
FILES = ["Int15Hook.ffs", "README", "SHA256SUMS", "Tarvelo.efi", "Tarvelo.ffs", "Tarvelo.fv", "Tarvelo.map", "fvtool",
         "settings.json", "settings.toml"]


def sections(body):
    """(type, data) of each section of a file body, on 4-byte boundaries."""
    out, at = [], 0
    while at < len(body):
        size = int.from_bytes(body[at:at + 3], "little")
        out.append((body[at + 3], body[at + 4:at + size]))
        at = (at + size + 3) & ~3
    return out


def ffs(data):
    """Name, type and sections of an FFS file, after checking its size, checksums and state."""
    size = int.from_bytes(data[20:23], "little")
    assert size == len(data), (size, len(data))
    header = bytearray(data[:24])
    header[17] = header[23] = 0
    assert sum(header) & 0xFF == 0, "header checksum"
    assert data[19] & 0x40 == 0 or (sum(data[24:]) + data[17]) & 0xFF == 0, "data checksum"
    assert data[23] == 0xF8, "state: data valid, erase polarity 1"
    return uuid.UUID(bytes_le=bytes(data[:16])), data[18], sections(data[24:])


class Dist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([os.path.join(SOURCE, "scripts", "dist.sh"), VERSION, IMAGE, cls.tmp.name, "b3-board",
                        os.path.join(IMAGE, "..", "bin", "fvtool")], check=True,
                       capture_output=True)
        cls.dir = os.path.join(cls.tmp.name, f"tarvelo-{VERSION}-b3-board")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def uefiextract(self, data, name):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run(["UEFIExtract", path, "report"], capture_output=True, text=True)
        messages = [l for l in (out.stdout + out.stderr).splitlines() if l.strip() and HARMLESS not in l]
        with open(path + ".report.txt") as f:
            return messages, f.read()

    def test_files_and_sums(self):
        self.assertEqual(sorted(os.listdir(self.dir)), FILES)
        sums = dict(reversed(line.split("  ")) for line in self.read("SHA256SUMS").decode().splitlines())
        self.assertEqual(sorted(sums), sorted(set(FILES) - {"SHA256SUMS"}))
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256(self.read(name)).hexdigest(), digest, name)

    def test_driver_ffs(self):
        name, ftype, secs = ffs(self.read("Tarvelo.ffs"))
        self.assertEqual((name, ftype), (DRIVER, 0x0A))
        self.assertEqual([t for t, _ in secs], [0x1C, 0x10, 0x15])
        self.assertEqual(secs[0][1], b"\x06\x08")                       # depex TRUE, END
        self.assertEqual(secs[1][1], self.read("Tarvelo.efi"))
        self.assertEqual(secs[2][1], "Tarvelo\0".encode("utf-16-le"))

    def test_hook_ffs(self):
        name, ftype, secs = ffs(self.read("Int15Hook.ffs"))
        self.assertEqual((name, ftype), (HOOK, 0x02))
        with open(os.path.join(IMAGE, "Int15Hook.bin"), "rb") as f:
            self.assertEqual(secs, [(0x16, f.read())])

    def test_volume_holds_both_files_as_shipped(self):
        data = self.read("Tarvelo.fv")
        for f in ("Tarvelo.ffs", "Int15Hook.ffs"):
            self.assertIn(self.read(f), data)
        messages, report = self.uefiextract(data, "volume.fv")
        self.assertEqual(messages, [])
        self.assertIn(f"{str(DRIVER).upper()} | Tarvelo", report)
        self.assertIn("PE32 image section", report)
        self.assertIn(str(HOOK).upper(), report)
        self.assertIn("16-bit image section", report)

    def test_each_ffs_file_alone_read_by_uefiextract(self):
        for f, marker in (("Tarvelo.ffs", "MM dependency section"), ("Int15Hook.ffs", "16-bit image section")):
            with self.subTest(f):
                messages, report = self.uefiextract(volume([self.read(f)]), f + ".fv")
                self.assertEqual(messages, [])
                self.assertIn(marker, report)

    # The dist's own fvtool runs from there, needs only the C and C++ runtime and reads the dist's volume.
    def test_fvtool_alone(self):
        tool = os.path.join(self.dir, "fvtool")
        listed = subprocess.run([tool, "list", os.path.join(self.dir, "Tarvelo.fv")], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn('USER_INTERFACE "Tarvelo"', listed.stdout)
        libraries = subprocess.run(["ldd", tool], capture_output=True, text=True).stdout
        names = {line.split()[0].split(".so")[0] for line in libraries.splitlines() if ".so" in line}
        self.assertLessEqual(names - {"linux-vdso", "/lib64/ld-linux-x86-64"},
                             {"libstdc++", "libm", "libgcc_s", "libc", "libdl", "libpthread", "librt"}, libraries)

    # A volume made beside the dist's files boots with their settings and the driver's map.
    def test_new_volume_beside_the_dist(self):
        new = os.path.join(self.dir, "NEW.fv")
        with open(os.path.join(self.dir, "EMPTY.fv"), "wb") as f:
            f.write(volume([]))
        added = subprocess.run([os.path.join(self.dir, "fvtool"), "add", os.path.join(self.dir, "EMPTY.fv"),
                                os.path.join(self.dir, "Tarvelo.ffs"), os.path.join(self.dir, "Int15Hook.ffs"), "-o", new],
                               capture_output=True, text=True)
        self.assertEqual(added.returncode, 0, added.stderr)
        booted = subprocess.run([os.path.join(IMAGE, "..", "bin", "tarvelo-sim"), "--fv", new,
                                 os.path.join(SOURCE, "scenarios", "default.toml")], capture_output=True, text=True)
        os.remove(new)
        os.remove(os.path.join(self.dir, "EMPTY.fv"))
        self.assertEqual(booted.returncode, 0, booted.stdout + booted.stderr)
        self.assertIn("  constructors, in their fixed order (each status as it returned):", booted.stdout)

    # The folder is where the user makes volumes: writing the dist again replaces the build's files
    # (a link put in place of one is replaced, not written through) and keeps every other file.
    def test_written_again_keeps_the_users_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            write = [os.path.join(SOURCE, "scripts", "dist.sh"), VERSION, IMAGE, tmp, "again",
                     os.path.join(IMAGE, "..", "bin", "fvtool")]
            subprocess.run(write, check=True, capture_output=True)
            folder = os.path.join(tmp, f"tarvelo-{VERSION}-again")
            with open(os.path.join(folder, "PLATFORM.fv"), "wb") as f:
                f.write(volume([]))
            added = subprocess.run([os.path.join(folder, "fvtool"), "add", "PLATFORM.fv", "Tarvelo.ffs", "Int15Hook.ffs",
                                    "-o", "NEW.fv"], cwd=folder, capture_output=True, text=True)
            self.assertEqual(added.returncode, 0, added.stderr)
            os.mkdir(os.path.join(folder, "mine"))
            with open(os.path.join(tmp, "outside"), "wb") as f:
                f.write(b"the user's own")
            os.remove(os.path.join(folder, "Tarvelo.map"))
            os.symlink(os.path.join(tmp, "outside"), os.path.join(folder, "Tarvelo.map"))
            theirs = {name: self.read_in(folder, name) for name in ("PLATFORM.fv", "NEW.fv")}
            subprocess.run(write, check=True, capture_output=True)
            self.assertEqual(sorted(os.listdir(folder)), sorted(FILES + ["NEW.fv", "PLATFORM.fv", "mine"]))
            for name, data in theirs.items():
                self.assertEqual(self.read_in(folder, name), data, name)
            self.assertEqual(self.read_in(tmp, "outside"), b"the user's own")
            self.assertFalse(os.path.islink(os.path.join(folder, "Tarvelo.map")))
            checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertNotIn("NEW.fv", self.read_in(folder, "SHA256SUMS").decode())

    # The folder takes the platform file's name: a file of that name in another folder is refused
    # (the folder as the first left it), the same file again is not, and neither is the first once
    # the folder is removed.
    def test_two_platform_files_of_one_name_are_told_apart(self):
        with tempfile.TemporaryDirectory() as tmp:
            def write(*source):
                return subprocess.run([os.path.join(SOURCE, "scripts", "dist.sh"), VERSION, IMAGE, tmp, "board",
                                       os.path.join(IMAGE, "..", "bin", "fvtool"), *source], capture_output=True, text=True)
            first, second = os.path.join(tmp, "vendor-a", "board.toml"), os.path.join(tmp, "vendor-b", "board.toml")
            folder = os.path.join(tmp, f"tarvelo-{VERSION}-board")
            for source in ([first], [first]):
                self.assertEqual(write(*source).returncode, 0)
            with open(os.path.join(folder, "NEW.fv"), "wb") as f:
                f.write(b"made from vendor A's files")
            listed = sorted(os.listdir(folder))
            for source, named in (([second], second), ([], "the default settings")):
                with self.subTest(source=named):
                    refused = write(*source)
                    self.assertEqual(refused.returncode, 2)
                    self.assertEqual(refused.stderr, f"dist: {folder} was written from {first}, not from {named}: two platform files of one "
                                     "name write one folder; rename one of them (the folder takes its name) or remove the folder\n")
                    self.assertEqual(sorted(os.listdir(folder)), listed)
            shutil.rmtree(folder)
            self.assertEqual(write(second).returncode, 0)
            self.assertEqual(write(first).returncode, 2)

    @staticmethod
    def read_in(folder, name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    def test_settings_as_resolved(self):
        resolved = tomllib.loads(self.read("settings.toml").decode())
        self.assertEqual(resolved, json.loads(self.read("settings.json")))
        self.assertEqual(resolved["image_sha256"], hashlib.sha256(self.read("Tarvelo.efi")).hexdigest())
        self.assertIn("sw_smi_command_port", resolved)
        self.assertIn(f"command port 0x{resolved['sw_smi_command_port']:04X}", self.read("README").decode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
