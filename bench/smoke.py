#!/usr/bin/env python3
"""The benchmark's test (CTest's bench_smoke): a tiny run of the sections
asked for, whose report and charts are then written again from the JSON file
it kept, in another process and directory. The two must be the same, byte
for byte: the report is computed from its document alone. Then one section
is measured again with --keep-from that file: the new document must hold
every section, the others unchanged, and its report say for each which run
it comes from.

    bench/smoke.py [run.py options]

Before that, without measuring anything: a report is refused from a run
older than the head's code, the page's opening sentences are those of a
small fixed document, and a section whose noise stays above the limit is
measured again, then not judged.

Not a timing: the figures of so small a run mean nothing, and nothing here
judges them, so that a busy machine cannot fail it. Exits with the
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

BENCH = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(BENCH, "run.py")
SKIPPED = 125
# The tiny runs are measured at whatever the tree holds: a developer's
# uncommitted changes must not stop them.
STALE_OK = ["--stale-ok"]

sys.path.insert(0, BENCH)
import report  # noqa: E402
import run  # noqa: E402
from sections import peers  # noqa: E402


def runs(*seconds):
    return {"s": list(seconds), "kib": [1024] * len(seconds)}


def fixed_document(again=1.02):
    """A run of the peers section alone, with figures chosen by hand: gzc's
    second run, in one block, again × its first."""
    one = {"gzc": 1.0, "gzip": 1.25, "pigz": 1.01, "igzip": 0.125}
    blocks = {}
    table = {
        "text, compress, one core": one,
        "text, compress, every core": {"gzc": 0.1, "pigz": 0.2,
                                       "igzip": 0.1},
        "binary, compress, one core": {"gzc": 2.0, "gzip": 2.5,
                                       "pigz": 1.6, "igzip": 0.25},
        "binary, compress, every core": {"gzc": 0.2, "pigz": 0.4,
                                         "igzip": 0.16},
        "text, decompress, one core": {"gzc": 0.05, "gzip": 0.25,
                                       "pigz": 0.1, "igzip": 0.05},
        "text, decompress, every core": {"gzc": 0.02, "pigz": 0.1},
        "binary, decompress, one core": {"gzc": 0.1, "gzip": 0.4,
                                         "pigz": 0.2, "igzip": 0.11},
        "binary, decompress, every core": {"gzc": 0.04, "pigz": 0.2},
    }
    for block, tools in table.items():
        blocks[block] = {t: runs(v * 0.9, v, v * 1.1)
                         for t, v in tools.items()}
        twin = tools["gzc"] * (again if tools is one else 1)
        blocks[block]["gzc, again"] = runs(twin, twin, twin)
    data = {
        "cpus": 4, "blocks": blocks,
        "sizes": {"text": {"gzc": 1000, "gzip": 1001, "pigz": 1000,
                           "igzip": 1300},
                  "binary": {"gzc": 5000, "gzip": 5000, "pigz": 4990,
                             "igzip": 5500}},
        "sizes_every": {"text": {"gzc": 1010, "pigz": 1000, "igzip": 1300},
                        "binary": {"gzc": 5005, "pigz": 5000,
                                   "igzip": 5500}},
        "tools": [["gzc", "gzc -6", "GZC_THREADS=4 gzc -6", "gzc -d",
                   "GZC_THREADS=4 gzc -d"],
                  ["gzip", "gzip -6", None, "gzip -d", None],
                  ["pigz", "pigz -6 -p 1", "pigz -6 -p 4", "pigz -d -p 1",
                   "pigz -d -p 4"],
                  ["igzip", "igzip -1 -c", "igzip -1 -c -T 4",
                   "igzip -d -c", None]]}
    machine = {"cpu": "a CPU", "cpus": 4, "kernel": "Linux 1.0",
               "pinning": "not pinned", "versions": {},
               "decoders": {"gzc": "ISA-L"}, "builds": {"gzc": "build/gzc"}}
    return {"format": 1, "date": "2027-01-01", "commit": "unknown",
            "dirty": False, "changed": [], "command": "python3 bench/run.py",
            "settings": {"size": 1, "large": 2, "reps": 3, "levels": [6],
                         "strategies": [], "files": 20, "smoke": True},
            "machine": machine, "load": {"start": 0.0, "end": 0.0},
            "seconds": {"peers": 1, "total": 1}, "sections": {"peers": data},
            "inputs": {"text": {"label": "text", "bytes": 10000},
                       "binary": {"label": "binaries", "bytes": 10000}},
            "notes": []}


OPENING = [
    "- Compressing on one core: gzc takes 0.80 × gzip's time on text and "
    "0.80 × on binaries (faster on both), output 0.999 and 1.000 × its "
    "size.",
    "- Compressing on every core: gzc takes 0.08 × gzip's time on text and "
    "0.08 × on binaries (faster on both), output 1.009 and 1.001 × its "
    "size.",
    "- Decompressing on one core: gzc takes 0.20 × gzip's time on text and "
    "0.25 × on binaries (faster on both).",
    "- Decompressing on every core: gzc takes 0.08 × gzip's time on text "
    "and 0.10 × on binaries (faster on both).",
    "- Compressing on one core: gzc takes 0.99 × pigz's time on text and "
    "1.25 × on binaries (as fast within noise on text, slower on "
    "binaries), output 1.000 and 1.002 × its size.",
    "- Compressing on every core: gzc takes 0.50 × pigz's time on text and "
    "0.50 × on binaries (faster on both), output 1.010 and 1.001 × its "
    "size.",
    "- Decompressing on one core: gzc takes 0.50 × pigz's time on text and "
    "0.50 × on binaries (faster on both).",
    "- Decompressing on every core: gzc takes 0.20 × pigz's time on text "
    "and 0.20 × on binaries (faster on both).",
    "- Compressing on one core: gzc takes 8.00 × igzip's time on text and "
    "8.00 × on binaries (slower on both), output 0.769 and 0.909 × its "
    "size.",
    "- Compressing on every core: gzc takes 1.00 × igzip's time on text "
    "and 1.25 × on binaries (as fast within noise on text, slower on "
    "binaries), output 0.777 and 0.910 × its size.",
    "- Decompressing on one core: gzc takes 1.00 × igzip's time on text "
    "and 0.91 × on binaries (as fast within noise on text, faster on "
    "binaries).",
    "- Decompressing on every core: gzc takes 0.40 × igzip's time on text "
    "and 0.36 × on binaries (faster on both).",
    "",
    "Without a thread option, gzip and igzip (decompressing) count on "
    "every core with their figure on one core. Ratios are of medians "
    "(gzc's over the other's), sizes of outputs; lower is better in both; "
    "gzc at -6 against each tool at its default level. Noise: ±2.0 % (see "
    "the peers section).",
]


def opening_said():
    """The opening of the fixed document, sentence by sentence; and with
    noise above the limit, the page says at its top that the section was
    not judged, and so does each of its targets."""
    doc = fixed_document()
    got = peers.opening(doc["sections"]["peers"], doc)
    if got != OPENING:
        fail("the opening of the fixed document is\n%s\nexpected\n%s" % (
            "\n".join(got), "\n".join(OPENING)))
    text, _ = run.render(doc, None, None)
    if not text.startswith("# Benchmarks\n\n" + "\n".join(OPENING)) or \
            "Not judged" in text:
        fail("the page does not open with the verdicts in words")
    text, _ = run.render(fixed_document(again=1.15), None, None)
    top = text.split("## ")[0]
    if "**Not judged**" not in top or "peers (±15.0 %)" not in top:
        fail("the page does not say at its top that peers was not judged")
    verdicts = [line for line in text.splitlines()
                if line.startswith("| compress -6 ≥ 1.2")]
    if len(verdicts) != 1 or "| not judged: noise ±15.0 % |" not in \
            verdicts[0]:
        fail("a target at ±15 %% noise reads %s" % verdicts)


class Fake:
    """A section whose every measurement has the next noise given."""

    def __init__(self, noises):
        self.noises = list(noises)
        self.calls = 0
        self.name = "fake"

    def measure(self, bench):
        self.calls += 1
        return {"noise": self.noises.pop(0)}

    def targets(self, data, doc):
        return [report.Target("fake ≤ 1", "here", 1.0, 1.0, data["noise"])]


def noise_rule():
    """Above the limit a section is measured again, up to three more
    times; the quietest measurement is kept, and if even that is above,
    its targets are not judged."""
    fake = Fake([0.20, 0.15, 0.12, 0.11, 0.01])
    data, kept = run.measure_section(fake, None, {})
    if fake.calls != 4 or kept["attempts"] != [0.2, 0.15, 0.12, 0.11] or \
            kept["kept"] != 3 or data != {"noise": 0.11}:
        fail("a section that stays noisy was measured %d times, kept %s" % (
            fake.calls, kept))
    verdict = fake.targets(data, {})[0].verdict()
    if verdict != "not judged: noise ±11.0 %":
        fail("a target at ±11 %% noise reads %r" % verdict)
    fake = Fake([0.30, 0.04, 0.50])
    data, kept = run.measure_section(fake, None, {})
    if fake.calls != 2 or kept["attempts"] != [0.3, 0.04] or \
            kept["kept"] != 1:
        fail("a section quiet at its second measurement was measured %d "
             "times, kept %s" % (fake.calls, kept))
    if fake.targets(data, {})[0].verdict() != "within noise":
        fail("a target at its bound at ±4 % noise is not within noise")


def stale_refused(scratch):
    """--report refuses a run measured at older code than the head's, or
    with uncommitted changes to it, before measuring where it can; with
    --stale-ok it writes the page, which says so at its top."""
    head = run.head_commits()
    if head is None:
        print("bench_smoke: no git history here: the refusal of stale runs "
              "is not tried", file=sys.stderr)
        return
    page = os.path.join(scratch, "stale", "benchmarks.md")
    os.makedirs(os.path.dirname(page))

    def write(doc, *options):
        path = os.path.join(scratch, "stale", "run.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        if os.path.exists(page):
            os.remove(page)
        r = subprocess.run([sys.executable, RUN, "--report", page] +
                           list(options), capture_output=True, text=True)
        return r.returncode, r.stderr, path

    current = fixed_document()
    current["commit"], current["head"] = head[0][:7], head[0]
    status, err, path = write(current, "--from", os.path.join(
        scratch, "stale", "run.json"))
    if status != 0 or not os.path.exists(page):
        fail("a run at the head was refused: %s" % err)
    older = run.git("rev-parse", "--verify", "-q", head[1] + "^")
    cases = [("uncommitted changes", {"changed": ["src/main.cpp"]})]
    if older:
        cases.append(("older than", {"commit": older[:7], "head": older}))
    for said, change in cases:
        stale = {**current, **change}
        status, err, path = write(stale, "--from", path)
        if status != 1 or os.path.exists(page) or said not in err or \
                "--stale-ok" not in err:
            fail("a run with %s gave status %d, %s" % (said, status, err))
        status, err, path = write(stale, "--from", path, "--stale-ok")
        with open(page) as f:
            top = f.read().split("## ")[0]
        if status != 0 or "Not the head's figures" not in top:
            fail("--stale-ok did not write the page, or it does not say "
                 "it is stale: %s" % err)
        # Kept sections count as well, and are refused before measuring.
        status, err, _ = write(stale, "--smoke", "--keep-from", path,
                               "--sections", "syscalls", "--build",
                               os.path.join(scratch, "no-build"))
        if status != 1 or said not in err:
            fail("--keep-from a run with %s gave status %d, %s" % (
                said, status, err))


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
                            "--from", kept] + STALE_OK,
                           cwd=scratch).returncode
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
                            ["--sections", measured] + STALE_OK).returncode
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


def help_printed():
    """Every option's help is formatted: a bare % in one ends --help with a
    traceback."""
    r = subprocess.run([sys.executable, RUN, "--help"], capture_output=True,
                       text=True)
    if r.returncode != 0 or "--retries" not in r.stdout or r.stderr:
        fail("run.py --help gave status %d: %s" % (r.returncode,
                                                   r.stderr[-300:]))


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sections")
    known, rest = parser.parse_known_args()
    named = known.sections
    scratch = tempfile.mkdtemp(prefix="gzc-bench-smoke-")
    try:
        help_printed()
        opening_said()
        noise_rule()
        stale_refused(scratch)
        page = os.path.join(scratch, "benchmarks.md")
        status = subprocess.run([sys.executable, RUN, "--smoke", "--report",
                                 page] + sys.argv[1:] +
                                STALE_OK).returncode
        if status not in (0, SKIPPED):
            sys.exit(status)
        kept = glob.glob(os.path.join(scratch, "bench", "*.json"))
        if len(kept) != 1:
            fail("expected one JSON file in %s/bench, found %d" % (
                scratch, len(kept)))
        with open(page) as f:
            first = f.read()
        drawn = charts(os.path.join(scratch, "charts"))
        for name in re.findall(r"\]\(charts/([^)]+)\)", first):
            if name not in drawn:
                fail("the report shows charts/%s, which was not written" %
                     name)
            if not ET.fromstring(drawn[name]).tag.endswith("svg"):
                fail("charts/%s is no SVG document" % name)
            # In user units, which the page shows at 72 to the inch.
            sizes = [float(px) for px in re.findall(
                rb"font(?:-size)?:\s*([\d.]+)px", drawn[name])]
            if not sizes or min(sizes) < report.CHART_FONT:
                fail("charts/%s has text of %s px, below %d" % (
                    name, min(sizes or [0]), report.CHART_FONT))
        if run.words(first) > run.WORD_LIMIT:
            fail("the report runs to %d words outside its tables, over its "
                 "%d" % (run.words(first), run.WORD_LIMIT))
        written_again(kept[0], page, scratch)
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
