#!/usr/bin/env python3
"""The benchmark's test (CTest's bench_smoke): a tiny run of the sections
asked for, whose report and charts are then written again from the JSON file
it kept, in another process and directory. The two must be the same, byte
for byte: the report is computed from its document alone.

    bench/smoke.py [run.py options]

Not a timing: the figures of so small a run mean nothing. Exits with the
status of the tiny run (skipped parts count as its suite's skips do), or 1
when the second writing differs or a chart is missing or not SVG.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
SKIPPED = 125


def charts(directory):
    return {name: open(os.path.join(directory, name), "rb").read()
            for name in sorted(os.listdir(directory))} \
        if os.path.isdir(directory) else {}


def fail(message):
    print("bench_smoke: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    scratch = tempfile.mkdtemp(prefix="gzc-bench-smoke-")
    try:
        report = os.path.join(scratch, "benchmarks.md")
        status = subprocess.run([sys.executable, RUN, "--smoke", "--report",
                                 report] + sys.argv[1:]).returncode
        if status not in (0, SKIPPED):
            sys.exit(status)
        kept = glob.glob(os.path.join(scratch, "bench", "*.json"))
        if len(kept) != 1:
            fail("expected one JSON file in %s/bench, found %d" % (
                scratch, len(kept)))
        with open(report) as f:
            first = f.read()
        drawn = charts(os.path.join(scratch, "charts"))
        for name in re.findall(r"\]\(charts/([^)]+)\)", first):
            if name not in drawn:
                fail("the report shows charts/%s, which was not written" %
                     name)
            if not ET.fromstring(drawn[name]).tag.endswith("svg"):
                fail("charts/%s is no SVG document" % name)
        os.rename(report, report + ".first")
        shutil.rmtree(os.path.join(scratch, "charts"))
        again = subprocess.run([sys.executable, RUN, "--report", report,
                                "--from", kept[0]], cwd=scratch).returncode
        if again != 0:
            fail("--from %s failed with status %d" % (kept[0], again))
        with open(report) as f:
            second = f.read()
        if second != first:
            subprocess.run(["diff", report + ".first", report])
            fail("the report written again from its JSON file differs")
        if charts(os.path.join(scratch, "charts")) != drawn:
            fail("the charts drawn again from the JSON file differ")
        sys.exit(status)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
