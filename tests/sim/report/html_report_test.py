#!/usr/bin/python3
"""tarvelo-sim --report, as headless Chromium renders it.

The four-CPU scenario runs with the audit; its page must be self-contained (nothing fetched: no
src, href, url() or script), and a copy of it with a measuring script appended is loaded in Chromium,
which writes what it laid out (each part's box, each strip's blocks, each table's cells) into the DOM
it dumps, and takes a screenshot, which goes beside the page in the build tree. The memory map, the
timeline, the SMIs' CPU scans and the audit table are checked in what the browser laid out.
Usage: html_report_test.py BIN_DIR SCENARIO OUT_DIR"""
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN, SCENARIO, OUT = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
PAGE = os.path.join(OUT, "four-cpus-second-matches.html")
SCREENSHOT = os.path.join(OUT, "four-cpus-second-matches.png")

# Appended to a copy of the page only: what the browser laid out, as JSON in a <pre>.
MEASURE = r"""<script>
const box = e => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
const out = { parts: {}, strips: [], tables: [], phases: [] };
for (const e of document.querySelectorAll("section[data-part]")) out.parts[e.dataset.part] = box(e);
for (const s of document.querySelectorAll(".strip")) out.strips.push({ area: s.dataset.area, box: box(s),
  blocks: [...s.children].map(b => ({ text: b.textContent, cls: b.className, size: +b.dataset.size, box: box(b) })) });
for (const t of document.querySelectorAll("table")) out.tables.push({ part: t.dataset.part || "",
  section: t.closest("section[data-part]").dataset.part, rows: [...t.rows].map(r => ({ cls: r.className,
  cells: [...r.cells].map(c => c.textContent), h: r.getBoundingClientRect().height })) });
for (const d of document.querySelectorAll("details[data-phase]")) out.phases.push({ kind: d.dataset.phase,
  title: d.querySelector("summary b").textContent, box: box(d),
  calls: [...d.querySelectorAll("tr[data-call]")].map(r => [...r.cells].map(c => c.textContent)) });
out.smis = [...document.querySelectorAll("div[data-part=smi]")].map(d => d.textContent);
const pre = document.createElement("pre"); pre.id = "measured"; pre.hidden = true; pre.textContent = JSON.stringify(out);
document.body.appendChild(pre);
</script>"""


