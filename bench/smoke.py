#!/usr/bin/env python3
"""The benchmark's test (CTest's bench_smoke): a tiny run of the sections
asked for, whose report and charts are then written again from the JSON file
it kept, in another process and directory. The two must be the same, byte
for byte: the report is computed from its document alone. Then one section
is measured again with --keep-from that file: the new document must hold
every section, the others unchanged, and its report say for each which run
it comes from.

    bench/smoke.py [run.py options]

Not a timing: the figures of so small a run mean nothing. Exits with the
status of the tiny run (skipped parts count as its suite's skips do), or 1
when the second writing differs, a chart is missing or not SVG, or the kept
sections are not whole.
"""

import argparse
import glob
import json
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


def written_again(kept, report, scratch):
    """Writes the report of kept again, in another process and directory,
    and fails unless it and its charts are those of report."""
    with open(report) as f:
        first = f.read()
    drawn = charts(os.path.join(os.path.dirname(report), "charts"))
    os.rename(report, report + ".first")
    shutil.rmtree(os.path.join(os.path.dirname(report), "charts"))
    again = subprocess.run([sys.executable, RUN, "--report", report,
                            "--from", kept], cwd=scratch).returncode
    if again != 0:
        fail("--from %s failed with status %d" % (kept, again))
    with open(report) as f:
        second = f.read()
    if second != first:
        subprocess.run(["diff", report + ".first", report])
        fail("the report written again from %s differs" % kept)
    if charts(os.path.join(os.path.dirname(report), "charts")) != drawn:
        fail("the charts drawn again from %s differ" % kept)
    return first


def load(path):
    with open(path) as f:
        return json.load(f)


def kept_whole(first, options, scratch, measured):
    """A run of one section that takes the others from first's JSON: its
    document holds every section of first, those it did not measure
    unchanged, and its report says for each which run it comes from."""
    directory = os.path.join(scratch, "kept")
    report = os.path.join(directory, "benchmarks.md")
    status = subprocess.run([sys.executable, RUN, "--smoke", "--report",
                             report, "--keep-from", first] + options +
                            ["--sections", measured]).returncode
    if status not in (0, SKIPPED):
        sys.exit(status)
    kept = glob.glob(os.path.join(directory, "bench", "*.json"))
    if len(kept) != 1:
        fail("expected one JSON file in %s/bench, found %d" % (directory,
                                                               len(kept)))
    old, new = load(first), load(kept[0])
    taken = sorted(set(old["sections"]) - {measured})
    if sorted(new["sections"]) != sorted(old["sections"]) or \
            sorted(new.get("origins", {})) != taken:
        fail("--keep-from gave sections %s, taken %s; expected %s, taken "
             "%s" % (sorted(new["sections"]), sorted(new.get("origins", {})),
                     sorted(old["sections"]), taken))
    for name in taken:
        if new["sections"][name] != old["sections"][name]:
            fail("--keep-from changed the figures of %s" % name)
    text = written_again(kept[0], report, scratch)
    said = "From the run of %s, `%s`." % (old["date"], old["commit"])
    if text.count(said) != len(taken) or \
            text.count("From this run.") != 1:
        fail("the report does not say once per section which run it comes "
             "from")


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sections")
    known, rest = parser.parse_known_args()
    named = known.sections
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
        written_again(kept[0], report, scratch)
        # The quickest section measured again, the others kept.
        names = named.split(",") if named else []
        if len(names) > 1:
            kept_whole(kept[0], rest, scratch, "syscalls" if "syscalls" in
                       names else names[-1])
        sys.exit(status)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
