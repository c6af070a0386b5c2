#!/usr/bin/python3
"""Every event of every scenario under tarvelo-sim --json, read with a JSON parser and held to one schema.

Each line is one JSON object; kinds and keys are snake_case; the events a script relies on carry
their fields with the right types; exactly one result event, the last (after the audit's events too), whose
exit is the process's exit status, also when the input cannot be used (then after an error event).
Usage: json_schema_test.py BIN_DIR SOURCE_DIR
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

BIN, SOURCE = sys.argv[1], sys.argv[2]
SIM = os.path.join(BIN, "tarvelo-sim")
SNAKE = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")
STR, INT, BOOL, LIST = str, int, bool, list
# The fields each kind must carry, by type (more are allowed).
SCHEMA = {
    "scenario": {"file": STR, "title": STR, "platform": STR},
    "boot": {"source": STR, "loaded": BOOL},
    "boot_loaded": {"image_base": INT, "image_size": INT, "signed": BOOL},   # a boot event that loaded the image
    "constructor": {"name": STR, "status": STR, "failed": BOOL, "calls": INT, "index": INT},
    "destructor": {"name": STR, "status": STR, "failed": BOOL, "calls": INT, "index": INT},
    "entry_start": {"name": STR},
    "console": {"route": STR, "text": STR},
    "assertion": {"file": STR, "line": INT, "expression": STR, "text": STR},
    "entry": {},
    "region": {"present": BOOL, "locked": BOOL},
    "hook": {"installed": BOOL},
    "handler": {"registered": BOOL, "value": INT},
    "smi": {"value": INT, "cpu": INT, "handlers": INT, "result": STR, "matched_cpu": INT},
    "int15": {"index": INT, "cpu": INT, "line": INT, "ran": BOOL},
    "int15_return": {"index": INT, "carry": BOOL},
    "install": {"protocol": STR, "calls": INT},
    "call": {"seq": INT, "name": STR, "args": LIST, "status": STR, "injected": BOOL},
    "expectation": {"what": STR, "expected": STR, "actual": STR, "held": BOOL},
    "result": {"passed": BOOL, "exit": INT},
    "error": {"stage": STR, "message": STR},
    "warning": {"message": STR},
}
SAVED = {"cpu": INT, "readable": BOOL}
# A call's outputs, when it has any: words "name=value", the q35 call log's (testbed/q35/smm/CallLog.h).
OUTPUT = re.compile(r"^[A-Za-z]+=[0-9A-Za-z:]+$")


def events(*args):
    out = subprocess.run([SIM, "--json", *args], capture_output=True, text=True)
    return out.returncode, [json.loads(line) for line in out.stdout.splitlines()]


class JsonSchema(unittest.TestCase):
    def check(self, status, evs):
        self.assertTrue(evs, "no events")
        for e in evs:
            kind = e.get("event")
            self.assertIsInstance(kind, str, e)
            self.assertRegex(kind, SNAKE)
            for key in e:
                self.assertRegex(key, SNAKE, e)
            for key, kind_type in SCHEMA.get(kind, {}).items():
                self.assertIn(key, e, e)
                self.assertIsInstance(e[key], kind_type, (key, e))
                if kind_type is INT:
                    self.assertNotIsInstance(e[key], bool, (key, e))
            if kind == "boot" and e["loaded"]:
                for key, kind_type in SCHEMA["boot_loaded"].items():
                    self.assertIsInstance(e.get(key), kind_type, (key, e))
            if kind == "entry":
                self.assertTrue("status" in e or "error" in e, e)
            if kind == "call" and "out" in e:
                self.assertIsInstance(e["out"], LIST, e)
                self.assertTrue(e["out"], e)
                for word in e["out"]:
                    self.assertRegex(word, OUTPUT, e)
            for saved in e.get("saved", []):
                for key, kind_type in SAVED.items():
                    self.assertIsInstance(saved[key], kind_type, saved)
                if saved["readable"]:
                    self.assertLessEqual(saved["al"], 0xFF)
                    self.assertLessEqual(saved["bx"], 0xFFFF)
        results = [e for e in evs if e["event"] == "result"]
        self.assertEqual(len(results), 1, "one result event")
        self.assertEqual(evs[-1]["event"], "result", "the run ends in its result")
        self.assertEqual(results[0]["exit"], status)
        self.assertEqual(results[0]["passed"], status == 0)

    def test_every_scenario_with_trace_and_audit(self):
        scenarios = sorted(glob.glob(os.path.join(SOURCE, "scenarios", "*.toml")))
        self.assertGreaterEqual(len(scenarios), 6)
        for path in scenarios:
            for options in ([], ["--trace"], ["--audit", "--list"]):
                with self.subTest(scenario=os.path.basename(path), options=options):
                    status, evs = events(*options, path)
                    self.check(status, evs)
                    self.assertEqual(status, 0)
                    kinds = {e["event"] for e in evs}
                    self.assertTrue({"scenario", "boot", "entry", "result"} <= kinds, kinds)
                    if options == ["--trace"]:
                        self.assertIn("call", kinds)
                        self.assertTrue(any("out" in e for e in evs if e["event"] == "call"), "no call with outputs")
        _, default = events(os.path.join(SOURCE, "scenarios", "default.toml"))
        smis = [e for e in default if e["event"] == "smi" and "saved" in e]
        self.assertEqual(smis[0]["saved"], [{"cpu": 0, "readable": True, "al": 0xC1, "bx": 0xB2}])

    # Inputs that cannot be used are events too, ending in a result with the process's exit 2.
    def test_input_errors(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.toml")
            with open(bad, "w") as f:
                f.write("[[cpu]]\nrxa = 1\n")
            failing = os.path.join(tmp, "failing.toml")
            with open(failing, "w") as f:
                f.write(f'extends = "{SOURCE}/scenarios/default.toml"\n[expect]\nentry_status = "EFI_NOT_FOUND"\n')
            default = os.path.join(SOURCE, "scenarios", "default.toml")
            cases = [
                (["--engine", "foo"], 2, "usage"),
                (["--fv", os.path.join(tmp, "a.fv"), "--efi", os.path.join(tmp, "a.efi"), default], 2, "usage"),
                ([bad], 2, "scenario"),
                (["--fv", os.path.join(tmp, "none.fv"), failing], 2, "boot"),
                ([failing], 1, None),
                # Outputs that cannot be written, after a run that passed: the run's events give way.
                (["--report", os.path.join(tmp, "no", "page.html"), default], 2, "output"),
                (["--legacy-dump", os.path.join(tmp, "no", "e0000.bin"), default], 2, "output"),
                # A boot that failed is told as such, not as a dump that could not be written.
                (["--fv", os.path.join(tmp, "none.fv"), "--legacy-dump", os.path.join(tmp, "e0000.bin"), failing], 2, "boot"),
            ]
            for args, expected, stage in cases:
                with self.subTest(args=args):
                    status, evs = events(*args)
                    self.assertEqual(status, expected)
                    self.check(status, evs)
                    errors = [e for e in evs if e["event"] == "error"]
                    if stage:
                        self.assertEqual(errors[0]["stage"], stage)
                    else:
                        self.assertEqual(errors, [])
            _, evs = events(bad)
            error = next(e for e in evs if e["event"] == "error")
            self.assertEqual((error["file"], error["line"], error["key"]), (bad, 2, "cpu[0].rxa"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
