#!/usr/bin/python3
"""The files every tool reads and writes, as a user names them.

Inputs: a device or a pipe that never ends, or a file larger than any of its kind, is refused with
what was wrong (exit 2), never read without limit; a pipe holding a real file is read. Outputs of
tarvelo-settings: a bare file name is written in the current directory, /dev/stdout works, a full
device or a path under a regular file is a message and exit 1. The simulator and its settings: a
JSON settings file is refused naming the TOML file, --set errors are labelled --set, an image
without settings beside it is said to run with the defaults, and a volume that cannot be booted is
said on stderr like every other input error.
Usage: tool_files_test.py BIN_DIR IMAGE_DIR SOURCE_DIR
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN, IMAGE, SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
SIM, FVTOOL, SETTINGS = (os.path.join(BIN, t) for t in ("tarvelo-sim", "fvtool", "tarvelo-settings"))
DEFAULT = os.path.join(SOURCE, "scenarios", "default.toml")


def sanitized(tool):
    with open(tool, "rb") as f:
        return b"__asan_init" in f.read()


ASAN = sanitized(SIM)


def bounded():
    # A read without limit must fail here, not take the machine's memory (the simulator itself needs
    # about 2 GiB of address space for Unicorn). ASan keeps its own bound (ASAN_OPTIONS below).
    if not ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))


ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "hard_rss_limit_mb=2048"]))


def run(*args, cwd=None, shell=False):
    try:
        return subprocess.run(args[0] if shell else list(args), capture_output=True, text=True, errors="replace", cwd=cwd, env=ENV,
                              preexec_fn=bounded, timeout=60, shell=shell, executable="/bin/bash" if shell else None)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{args} did not finish in 60 s") from e


class Inputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_an_input_without_end_is_refused_with_its_bound(self):
        fv, ffs, efi = (os.path.join(IMAGE, f) for f in ("Tarvelo.fv", "Tarvelo.ffs", "Tarvelo.efi"))
        out = os.path.join(self.tmp, "out.fv")
        device = "/dev/zero: a character device, more than the "
        cases = [
            ([FVTOOL, "list", "/dev/zero"], "fvtool: cannot read " + device + "64 MiB a firmware volume may hold"),
            ([FVTOOL, "add", "/dev/zero", ffs, "-o", out], "fvtool: cannot read " + device + "64 MiB a firmware volume may hold"),
            ([FVTOOL, "add", fv, "/dev/zero", "-o", out], "fvtool: cannot read " + device + "64 MiB a FFS file may hold"),
            ([FVTOOL, "build", "--driver", "/dev/zero", "--hook", ffs, "-o", out], "fvtool: cannot read " + device + "64 MiB a PE32+ image may hold"),
            ([SETTINGS, "--image", "/dev/zero"], "tarvelo-settings: cannot read " + device + "64 MiB a PE32+ image may hold"),
            ([SETTINGS, "--platform", "/dev/zero"], "tarvelo-settings: /dev/zero: cannot read it: a character device, more than the 4 MiB a TOML file may hold"),
            ([SIM, "--fv", "/dev/zero", DEFAULT], "tarvelo-sim: cannot read the firmware volume " + device + "64 MiB a firmware volume may hold"),
            ([SIM, "--efi", "/dev/zero", DEFAULT], "tarvelo-sim: cannot read " + device + "64 MiB a PE32+ image may hold"),
            ([SIM, "--map", "/dev/zero", DEFAULT], "tarvelo-sim: cannot read " + device + "64 MiB a linker map may hold"),
            ([SIM, "--csm16", "/dev/zero", DEFAULT], "Compatibility16 BIOS /dev/zero: cannot read it: a character device, more than the 128 KiB a Compatibility16 BIOS may hold"),
            ([SIM, "--settings", "/dev/zero", DEFAULT], "tarvelo-sim: /dev/zero: cannot read it: a character device, more than the 4 MiB a TOML file may hold"),
            ([SIM, "/dev/zero"], "tarvelo-sim: /dev/zero: not a regular file"),
        ]
        for args, message in cases:
            with self.subTest(args=args[1:]):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_file_larger_than_its_kind_is_refused_unread_and_a_pipe_is_read(self):
        large = os.path.join(self.tmp, "large.fv")
        with open(large, "wb") as f:
            f.truncate(65 << 20)  # sparse: nothing is written to disk
        r = run(SIM, "--fv", large, DEFAULT)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn(f"cannot read the firmware volume {large}: 0x4100000 bytes, more than the 64 MiB a firmware volume may hold", r.stderr)
        r = run(FVTOOL, "list", large)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"fvtool: cannot read {large}: 0x4100000 bytes, more than the 64 MiB a firmware volume may hold", r.stderr)
        # A volume through a pipe is a volume.
        fv = os.path.join(IMAGE, "Tarvelo.fv")
        r = run(f"'{FVTOOL}' list <(cat '{fv}')", shell=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("file D1F9F6EE-5CBF-4F19-948C-EA5EAA859985", r.stdout)
        # The settings' image digest is checked on the piped bytes, and the boot boots those same bytes.
        settings = os.path.join(IMAGE, "settings.toml")
        # A bare image has no hook image to install: the default scenario's expectations fail (exit 1).
        for option, name, code in (("--fv", "Tarvelo.fv", 0), ("--efi", "Tarvelo.efi", 1)):
            r = run(f"'{SIM}' {option} <(cat '{os.path.join(IMAGE, name)}') --settings '{settings}' '{DEFAULT}'", shell=True)
            self.assertEqual(r.returncode, code, option + ": " + r.stderr + r.stdout)
            self.assertIn("boot Tarvelo.efi from /dev/fd/", r.stdout)


class SettingsOutputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_written_where_the_path_points(self):
        options = {"--toml": "settings.toml", "--json": "settings.json", "--nasm": "TarveloSettings.inc", "--header": "TarveloSettings.h"}
        args = [a for option, name in options.items() for a in (option, name)]
        r = run(SETTINGS, "--set", "sw_smi_command_port=0xB3", *args, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(SETTINGS, "--set", "sw_smi_command_port=0xB3", *[a for option, name in options.items() for a in (option, "sub/" + name)], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in options.values():
            with open(os.path.join(self.tmp, name)) as here, open(os.path.join(self.tmp, "sub", name)) as there:
                self.assertEqual(here.read(), there.read(), name)
        with open(os.path.join(self.tmp, "settings.json")) as f:
            self.assertEqual(json.load(f)["sw_smi_command_port"], 0xB3)
        # Unchanged settings leave the files as they are (a build then rebuilds nothing); changed ones rewrite them.
        toml = os.path.join(self.tmp, "settings.toml")
        os.utime(toml, (1000000000, 1000000000))
        self.assertEqual(run(SETTINGS, "--set", "sw_smi_command_port=0xB3", "--toml", "settings.toml", cwd=self.tmp).returncode, 0)
        self.assertEqual(os.stat(toml).st_mtime, 1000000000)
        self.assertEqual(run(SETTINGS, "--toml", "settings.toml", cwd=self.tmp).returncode, 0)
        with open(toml) as f:
            self.assertIn("sw_smi_command_port = 0x00B2", f.read())

    def test_stdout_and_write_errors(self):
        r = run(f"'{SETTINGS}' --json /dev/stdout | head -2", shell=True)
        self.assertEqual(r.stdout, '{\n  "sw_smi_command_port": 178,\n')
        r = run(SETTINGS, "--toml", "/dev/stdout")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("sw_smi_command_port = 0x00B2", r.stdout)
        regular = os.path.join(self.tmp, "regular")
        open(regular, "w").close()
        cases = [
            (["--json", "/dev/full"], "tarvelo-settings: cannot write /dev/full: No space left on device"),
            (["--header", regular + "/TarveloSettings.h"], f"tarvelo-settings: cannot write {regular}/TarveloSettings.h: {regular}: Not a directory"),
            (["--toml", regular + "/a/settings.toml"], f"tarvelo-settings: cannot write {regular}/a/settings.toml: {regular}/a: Not a directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(SETTINGS, *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.strip(), message)


class Simulator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_a_json_settings_file_names_the_toml_one(self):
        shipped = os.path.join(IMAGE, "settings.json")
        told = f"{shipped}: a JSON file; the settings are read from TOML: name the settings.toml beside it (the same settings)"
        for tool, args in ((SIM, ["--settings", shipped, DEFAULT]), (SETTINGS, ["--platform", shipped])):
            with self.subTest(tool=os.path.basename(tool)):
                r = run(tool, *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.strip(), os.path.basename(tool) + ": " + told)

    def test_set_errors_are_labelled_set(self):
        r = run(SETTINGS, "--set", "sw_smi_command_port=0x10000")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.strip(), "tarvelo-settings: --set: key 'sw_smi_command_port': value 0x10000 is outside 0 to 0xFFFF (UINT16)")

    def test_an_image_without_settings_beside_it_says_it_runs_with_the_defaults(self):
        fv = os.path.join(self.tmp, "Tarvelo.fv")
        shutil.copy(os.path.join(IMAGE, "Tarvelo.fv"), fv)
        note = (f"no settings.toml beside {fv}: the scenario follows the default settings (SMI command port B2h); "
                "name the image's settings with --settings")
        r = run(SIM, "--fv", fv, DEFAULT)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("platform: 1 CPU; variables: Setup, DebugMessageConfig\nnote: " + note + "\nboot Tarvelo.efi", r.stdout)
        events = [json.loads(line) for line in run(SIM, "--json", "--fv", fv, DEFAULT).stdout.splitlines()]
        self.assertEqual(events[1], {"event": "note", "settings": "defaults", "message": note})
        # With its settings beside it, or named, there is nothing to say.
        for args in (["--fv", fv, "--settings", os.path.join(IMAGE, "settings.toml")], ["--fv", os.path.join(IMAGE, "Tarvelo.fv")]):
            with self.subTest(args=args):
                r = run(SIM, *args, DEFAULT)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertNotIn("note: no settings.toml", r.stdout)

    def test_a_volume_that_cannot_boot_is_said_on_stderr(self):
        missing = os.path.join(self.tmp, "none.fv")
        text = os.path.join(self.tmp, "text.efi")
        with open(text, "w") as f:
            f.write("no image\n")
        cases = [
            (["--fv", missing], f"tarvelo-sim: cannot read the firmware volume {missing}: No such file or directory"),
            (["--fv", text, "--settings", os.path.join(IMAGE, "settings.toml")], f"tarvelo-sim: {text}: volume: "),
            (["--efi", text], f"tarvelo-sim: {text}: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(SIM, *args, DEFAULT)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                evs = [json.loads(line) for line in run(SIM, "--json", *args, DEFAULT).stdout.splitlines()]
                self.assertEqual([e["event"] for e in evs], ["error", "result"])
                self.assertEqual(evs[0]["stage"], "boot")
                self.assertEqual(evs[0]["message"], r.stderr[len("tarvelo-sim: "):].strip())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
