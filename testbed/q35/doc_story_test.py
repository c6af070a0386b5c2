#!/usr/bin/python3
"""docs/q35.md's story is the machine's: `make q35`'s output, line for line.

The story is the code block after "## The story"; in it "..." inside a line stands for any text there
(the run's time, which is the host's). Numbers that follow only the size of code are compared by their
shape, not their value (LAYOUT): the story holds what the machine does, not where the linker put it.
Usage: doc_story_test.py RUN_SH ROM DOC
"""
import re
import subprocess
import sys

RUN, ROM, DOC = sys.argv[1], sys.argv[2], sys.argv[3]


def story():
    lines = open(DOC).read().splitlines()
    first = lines.index("```", lines.index("## The story")) + 1
    return lines[first:lines.index("```", first)]


# Each moves with any change of code size: the driver's image size and entry point with the driver's
# code; the end of the boot side and the places of the boot objects in it (linked at 800000h) with the
# machine's boot-side code. Both sides get the same placeholder, so the line around it still counts.
HEX = r"[0-9a-f]+"
LAYOUT = [
    (re.compile(r"(from the volume: PE32\+ )0x%s( bytes at %s, entry )%s$" % (HEX, HEX, HEX)), r"\1<size>\2<entry>"),
    (re.compile(r"(\) at 800000-)%s(, in normal RAM)$" % HEX), r"\1<end>\2"),
    (re.compile(r"(?<=[a-zA-Z)] )8[0-9a-f]{5}(?=,|$)"), "<boot side>"),
]


def layout_free(line):
    for pattern, placeholder in LAYOUT:
        line = pattern.sub(placeholder, line)
    return line


def matches(expected, actual):
    pattern = ".*?".join(re.escape(part) for part in layout_free(expected).split("..."))
    return re.fullmatch(pattern, layout_free(actual)) is not None


def main():
    out = subprocess.run([RUN, "--smp", "2", ROM], capture_output=True, text=True, timeout=120)
    actual = out.stdout.splitlines()
    expected = story()
    i = 0
    for n, line in enumerate(expected):
        if i >= len(actual) or not matches(line, actual[i]):
            print(f"docs/q35.md story line {n + 1}: {line!r}\nmachine line {i + 1}: {actual[i] if i < len(actual) else '(none)'!r}")
            print(out.stdout)
            return 1
        i += 1
    if i != len(actual):
        print(f"the machine goes on after the story: {actual[i:]}")
        return 1
    if out.returncode != 0:
        print(f"run.sh ended with {out.returncode}")
        return 1
    print(f"docs/q35.md story: {len(expected)} lines hold")
    return 0


sys.exit(main())
