#!/usr/bin/python3
"""tarvelo-sim --report, as headless Chromium renders it.

The four-CPU scenario runs with the audit; its page must be self-contained (nothing fetched: no
src, href, url() or script), and a copy of it with a measuring script appended is loaded in Chromium,
which writes what it laid out (each part's box, each strip's blocks, each table's cells with the lines
their text takes and their colour) into the DOM it dumps, and takes a screenshot, which goes beside the
page in the build tree. The memory map, the timeline, the SMIs' CPU scans and the audit table are
checked in what the browser laid out. A second page, of the DoubleFetch fixture (the real driver whose
handler reads outside SMRAM), shows how the audit marks an SMI's access outside SMRAM.
Usage: html_report_test.py BIN_DIR SCENARIO OUT_DIR FIXTURE_DIR"""
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN, SCENARIO, OUT, FIXTURES = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3]), sys.argv[4]
PAGE = os.path.join(OUT, "four-cpus-second-matches.html")
SCREENSHOT = os.path.join(OUT, "four-cpus-second-matches.png")
FIXTURE_PAGE = os.path.join(OUT, "double-fetch.html")

# Appended to a copy of the page only: what the browser laid out, as JSON in a <pre>.
MEASURE = r"""<script>
const box = e => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
// The lines a cell's text takes: the distinct tops of its text's boxes.
const lines = e => { const r = document.createRange(); r.selectNodeContents(e);
  return new Set([...r.getClientRects()].filter(x => x.width > 0).map(x => Math.round(x.top))).size; };
// A label is cut when its text needs more room than its box gives.
const label = b => ({ text: b.textContent, title: b.title, cls: b.className, size: +b.dataset.size, box: box(b), cut: b.scrollWidth > b.clientWidth });
const out = { parts: {}, strips: [], tables: [], phases: [] };
for (const e of document.querySelectorAll("section[data-part]")) out.parts[e.dataset.part] = box(e);
for (const s of document.querySelectorAll(".strip")) out.strips.push({ area: s.dataset.area, box: box(s), blocks: [...s.children].map(label),
  table: [...s.nextElementSibling.rows].map(r => [...r.cells].map(c => c.textContent)) });
for (const t of document.querySelectorAll("table")) out.tables.push({ part: t.dataset.part || "",
  section: t.closest("section[data-part]").dataset.part, rows: [...t.rows].map(r => ({ cls: r.className,
  cells: [...r.cells].map(c => c.textContent), lines: [...r.cells].map(lines),
  colours: [...r.cells].map(c => getComputedStyle(c).backgroundColor), h: r.getBoundingClientRect().height })) });
for (const d of document.querySelectorAll("details[data-phase]")) out.phases.push({ kind: d.dataset.phase,
  key: (d.querySelector("summary .key") || {}).textContent || "", title: d.querySelector("summary b").textContent, box: box(d),
  calls: [...d.querySelectorAll("tr[data-call]")].map(r => [...r.cells].map(c => c.textContent)) });
out.phaseBar = [...document.querySelectorAll(".phases > div")].map(label);
out.smis = [...document.querySelectorAll("div[data-part=smi]")].map(d => d.textContent);
out.headings = [...document.querySelectorAll("h3")].map(h => h.textContent);
out.notes = [...document.querySelectorAll("section[data-part] > p")].map(p => p.textContent);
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


def measure(page, screenshot):
    """What Chromium laid out for the page: a copy with the measuring script appended, loaded once for
    the DOM after the script ran and the screenshot (the measurements are hidden, so it shows the page
    as it is)."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as work:
        measured = os.path.join(work, "measured.html")
        with open(measured, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", MEASURE + "</body>"))
        dom = chromium("--window-size=1280,2400", "--screenshot=" + screenshot, "--dump-dom", "file://" + measured)
    found = re.search(r'<pre id="measured"[^>]*>(.*?)</pre>', dom, re.S)
    assert found, "the measuring script left nothing in the DOM:\n" + dom[-2000:]
    return text, json.loads(html.unescape(found.group(1)))


def rgb(colour):
    return tuple(int(v) for v in re.findall(r"\d+", colour)[:3])


def red(colour):
    r, g, b = rgb(colour)
    return r - max(g, b) > 15


class HtmlReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        run = subprocess.run([os.path.join(BIN, "tarvelo-sim"), "--audit", "--report", PAGE, SCENARIO], capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        cls.page, cls.m = measure(PAGE, SCREENSHOT)

    def table(self, section, part=None, holding=None, m=None):
        for t in (m or self.m)["tables"]:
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
        self.assertEqual(sorted(strips), ["SMRAM range 0", "legacy block"])
        for strip in strips.values():
            xs = [b["box"]["x"] for b in strip["blocks"]]
            self.assertEqual(xs, sorted(xs), strip["area"])
            for b in strip["blocks"]:
                self.assertGreaterEqual(b["box"]["w"], 20, b["title"])  # even a 16-byte buffer shows
                self.assertLessEqual(b["box"]["x"] + b["box"]["w"], strip["box"]["x"] + strip["box"]["w"] + 1)
            # A larger block is never drawn narrower than a smaller one.
            by_size = sorted(strip["blocks"], key=lambda b: b["size"])
            for small, large in zip(by_size, by_size[1:]):
                self.assertLessEqual(small["box"]["w"], large["box"]["w"] + 1, (small["title"], large["title"]))
        # The page says the widths are not to scale.
        self.assertTrue(any("logarithmic scale" in n and "logarithm of its size" in n for n in self.m["notes"]), self.m["notes"])

    def test_strip_labels_are_whole_and_named_in_the_table_below(self):
        strips = {s["area"]: s for s in self.m["strips"]}
        names = {}
        for area, strip in strips.items():
            header, rows = strip["table"][0], strip["table"][1:]
            self.assertEqual(header[:2], ["#", "start"], area)
            self.assertEqual(len(rows), len(strip["blocks"]), area)  # every block, the free ones too
            for key, (b, row) in enumerate(zip(strip["blocks"], rows), 1):
                self.assertFalse(b["cut"], (area, b))
                self.assertEqual((b["text"], row[0]), (str(key), str(key)), area)
                what = row[header.index("what")]
                self.assertTrue(b["title"].startswith("%d: %s, %s-%s" % (key, what, row[1], row[2])), (b["title"], row))
            names[area] = [(r[header.index("what")], b["cls"]) for r, b in zip(rows, strip["blocks"])]
        smram = [n for n, _ in names["SMRAM range 0"]]
        for wanted in ("image headers", "image .text", "image .data", "SMM objects", "SMM stack", "free"):
            self.assertIn(wanted, smram)
        self.assertTrue(any(t.startswith("pool buffer #") for t in smram), smram)
        legacy = names["legacy block"]
        self.assertEqual(legacy[0], ("INT 15h hook image", "hook"))
        self.assertEqual(legacy[-1][1], "bios")
        self.assertIn("Compatibility16 table at", legacy[-1][0])
        # Each heading gives its range once.
        self.assertIn("legacy block E0000-FFFFF (128 KiB)", self.m["headings"])
        for h in self.m["headings"]:
            self.assertLessEqual(h.count("E0000"), 1, h)

    def test_memory_tables_name_each_buffer_and_object(self):
        smram = self.table("memory", "blocks", "SMM objects")
        header = smram["rows"][0]["cells"]
        what, detail = header.index("what"), header.index("detail")
        objects = next(r["cells"] for r in smram["rows"] if r["cells"][what] == "SMM objects")
        self.assertIn("SMM system table at", objects[detail])
        self.assertIn("gEfiSmmVariableProtocolGuid at", objects[detail])
        # Each live SMM pool buffer names the call that made it and the image function behind it.
        buffers = [r["cells"] for r in smram["rows"] if r["cells"][what].startswith("pool buffer #")]
        self.assertTrue(buffers)
        for cells in buffers:
            self.assertRegex(cells[detail], r"^#\d+ gSmst->SmmAllocatePool from \w+\+0x[0-9a-f]+, memory type \d+$")
        legacy = self.table("memory", "blocks", "INT 15h hook image")
        hook = next(r["cells"] for r in legacy["rows"] if r["cells"][header.index("what")] == "INT 15h hook image")
        self.assertEqual(hook[header.index("start")], "E0000")

    def test_short_columns_take_one_line(self):
        # Addresses, sizes, names, services, results and counts never wrap; the wide text beside them does.
        one_line = {"memory": ("#", "start", "end", "size", "what"), "timeline": ("#", "service", "result", "caller")}
        checked = 0
        for t in self.m["tables"]:
            header = t["rows"][0]["cells"]
            columns = [header.index(c) for c in one_line.get(t["section"], ()) if c in header]
            if t["section"] == "audit" and header[0] == "region":
                columns = range(1, len(header))
            for r in t["rows"][1:]:
                for i in columns:
                    if i < len(r["cells"]) and r["cells"][i]:
                        self.assertEqual(r["lines"][i], 1, (t["section"], header[i], r["cells"]))
                        checked += 1
        self.assertGreater(checked, 300)
        sizes = [r["cells"][3] for r in self.table("memory", "blocks", "SMM stack")["rows"][1:]]
        self.assertIn("256 KiB", sizes)

    def test_timeline_runs_constructors_in_order_then_entry_then_smis(self):
        titles = [p["title"] for p in self.m["phases"]]
        constructors = ["constructor " + n for n in (
            "BindSmmServicesTable", "BindBootServicesTables", "LoadSmramRanges", "BindRuntimeServicesTable", "PcdAccessConstructor",
            "HobListConstructor", "DebugLevelConstructor", "PublishCheckpointList", "FlashMapLibConstructor", "VariableLibConstructor")]
        self.assertEqual(titles[:11], constructors + ["HookModuleEntryPoint"])
        self.assertEqual([t.split(":")[0] for t in titles[11:]], ["SMI 1", "SMI 2"])
        ys = [p["box"]["y"] for p in self.m["phases"]]
        self.assertEqual(ys, sorted(ys))
        # The bar above carries each phase's number, whole; its section below begins with it.
        bar = self.m["phaseBar"]
        self.assertEqual([b["text"] for b in bar], [str(i) for i in range(1, len(titles) + 1)])
        self.assertEqual([p["key"] for p in self.m["phases"]], [b["text"] for b in bar])
        for b, title in zip(bar, titles):
            self.assertFalse(b["cut"], b)
            self.assertEqual(b["title"], "%s: %s" % (b["text"], title))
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
        # The SMI value is written one way on the whole page, as the SMI section writes it.
        values = re.findall(r"0x[0-9a-fA-F]+", " ".join(titles[11:] + self.m["smis"]))
        self.assertEqual(set(values), {"0xC1", "0xB2"})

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
        # The phases in the order the run went through them, as the timeline lists them.
        constructors = [h for h in header if h.startswith("constructor ")]
        self.assertEqual(len(constructors), 10)
        self.assertEqual(header, ["region"] + constructors + ["entry", "SMI #1", "SMI #2"])
        self.assertEqual(constructors[0], "constructor BindSmmServicesTable")
        # The first row counts instructions, and says so; every other cell holds bytes read / written.
        first = audit["rows"][1]["cells"]
        self.assertEqual(first[0], "instructions run")
        self.assertTrue(all(re.fullmatch(r"\d+", c) for c in first[1:]), first)
        caption = next(n for n in self.m["notes"] if "instructions" in n)
        self.assertIn("bytes it read / wrote", caption)
        rows = {r["cells"][0]: r for r in audit["rows"][2:]}
        for name, r in rows.items():
            for c in r["cells"][1:]:
                self.assertRegex(c, r"^(\d+/\d+)?$", name)
        outside = rows["boot services table (outside SMRAM)"]
        self.assertEqual(outside["cls"], "outside")
        stack = rows["SMM stack"]["cells"]
        self.assertRegex(stack[header.index("SMI #1")], r"^\d+/\d+$")
        # No SMI touched anything outside SMRAM in this run; what start-up read outside SMRAM (the boot
        # services, their tables, the legacy region) is no alarm: not red, nor is anything else.
        smi_columns = [i for i, h in enumerate(header) if h.startswith("SMI #")]
        for name, r in rows.items():
            if r["cls"] == "outside":
                self.assertEqual([r["cells"][i] for i in smi_columns], [""] * len(smi_columns), name)
            for cell, colour in zip(r["cells"][1:], r["colours"][1:]):
                self.assertFalse(cell and red(colour), (name, cell, colour))
        used = [colour for r in rows.values() if r["cls"] == "outside" for cell, colour in zip(r["cells"][1:], r["colours"][1:]) if cell]
        self.assertTrue(used and all(len(set(rgb(c))) == 1 for c in used), used)  # grey

    def test_audit_marks_an_smi_access_outside_smram_in_red(self):
        with tempfile.TemporaryDirectory() as work:
            volume = os.path.join(work, "DoubleFetch.fv")
            built = subprocess.run([os.path.join(BIN, "fvtool"), "build", "--driver", os.path.join(FIXTURES, "DoubleFetch.efi"),
                                    "--hook", os.path.join(FIXTURES, "Int15Hook.bin"), "-o", volume], capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stderr)
            shutil.copy(os.path.join(FIXTURES, "DoubleFetch.map"), work)
            run = subprocess.run([os.path.join(BIN, "tarvelo-sim"), "--fv", volume, "--audit", "--report", FIXTURE_PAGE,
                                  os.path.join(os.path.dirname(SCENARIO), "default.toml")], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)  # the audit fails the run
            _, m = measure(FIXTURE_PAGE, os.path.join(work, "double-fetch.png"))
        audit = self.table("audit", holding="SMM stack", m=m)
        header = audit["rows"][0]["cells"]
        rows = {r["cells"][0]: r for r in audit["rows"][2:]}
        legacy = rows["E0000h-FFFFFh (outside SMRAM)"]
        self.assertEqual(legacy["cls"], "outside in-smi")
        for i, h in enumerate(header[1:], 1):
            if legacy["cells"][i]:
                self.assertEqual(red(legacy["colours"][i]), h.startswith("SMI #"), (h, legacy["cells"][i], legacy["colours"][i]))
        self.assertTrue(any(legacy["cells"][i] for i, h in enumerate(header) if h.startswith("SMI #")))
        self.assertTrue(legacy["cells"][header.index("entry")])  # the boot's own writes there: not red

    def test_screenshot(self):
        with open(SCREENSHOT, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (1280, 2400))
        self.assertGreater(os.path.getsize(SCREENSHOT), 50000)  # a page of text and colour, not a blank one


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
