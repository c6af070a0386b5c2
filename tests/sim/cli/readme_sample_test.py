#!/usr/bin/python3
"""README's sample story is the program's: `make run`'s output, line for line.

The sample is the code block after "The default story"; in it a line "  ..." stands for one or more
lines, and "0x..." for the address the image was loaded at. The run is made as `make run` makes
it, from the source folder; this tree's image folder is shown as build/image.
Usage: readme_sample_test.py BIN_DIR SOURCE_DIR IMAGE_DIR
"""
import os
import re
import subprocess
import sys

BIN, SOURCE, IMAGE = sys.argv[1], sys.argv[2], sys.argv[3]


def sample():
    lines = open(os.path.join(SOURCE, "README.md")).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("The default story"))
    first = lines.index("```", start) + 1
    return lines[first:lines.index("```", first)]


def matches(expected, actual):
    pattern = re.escape(expected).replace(re.escape("0x..."), "0x[0-9A-F]+")
    return re.fullmatch(pattern, actual) is not None


def main():
    out = subprocess.run([os.path.join(BIN, "tarvelo-sim"), "scenarios/default.toml"], cwd=SOURCE, capture_output=True, text=True)
    actual = out.stdout.replace(os.path.relpath(IMAGE, SOURCE) + "/", "build/image/").splitlines()
    expected = sample()
    i = 0
    for n, line in enumerate(expected):
        if line.strip() == "...":
            # One or more lines, up to the one the sample shows next.
            following = expected[n + 1]
            i += 1
            while i < len(actual) and not matches(following, actual[i]):
                i += 1
            continue
        if i >= len(actual) or not matches(line, actual[i]):
            print(f"README sample line {n + 1}: {line!r}\nprogram line {i + 1}: {actual[i] if i < len(actual) else '(none)'!r}")
            print(out.stdout)
            return 1
        i += 1
    if i != len(actual):
        print(f"the program goes on after the sample: {actual[i:]}")
        return 1
    print(f"README sample: {len(expected)} lines hold")
    return 0


sys.exit(main())
