#!/usr/bin/python3
"""docs/q35.md's story is the machine's: `make q35`'s output, line for line.

The story is the code block after "## The story"; in it "..." inside a line stands for any text there
(the run's time, which is the host's).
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


def matches(expected, actual):
    pattern = ".*?".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual) is not None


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
