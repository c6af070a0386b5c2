#!/usr/bin/python3
"""fvtool add and list on volumes that fvtool did not write.

The volumes are built here from raw bytes as the PI format defines them (headers, checksums, states
written by this script), with other files, a pad file, a deleted file and free space. Each result is
checked byte for byte against the original and read by UEFIExtract, which must report nothing but
the note every non-boot volume gets.
Each result, of either erase polarity, also boots in the simulator.
Usage: fvtool_add_test.py BIN_DIR IMAGE_DIR SCENARIO
"""
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from pi_volume import FFS2, FFS3, align, ffs_file, section, volume  # noqa: E402

BIN, IMAGE, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
FVTOOL = os.path.join(BIN, "fvtool")
DRIVER = uuid.UUID("D1F9F6EE-5CBF-4F19-948C-EA5EAA859985")
HOOK = uuid.UUID("EB23A319-F996-428B-BEDF-DCDE9575D883")
HARMLESS = "not a single Volume Top File is found"


def other_files(polarity=1):
    raw = ffs_file(uuid.UUID("11111111-2222-3333-4444-555555555555"), 0x01, bytes(range(37)), checksum=False, polarity=polarity)
    pad = ffs_file(uuid.UUID("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), 0xF0, bytes([0xFF if polarity else 0]) * 40, checksum=False,
                   polarity=polarity)
    freeform = ffs_file(uuid.UUID("66666666-7777-8888-9999-AAAAAAAAAAAA"), 0x02, section(0x19, b"platform data\0\0\0"), polarity=polarity)
    deleted = ffs_file(uuid.UUID("BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF"), 0x0A, section(0x19, b"old driver"), state_bits=0x17, polarity=polarity)
    return [raw, pad, freeform, deleted]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


class AddToForeignVolume(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.ffs = [os.path.join(IMAGE, "Tarvelo.ffs"), os.path.join(IMAGE, "Int15Hook.ffs")]
        self.ffs_bytes = [open(p, "rb").read() for p in self.ffs]

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def uefiextract(self, path):
        """UEFIExtract's messages for the volume, and its report."""
        out = run("UEFIExtract", path, "report")
        messages = [l for l in (out.stdout + out.stderr).splitlines() if l.strip() and HARMLESS not in l]
        with open(path + ".report.txt") as f:
            return messages, f.read()

    def add(self, vol_bytes, *ffs):
        src = self.write("in.fv", vol_bytes)
        return run(FVTOOL, "add", src, *(ffs or self.ffs), "-o", self.path("out.fv"))

    def check_added(self, original, polarity):
        result = self.add(original)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
        self.assertRegex(result.stdout, r"^fvtool: wrote .*out\.fv: added .*Tarvelo\.ffs at 0x[0-9A-F]+ \(0x4438 bytes\), .*Int15Hook\.ffs at "
                                        r"0x[0-9A-F]+ \(0xF9 bytes\); 0x[0-9A-F]+ bytes free\n$")
        out = open(self.path("out.fv"), "rb").read()
        self.assertEqual(len(out), len(original))
        # Everything up to the free space is unchanged; the two files follow at 8-byte boundaries.
        listing = run(FVTOOL, "list", self.path("in.fv")).stdout
        free = int(listing.splitlines()[-1].split(" at ")[1], 16)
        self.assertEqual(out[:free], original[:free])
        at = align(free, 8)
        for ffs in self.ffs_bytes:
            stored = bytearray(ffs)
            if not polarity:
                stored[23] = ~stored[23] & 0xFF
            self.assertEqual(out[at:at + len(ffs)], bytes(stored))
            at = align(at + len(ffs), 8)
        erased = 0xFF if polarity else 0x00
        self.assertEqual(set(out[at:]) | {erased}, {erased}, "free space after the new files stays erased")
        listed = run(FVTOOL, "list", self.path("out.fv"))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(f"file {str(DRIVER).upper()} type 0x0A (MM driver) at 0x{align(free, 8):X}, 0x{len(self.ffs_bytes[0]):X} bytes, valid",
                      listed.stdout)
        self.assertIn(f"file {str(HOOK).upper()} type 0x02 (freeform)", listed.stdout)
        self.assertNotIn("sections:", listed.stdout, "a file whose sections fvtool cannot read")
        for line in ["  section 0x1C MM_DEPEX at 0x0, 0x2 bytes of data", "  section 0x10 PE32 at 0x8,",
                     '  section 0x15 USER_INTERFACE "Tarvelo" at ', "  section 0x16 COMPATIBILITY16 at 0x0, 0xDD bytes of data",
                     f"  block map: {len(original) // 0x1000} x 0x1000\n"]:
            self.assertIn(line, listed.stdout)
        # The simulator boots the driver out of the platform's volume as it stands, either polarity.
        booted = run(os.path.join(BIN, "tarvelo-sim"), "--fv", self.path("out.fv"), "--settings",
                     os.path.join(IMAGE, "settings.toml"), SCENARIO)
        self.assertEqual(booted.returncode, 0, booted.stdout[-2000:])
        self.assertIn("result: PASS", booted.stdout)
        if polarity:
            messages, report = self.uefiextract(self.path("out.fv"))
            self.assertEqual(messages, [])
            self.assertIn("SMM module", report)
            self.assertIn("| Tarvelo", report)
            self.assertIn("16-bit image section", report)
            self.assertIn(str(HOOK).upper(), report)
        return listed.stdout
        return out


    def test_polarity_one_with_other_files_pad_and_deleted_file(self):
        original = volume(other_files())
        self.assertEqual(self.uefiextract(self.write("orig.fv", original))[0], [], "the fixture itself is sound")
        listed = self.check_added(original, polarity=1)
        self.assertIn(f"file {str(DRIVER).upper()} type 0x0A (MM driver) at 0x", listed)
        self.assertIn("deleted", listed)
        self.assertIn("type 0xF0 (pad)", listed)

    def test_ffs3_with_extended_header(self):
        original = volume(other_files(), ext_header=True, fs=FFS3)
        self.assertEqual(self.uefiextract(self.write("orig.fv", original))[0], [], "the fixture itself is sound")
        listed = self.check_added(original, polarity=1)
        name = uuid.UUID(bytes_le=original[0x48:0x58])
        self.assertIn(f"  extended header at 0x48: volume name {str(name).upper()}, 0x14 bytes, entries: none\n", listed)

    # Erase polarity 0: free space of zeros, states stored as they are. UEFIExtract 0.28 already
    # reports "file header parsing failed with invalid size" at the free space of such a volume
    # before anything is added, so this case is checked byte for byte, by fvtool list and by booting
    # it in the simulator.
    def test_polarity_zero(self):
        self.check_added(volume(other_files(polarity=0), polarity=0, ext_header=True), polarity=0)

    def test_empty_volume(self):
        self.check_added(volume([]), polarity=1)

    def test_refusals(self):
        sound = volume(other_files())
        broken_checksum = bytearray(sound)
        broken_checksum[44] ^= 0x01
        no_signature = bytearray(sound)
        no_signature[40:44] = b"_FVX"
        unknown_fs = volume(other_files(), fs=uuid.UUID("7A9354D9-0468-444A-81CE-0BF617D890DF"))
        broken_file = bytearray(sound)
        broken_file[0x48 + 20] ^= 0x10          # the first file's size: its header checksum no longer holds
        # An MM driver file whose one section names more bytes than the file holds: no dispatcher can load it.
        mm = uuid.UUID("12345678-9ABC-DEF0-1234-56789ABCDEF0")
        broken_sections = volume([ffs_file(mm, 0x0A, b"\x40\x00\x00\x10" + bytes(28))] + other_files())
        cut_short = volume([ffs_file(mm, 0x0A, section(0x1C, b"\x06\x08") + b"\x00\x00" + b"\x10\x00")] + other_files())
        cases = [
            ("volume full", volume(other_files(), length=0x1000), "volume full: 0x"),
            ("no volume at all", b"root:x:0:0:root:/root:/bin/bash\n" * 4,
             'not a firmware volume: no "_FVH" signature at offset 0x28'),
            ("sections outside the file", broken_sections,
             f"file at 0x48 ({str(mm).upper()}): section at 0x0: size 0x40 outside the file"),
            ("section header cut short", cut_short, f"file at 0x48 ({str(mm).upper()}): section at 0x8: header cut short"),
            ("header checksum", bytes(broken_checksum), "volume header checksum is invalid"),
            ("signature", bytes(no_signature), "no \"_FVH\" signature"),
            ("file system", unknown_fs, "is not FFS2 or FFS3"),
            ("file header", bytes(broken_file), "file at 0x48 (11111111-2222-3333-4444-555555555555): invalid header checksum"),
            ("data after the free space", volume(other_files(), gap=b"\xff" * 64 + b"\x00"), "in the free space that starts at"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                result = self.add(data)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.fv")))
                if what == "volume full":
                    continue
                # fvtool list refuses what add refuses, in the same words.
                listed = run(FVTOOL, "list", self.path("in.fv"))
                self.assertEqual((listed.returncode, listed.stderr), (1, result.stderr))
                # The simulator refuses the same volume in the same words.
                words = result.stderr.strip().split(": ", 2)[2]
                booted = run(os.path.join(BIN, "tarvelo-sim"), "--fv", self.path("in.fv"), "--settings",
                             os.path.join(IMAGE, "settings.toml"), SCENARIO)
                self.assertNotEqual(booted.returncode, 0)
                self.assertIn("volume: " + words, booted.stdout + booted.stderr)

    def test_file_already_present(self):
        self.assertEqual(self.add(volume(other_files())).returncode, 0)
        again = run(FVTOOL, "add", self.path("out.fv"), self.ffs[1], "--in-place")
        self.assertEqual(again.returncode, 1)
        self.assertIn(f"({str(HOOK).upper()}): already in {self.path('out.fv')} at 0x", again.stderr)

    # Every FFS file given is checked as the walker checks a volume's files, and named by its path.
    def test_broken_ffs_files_refused_by_name(self):
        driver = self.ffs_bytes[0]
        data_byte = bytearray(driver)
        data_byte[100] ^= 0x01
        header_byte = bytearray(driver)
        header_byte[18] ^= 0x01          # the type: the header checksum no longer holds
        unfinished = bytearray(driver)
        unfinished[23] = 0xFC             # header valid, data not yet
        header_sum = bytearray(header_byte[:24])
        header_sum[16] = header_sum[17] = header_sum[23] = 0
        cases = [
            ("data byte", bytes(data_byte), f"invalid data checksum {driver[17]:02X}h, should be {-sum(data_byte[24:]) & 0xFF:02X}h"),
            ("header byte", bytes(header_byte), f"invalid header checksum {driver[16]:02X}h, should be {-sum(header_sum) & 0xFF:02X}h"),
            ("state", bytes(unfinished), "state FCh is not \"data valid\" for erase polarity 1"),
            ("cut short", driver[:-8], "its header says 0x4438 bytes, the file has 0x4430"),
            ("shorter than a header", driver[:20], "0x14 bytes, shorter than an FFS file header (0x18)"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                path = self.write("broken.ffs", data)
                result = self.add(volume(other_files()), path)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"fvtool: {path}", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.fv")))

    # A file of the volume with a bad data checksum: list and add refuse the volume at that file.
    def test_volume_file_with_bad_data_checksum(self):
        sound = volume(other_files())
        freeform_at = sound.index(uuid.UUID("66666666-7777-8888-9999-AAAAAAAAAAAA").bytes_le)
        broken = bytearray(sound)
        broken[freeform_at + 30] ^= 0x01
        path = self.write("in.fv", bytes(broken))
        expected = -sum(broken[freeform_at + 24:freeform_at + int.from_bytes(sound[freeform_at + 20:freeform_at + 23], "little")]) & 0xFF
        message = (f"file at 0x{freeform_at:X} (66666666-7777-8888-9999-AAAAAAAAAAAA): invalid data checksum "
                   f"{sound[freeform_at + 17]:02X}h, should be {expected:02X}h")
        for command in (["list", path], ["add", path, *self.ffs, "-o", self.path("out.fv")]):
            with self.subTest(command[0]):
                result = run(FVTOOL, *command)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"fvtool: {path}: {message}", result.stderr)

    # The volume is written over only when asked; usage errors are exit 2 like unreadable files.
    def test_in_place_only_when_asked(self):
        original = volume(other_files())
        src = self.write("in.fv", original)
        for args, status in [([], 2), (["-o", self.path("out.fv"), "--in-place"], 2), (["-o", src], 2),
                             (["-o", os.path.join(self.dir.name, ".", "in.fv")], 2), (["--in-place"], 0)]:
            with self.subTest(args):
                result = run(FVTOOL, "add", src, *self.ffs, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.fv")))
                self.assertEqual(open(src, "rb").read() == original, status != 0)
        self.assertEqual(run(FVTOOL, "list", self.path("missing.fv")).returncode, 2)
        self.assertEqual(run(FVTOOL).returncode, 2)

    # A file of the wrong kind is named as what it is, wherever it is given.
    def test_wrong_kind_of_file_named(self):
        efi, fv = os.path.join(IMAGE, "Tarvelo.efi"), os.path.join(IMAGE, "Tarvelo.fv")
        target = self.write("in.fv", volume(other_files()))
        out = self.path("out.fv")
        hook_bin = os.path.join(IMAGE, "Int15Hook.bin")
        hook = bytearray(self.ffs_bytes[1])
        hook[40] ^= 0x01                      # a byte of the image: the data checksum no longer holds
        broken_hook = self.write("broken-hook.ffs", bytes(hook))
        cases = [
            ("FFS file as the volume", ["list", self.ffs[0]],
             f'{self.ffs[0]}: not a firmware volume: no "_FVH" signature at offset 0x28 (an FFS file: the volume comes first, '
             "fvtool add VOLUME FILE.ffs... -o NEW.fv)"),
            ("arguments in the wrong order", ["add", self.ffs[0], target, "-o", out], f"{self.ffs[0]}: not a firmware volume: "),
            ("PE image as the volume", ["list", efi], f'{efi}: not a firmware volume: no "_FVH" signature at offset 0x28 (a PE image)'),
            ("PE image as an FFS file", ["add", target, efi, "-o", out],
             f"{efi}: a PE image, not an FFS file (fvtool build --driver IMAGE --hook Int15Hook.ffs wraps a driver into one)"),
            ("volume as an FFS file", ["add", target, fv, "-o", out],
             f"{fv}: a firmware volume, not an FFS file (the volume comes first: fvtool add VOLUME FILE.ffs... -o NEW.fv)"),
            ("FFS file as the driver", ["build", "--driver", self.ffs[0], "--hook", hook_bin, "-o", out],
             f"{self.ffs[0]}: not a PE image (no \"MZ\" at 0: an FFS file); --driver takes the driver's PE32+ image, Tarvelo.efi"),
            ("PE image as the hook", ["build", "--driver", efi, "--hook", efi, "-o", out],
             f"{efi}: a PE image, not the hook image (--hook takes Int15Hook.bin or Int15Hook.ffs)"),
            ("the driver's FFS file as the hook", ["build", "--driver", efi, "--hook", self.ffs[0], "-o", out],
             f"({str(DRIVER).upper()}): an FFS file, not the hook's {str(HOOK).upper()} (Int15Hook.ffs)"),
            ("a broken Int15Hook.ffs as the hook", ["build", "--driver", efi, "--hook", broken_hook, "-o", out],
             f"{broken_hook} ({str(HOOK).upper()}): invalid data checksum"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                result = run(FVTOOL, *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))

    # The driver reads the hook image out of its own volume: a volume with the driver alone is a warning.
    def test_driver_without_the_hook_warns(self):
        alone = self.add(volume(other_files()), self.ffs[0])
        self.assertEqual(alone.returncode, 0, alone.stderr)
        self.assertIn(f"fvtool: warning: out.fv holds the driver ({str(DRIVER).upper()}) without the INT 15h hook image "
                      f"({str(HOOK).upper()}, Int15Hook.ffs)", alone.stderr)
        os.remove(self.path("out.fv"))
        both = self.add(volume(other_files()))
        self.assertEqual((both.returncode, both.stderr), (0, ""))

    # build takes the hook image as Int15Hook.bin or as the dist's Int15Hook.ffs: the same volume.
    def test_build_takes_the_hook_from_its_ffs_file(self):
        efi = os.path.join(IMAGE, "Tarvelo.efi")
        for hook, name in ((os.path.join(IMAGE, "Int15Hook.bin"), "from-bin.fv"), (self.ffs[1], "from-ffs.fv")):
            built = run(FVTOOL, "build", "--driver", efi, "--hook", hook, "-o", self.path(name))
            self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual(open(self.path("from-ffs.fv"), "rb").read(), open(os.path.join(IMAGE, "Tarvelo.fv"), "rb").read())
        self.assertEqual(open(self.path("from-bin.fv"), "rb").read(), open(self.path("from-ffs.fv"), "rb").read())

    # list --json: one document with what the listing says, read here with a JSON parser.
    def test_list_json(self):
        import json
        original = volume(other_files(), ext_header=True, fs=FFS3)
        self.assertEqual(self.add(original).returncode, 0)
        listed = run(FVTOOL, "list", "--json", self.path("out.fv"))
        self.assertEqual((listed.returncode, listed.stderr), (0, ""))
        doc = json.loads(listed.stdout)
        self.assertEqual(doc["path"], self.path("out.fv"))
        self.assertEqual(doc["volume"]["file_system"], str(FFS3).upper())
        self.assertEqual((doc["volume"]["length"], doc["volume"]["erase_polarity"], doc["volume"]["revision"]), (len(original), 1, 2))
        self.assertEqual(doc["volume"]["block_map"], [{"blocks": len(original) // 0x1000, "length": 0x1000}])
        self.assertEqual(doc["volume"]["extended_header"]["offset"], 0x48)
        files = doc["files"]
        self.assertEqual([f["state"] for f in files], ["valid", "valid", "valid", "deleted", "valid", "valid"])
        human = run(FVTOOL, "list", self.path("out.fv")).stdout
        for f in files:
            self.assertIn(f"file {f['name']} type 0x{f['type']:02X} ({f['type_name']}) at 0x{f['offset']:X}, 0x{f['size']:X} bytes, {f['state']}",
                          human)
        driver = next(f for f in files if f["name"] == str(DRIVER).upper())
        self.assertEqual([(x["type_name"], x.get("user_interface")) for x in driver["sections"]],
                         [("MM_DEPEX", None), ("PE32", None), ("USER_INTERFACE", "Tarvelo")])
        self.assertEqual(driver["sections"][1]["data_size"], os.path.getsize(os.path.join(IMAGE, "Tarvelo.efi")))
        self.assertNotIn("sections", files[0], "a raw file holds no sections")
        end = max(f["offset"] + f["size"] for f in files)
        self.assertEqual(doc["free_space"], {"offset": align(end, 8), "size": len(original) - align(end, 8)})
        # A refused volume is a document too, with the refusal's words, and exit status 1.
        refused = run(FVTOOL, "list", "--json", self.ffs[0])
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(json.loads(refused.stdout), {"path": self.ffs[0], "refused": refused.stderr.split(": ", 2)[2].strip()})

    # A free-form file's sections are its reader's business (the simulator warns of a broken hook
    # file and boots): list and add take the volume and warn, naming the file and the section.
    def test_broken_sections_of_a_free_form_file_warn(self):
        import json
        data = uuid.UUID("0BADF11E-0000-4000-8000-000000000001")
        broken = volume([ffs_file(data, 0x02, b"\x40\x00\x00\x19" + bytes(12))])
        path = self.write("in.fv", broken)
        words = f"file at 0x48 ({str(data).upper()}): section at 0x0: size 0x40 outside the file"
        for args in (["list", path], ["list", "--json", path], ["add", path, *self.ffs, "-o", self.path("out.fv")]):
            with self.subTest(args[:2]):
                result = run(FVTOOL, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"fvtool: warning: {path}: {words}", result.stderr)
        self.assertEqual(json.loads(run(FVTOOL, "list", "--json", path).stdout)["files"][0]["sections_refused"],
                         "section at 0x0: size 0x40 outside the file")

    # build's command line is checked before anything is written: no volume beside a missing FFS folder.
    def test_build_writes_nothing_when_the_ffs_folder_is_missing(self):
        args = [FVTOOL, "build", "--driver", os.path.join(IMAGE, "Tarvelo.efi"), "--hook", os.path.join(IMAGE, "Int15Hook.bin"),
                "-o", self.path("out.fv")]
        result = run(*args, "--ffs-dir", self.path("missing"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertFalse(os.path.exists(self.path("out.fv")))
        os.mkdir(self.path("ffs"))
        result = run(*args, "--ffs-dir", self.path("ffs"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(open(self.path("ffs/Tarvelo.ffs"), "rb").read(), self.ffs_bytes[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
