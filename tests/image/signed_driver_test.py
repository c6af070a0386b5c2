#!/usr/bin/python3
"""The driver signed as a platform signs it (Debian's sbsign, a throwaway key and certificate made here
with openssl), wrapped again with the dist's own fvtool and Int15Hook.ffs, boots with the dist's
settings in the simulator and on the q35 machine.

The settings record the image's Authenticode digest; it is checked against the digest the signature
itself carries (its SpcIndirectDataContent, read with openssl asn1parse).
Usage: signed_driver_test.py SOURCE_DIR IMAGE_DIR BIN_DIR Q35_OUT VERSION NASM_DEFINES...
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import tomllib
import unittest

SOURCE, IMAGE, BIN, Q35_OUT, VERSION = sys.argv[1:6]
NASM_DEFINES = sys.argv[6:]
SCENARIO = os.path.join(SOURCE, "scenarios", "default.toml")


def run(*args, cwd=None):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd)


def certificates(image):
    """The certificate table's first entry (WIN_CERTIFICATE: length, revision, type, then PKCS#7)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    offset, size = struct.unpack_from("<II", image, pe + 24 + 112 + 4 * 8)
    length, _, kind = struct.unpack_from("<IHH", image, offset)
    return kind, image[offset + 8:offset + length]


class SignedDriver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{tmp}/key.pem", "-out",
                        f"{tmp}/cert.pem", "-days", "1", "-subj", "/CN=Tarvelo signing test"], check=True, capture_output=True)
        subprocess.run([os.path.join(SOURCE, "scripts", "dist.sh"), VERSION, IMAGE, tmp, "signed", os.path.join(BIN, "fvtool")],
                       check=True, capture_output=True)
        cls.dist = os.path.join(tmp, f"tarvelo-{VERSION}-signed")
        signed = run("sbsign", "--key", f"{tmp}/key.pem", "--cert", f"{tmp}/cert.pem", "--output", "signed.efi", "Tarvelo.efi", cwd=cls.dist)
        assert signed.returncode == 0, signed.stderr
        # From the dist alone: its fvtool, the signed driver and the hook image's FFS file.
        cls.wrapped = run("./fvtool", "build", "--driver", "signed.efi", "--hook", "Int15Hook.ffs", "-o", "signed.fv", cwd=cls.dist)
        cls.settings = tomllib.loads(cls.read("settings.toml").decode())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def read(cls, name):
        with open(os.path.join(cls.dist, name), "rb") as f:
            return f.read()

    def path(self, name):
        return os.path.join(self.dist, name)

    def test_signature_holds_the_recorded_authenticode_digest(self):
        verified = run("sbverify", "--cert", os.path.join(self.tmp.name, "cert.pem"), self.path("signed.efi"))
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        kind, pkcs7 = certificates(self.read("signed.efi"))
        self.assertEqual(kind, 0x0002, "a PKCS#7 signed-data certificate")
        with open(os.path.join(self.tmp.name, "signature.der"), "wb") as f:
            f.write(pkcs7)
        parsed = run("openssl", "asn1parse", "-inform", "DER", "-in", os.path.join(self.tmp.name, "signature.der")).stdout
        # The first digest in the signed data is the image's: the sha256 algorithm, then its value.
        digest = re.search(r":sha256\s*\n.*NULL\s*\n.*OCTET STRING\s+\[HEX DUMP\]:([0-9A-F]{64})", parsed)
        self.assertIsNotNone(digest, parsed[:2000])
        self.assertEqual(digest.group(1).lower(), self.settings["image_authenticode_sha256"])
        self.assertNotEqual(self.settings["image_authenticode_sha256"], self.settings["image_sha256"])

    def test_dist_wraps_the_signed_driver(self):
        self.assertEqual(self.wrapped.returncode, 0, self.wrapped.stderr)
        listed = json.loads(run(self.path("fvtool"), "list", "--json", self.path("signed.fv")).stdout)
        driver, hook = listed["files"]
        self.assertEqual(driver["sections"][1]["data_size"], len(self.read("signed.efi")))
        # The hook image is the Compatibility16 section of Int15Hook.ffs: the same file as shipped.
        self.assertIn(self.read("Int15Hook.ffs"), self.read("signed.fv"))
        self.assertEqual(hook["size"], len(self.read("Int15Hook.ffs")))

    # The settings beside the volume, or named, are the signed driver's own; the run says it is signed.
    def test_boots_in_the_simulator_with_its_settings(self):
        for args in ([], ["--settings", self.path("settings.toml")]):
            with self.subTest(args):
                booted = run(os.path.join(BIN, "tarvelo-sim"), "--fv", self.path("signed.fv"), *args, SCENARIO)
                self.assertEqual(booted.returncode, 0, booted.stdout[-3000:] + booted.stderr)
                self.assertIn("boot Tarvelo.efi from ", booted.stdout)
                self.assertRegex(booted.stdout, r"boot Tarvelo\.efi from \S*signed\.fv \(signed\): ")
                self.assertIn("result: PASS", booted.stdout)
        events = [json.loads(l) for l in run(os.path.join(BIN, "tarvelo-sim"), "--json", "--fv", self.path("signed.fv"), SCENARIO).stdout.splitlines()]
        self.assertEqual([e["signed"] for e in events if e["event"] == "boot"], [True])
        unsigned = run(os.path.join(BIN, "tarvelo-sim"), "--fv", self.path("Tarvelo.fv"), SCENARIO)
        self.assertEqual(unsigned.returncode, 0, unsigned.stdout[-3000:])
        self.assertNotIn("(signed)", unsigned.stdout)

    # A signed driver changed after signing, or settings without the digest, are still refused.
    def test_signed_driver_of_another_build_refused(self):
        signed = bytearray(self.read("signed.efi"))
        signed[0x400 + 0x100] ^= 0x01           # a byte of .text, which the signature covers
        with open(self.path("changed.efi"), "wb") as f:
            f.write(signed)
        built = run("./fvtool", "build", "--driver", "changed.efi", "--hook", "Int15Hook.ffs", "-o", "changed.fv", cwd=self.dist)
        self.assertEqual(built.returncode, 0, built.stderr)
        old = "".join(l + "\n" for l in self.read("settings.toml").decode().splitlines() if not l.startswith("image_authenticode_sha256"))
        with open(self.path("old-settings.toml"), "w") as f:
            f.write(old)
        digest = self.settings["image_authenticode_sha256"][:16]
        cases = [
            (["--fv", self.path("changed.fv")], f"records the Authenticode digest {digest}..., the driver in {self.path('changed.fv')} is signed and has "),
            (["--fv", self.path("signed.fv"), "--settings", self.path("old-settings.toml")],
             "records no Authenticode digest (settings written before signed images were compared), the driver in "),
        ]
        for args, words in cases:
            with self.subTest(args[-1]):
                refused = run(os.path.join(BIN, "tarvelo-sim"), *args, SCENARIO)
                self.assertEqual(refused.returncode, 2, refused.stdout[-2000:])
                self.assertIn(words, refused.stdout + refused.stderr)
                self.assertIn("not from one build", refused.stdout + refused.stderr)

    # The real signed image in real SMM: the q35 ROM built around the signed volume.
    def test_boots_on_q35(self):
        rom = self.path("signed.rom")
        assembled = run("nasm", "-f", "bin", *NASM_DEFINES, f"-DQ35_BUILD='{Q35_OUT}'", f"-DQ35_VOLUME='{self.path('signed.fv')}'",
                        f"-DQ35_CSM16='{os.path.join(IMAGE, 'Compatibility16.bin')}'", "-o", rom,
                        os.path.join(SOURCE, "testbed", "q35", "rom", "Rom.asm"))
        self.assertEqual(assembled.returncode, 0, assembled.stderr)
        booted = run(os.path.join(SOURCE, "testbed", "q35", "run.sh"), "--smp", "2", "--settings", self.path("settings.toml"), rom)
        self.assertEqual(booted.returncode, 0, booted.stdout[-3000:] + booted.stderr[-2000:])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