def chromium(*args):
    browser = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if browser is None:
        raise RuntimeError("chromium is not installed (scripts/setup.sh installs it)")
    with tempfile.TemporaryDirectory() as profile:
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start as root without it
        done = subprocess.run([browser] + flags + list(args), capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("chromium failed: %s" % done.stderr[-2000:])
        return done.stdout


class Links(html.parser.HTMLParser):
    """Every attribute that could make a browser fetch something, and every script."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "link", "img", "iframe", "object", "embed", "base"):
            self.found.append(tag)
        self.found += ["%s %s=%s" % (tag, k, v) for k, v in attrs if k in ("src", "href", "srcset", "data", "action")]


class HtmlReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        run = subprocess.run([os.path.join(BIN, "tarvelo-sim"), "--audit", "--report", PAGE, SCENARIO], capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        with open(PAGE, encoding="utf-8") as f:
            cls.page = f.read()
        with tempfile.TemporaryDirectory() as work:
            measured = os.path.join(work, "measured.html")
            with open(measured, "w", encoding="utf-8") as f:
                f.write(cls.page.replace("</body>", MEASURE + "</body>"))
            # One start of the browser for both: the DOM after the script ran, and the screenshot (the
            # measurements are hidden, so it shows the page as it is).
            dom = chromium("--window-size=1280,2400", "--screenshot=" + SCREENSHOT, "--dump-dom", "file://" + measured)
        found = re.search(r'<pre id="measured"[^>]*>(.*?)</pre>', dom, re.S)
        assert found, "the measuring script left nothing in the DOM:\n" + dom[-2000:]
        cls.m = json.loads(html.unescape(found.group(1)))

    def table(self, section, part=None, holding=None):
        for t in self.m["tables"]:
            if t["section"] == section and (part is None or t["part"] == part) and \
                    (holding is None or any(holding in c for r in t["rows"] for c in r["cells"])):
                return t
        self.fail("no table in %s holding %r" % (section, holding))

    def test_page_fetches_nothing(self):
        links = Links()
        links.feed(self.page)
        self.assertEqual(links.found, [])
        for pattern in ("url(", "@import", "http://", "https://", "//fonts"):
            self.assertNotIn(pattern, self.page)

    def test_every_part_is_laid_out(self):
        parts = self.m["parts"]
        for name in ("summary", "memory", "timeline", "smis", "audit"):
            self.assertIn(name, parts)
            self.assertGreater(parts[name]["h"], 20, name)
            self.assertGreater(parts[name]["w"], 600, name)
        order = [parts[n]["y"] for n in ("summary", "memory", "timeline", "smis", "audit")]
        self.assertEqual(order, sorted(order))

    def test_memory_strips_show_each_block_in_address_order(self):
        strips = {s["area"]: s for s in self.m["strips"]}
        self.assertEqual(sorted(strips), ["SMRAM range 0", "legacy block E0000h-FFFFFh"])
        for strip in strips.values():
            xs = [b["box"]["x"] for b in strip["blocks"]]
            self.assertEqual(xs, sorted(xs), strip["area"])
            for b in strip["blocks"]:
                self.assertGreaterEqual(b["box"]["w"], 20, b["text"])  # even a 16-byte buffer shows
                self.assertLessEqual(b["box"]["x"] + b["box"]["w"], strip["box"]["x"] + strip["box"]["w"] + 1)
            # A larger block is never drawn narrower than a smaller one.
            by_size = sorted(strip["blocks"], key=lambda b: b["size"])
            for small, large in zip(by_size, by_size[1:]):
                self.assertLessEqual(small["box"]["w"], large["box"]["w"] + 1, (small["text"], large["text"]))
        smram = [b["text"] for b in strips["SMRAM range 0"]["blocks"]]
        for wanted in ("image headers", "image .text", "image .data", "SMM objects", "SMM stack"):
            self.assertIn(wanted, smram)
        self.assertTrue(any(t.startswith("pool buffer #") for t in smram), smram)
        legacy = [(b["text"], b["cls"]) for b in strips["legacy block E0000h-FFFFFh"]["blocks"]]
        self.assertEqual(legacy[0], ("INT 15h hook image", "hook"))
        self.assertEqual(legacy[-1][1], "bios")
        self.assertIn("Compatibility16 table at", legacy[-1][0])

    def test_memory_tables_name_each_buffer_and_object(self):
        smram = self.table("memory", "blocks", "SMM objects")
        objects = next(r["cells"] for r in smram["rows"] if r["cells"][3] == "SMM objects")
        self.assertIn("SMM system table at", objects[4])
        self.assertIn("gEfiSmmVariableProtocolGuid at", objects[4])
        # Each live SMM pool buffer names the call that made it and the image function behind it.
        buffers = [r["cells"] for r in smram["rows"] if r["cells"][3].startswith("pool buffer #")]
        self.assertTrue(buffers)
        for cells in buffers:
            self.assertRegex(cells[4], r"^#\d+ gSmst->SmmAllocatePool from \w+\+0x[0-9a-f]+, memory type \d+$")
        legacy = self.table("memory", "blocks", "INT 15h hook image")
        hook = next(r["cells"] for r in legacy["rows"] if r["cells"][3] == "INT 15h hook image")
        self.assertEqual(hook[0], "E0000")

    def test_timeline_runs_constructors_in_order_then_entry_then_smis(self):
        titles = [p["title"] for p in self.m["phases"]]
        constructors = ["constructor " + n for n in (
            "BindSmmServicesTable", "BindBootServicesTables", "LoadSmramRanges", "BindRuntimeServicesTable", "PcdAccessConstructor",
            "HobListConstructor", "DebugLevelConstructor", "PublishCheckpointList", "FlashMapLibConstructor", "VariableLibConstructor")]
        self.assertEqual(titles[:11], constructors + ["HookModuleEntryPoint"])
        self.assertEqual([t.split(":")[0] for t in titles[11:]], ["SMI 1", "SMI 2"])
        ys = [p["box"]["y"] for p in self.m["phases"]]
        self.assertEqual(ys, sorted(ys))
        calls = [r["cells"] for t in self.m["tables"] if t["section"] == "timeline" for r in t["rows"][1:] if r["cells"][0]]
        seqs = [int(c[0]) for c in calls]
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(seqs), len(set(seqs)))
        for cells in calls:  # every call of the image names the function that made it
            self.assertRegex(cells[4], r"^\w+\+0x[0-9a-f]+$", cells)
        # Each table entry holds exactly the calls it made.
        phase = {p["title"]: p["calls"] for p in self.m["phases"]}
        self.assertEqual([(c[1], c[4].split("+")[0]) for c in phase["constructor BindSmmServicesTable"]],
                         [("gBS->LocateProtocol", "BindSmmServicesTable"), ("SmmBase2->GetSmstLocation", "BindSmmServicesTable")])
        self.assertEqual(phase["constructor BindBootServicesTables"], [])
        self.assertIn("SmmAccess2->GetCapabilities", [c[1] for c in phase["constructor LoadSmramRanges"]])
        self.assertEqual([c[1] for c in phase["SMI 1: software SMI 0xC1 on CPU 3"]], ["SmmCpu->ReadSaveState"] * 4)
        register = [c for c in calls if c[1] == "SwDispatch2->Register"]
        self.assertEqual(len(register), 1)
        self.assertTrue(register[0][4].startswith("HookModuleEntryPoint+"))

    def test_each_smi_shows_the_cpu_scan_up_to_the_match(self):
        self.assertEqual(len(self.m["smis"]), 2)
        scans = [t for t in self.m["tables"] if t["part"] == "scan"]
        self.assertEqual(len(scans), 2)
        # CPU 0 carries the port in DX, not BX; CPU 1 matches (its upper bits do not count); CPU 2 is never read.
        rows = [(r["cells"][1], r["cells"][2], r["cells"][4], r["cells"][5], r["cls"]) for r in scans[0]["rows"][1:]]
        self.assertEqual(rows, [("0", "RAX", "EFI_SUCCESS", "000000C1", ""), ("0", "RBX", "EFI_SUCCESS", "00000000", ""),
                                ("1", "RAX", "EFI_SUCCESS", "FFFF77C1", "matched"), ("1", "RBX", "EFI_SUCCESS", "7FFF00B2", "matched")])
        self.assertIn("matched CPU 1", self.m["smis"][0])
        self.assertIn("raised on CPU 3", self.m["smis"][0])
        self.assertIn("out 0xB2", self.m["smis"][1])

    def test_audit_table_shows_accesses_by_phase_and_region(self):
        audit = self.table("audit", holding="SMM stack")
        header = audit["rows"][0]["cells"]
        self.assertIn("entry", header)
        self.assertIn("SMI #1", header)
        self.assertIn("constructor BindSmmServicesTable", header)
        rows = {r["cells"][0]: r for r in audit["rows"][1:]}
        outside = rows["boot services table (outside SMRAM)"]
        self.assertEqual(outside["cls"], "outside")
        stack = rows["SMM stack"]["cells"]
        self.assertRegex(stack[header.index("SMI #1")], r"^\d+/\d+$")
        # No SMI touched anything outside SMRAM in this run.
        smi_columns = [i for i, h in enumerate(header) if h.startswith("SMI #")]
        for name, r in rows.items():
            if r["cls"] == "outside":
                self.assertEqual([r["cells"][i] for i in smi_columns], [""] * len(smi_columns), name)

    def test_screenshot(self):
        with open(SCREENSHOT, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (1280, 2400))
        self.assertGreater(os.path.getsize(SCREENSHOT), 50000)  # a page of text and colour, not a blank one


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
