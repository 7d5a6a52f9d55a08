#!/usr/bin/env python3
"""Times gzc beside zlib alone and the other gzip tools installed here, and
writes the benchmark report from what it measured.

    cmake -B build && cmake --build build
    /usr/bin/python3 bench/run.py --report docs/benchmarks.md
    /usr/bin/python3 bench/run.py --report docs/benchmarks.md \\
        --from docs/bench/DATE-COMMIT.json
    /usr/bin/python3 bench/run.py --quick --sections peers,single
    /usr/bin/python3 bench/run.py --report docs/benchmarks.md \\
        --sections small,small-writer --keep-from docs/bench/DATE-COMMIT.json

A run keeps every measurement in one JSON document: with --report FILE, as
bench/DATE-COMMIT.json beside FILE (or --json PATH), with the charts in
charts/ beside FILE. The report is computed from that document alone, so
--from writes the same text and charts again without measuring anything.
Without --report the report goes to standard output. With --keep-from, the
sections left unmeasured come from an earlier run's document, and the report
says per section which run its figures are from.

The sections are registered in bench/sections/; each measures into its own
part of the document, renders it and judges its targets (report.Section).
"""

import argparse
import atexit
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import context
import report
import runner
from report import table, words
from sections import BY_NAME, SECTIONS

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What came before the generated reports, in the history's words.
HAND_WRITTEN = ("2026-12-21 and before: the report written by hand, with "
                "its runs, tuning and closing notes, `git show "
                "1156f4a:docs/benchmarks.md`")
WORD_LIMIT = 3000


# --- measuring --------------------------------------------------------------

def git(*argv):
    """What git says of the tree, or None: a tree may be no checkout, and
    the machine may have no git (the package lists do not need it)."""
    try:
        r = subprocess.run(["git", "-C", TOP] + list(argv),
                           capture_output=True, text=True)
    except OSError:
        return None
    return r.stdout.strip() if r.returncode == 0 else None


def shown_path(path):
    """A path as the report names it: from the top of the tree when it
    lies inside it."""
    path = os.path.abspath(path)
    inside = os.path.relpath(path, TOP)
    return path if inside.startswith(os.pardir) else inside


def history(json_path):
    """The earlier runs kept beside this one, newest first."""
    directory = os.path.dirname(os.path.abspath(json_path))
    runs = []
    for name in sorted(os.listdir(directory) if os.path.isdir(directory)
                       else [], reverse=True):
        path = os.path.join(directory, name)
        if not name.endswith(".json") or \
                os.path.abspath(path) == os.path.abspath(json_path):
            continue
        try:
            with open(path) as f:
                old = json.load(f)
            runs.append({"file": name, "date": old["date"],
                         "commit": old["commit"],
                         "sections": [s for s in old["sections"] if s not in
                                      old.get("origins", {})]})
        except (OSError, ValueError, KeyError):
            continue
    return runs


def measure(args):
    started = time.perf_counter()
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        work = os.path.abspath(args.work)
    else:
        work = tempfile.mkdtemp(prefix="gzc-bench-")
        # Also when a check fails and ends the run early.
        atexit.register(shutil.rmtree, work, True)
    # Every row but those that say otherwise is the single stream.
    os.environ.pop("GZC_THREADS", None)
    bench = context.Bench(args, work)
    runner.forget_other_inputs(bench.path("inputs"), [
        bench.path(n) for n in os.listdir(work)
        if n.startswith(("text", "binary"))], (
        args.corpus, args.size, args.shape_sizes, args.large))
    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    dirty = bool(git("status", "--porcelain", "--untracked-files=no"))
    doc = {
        "format": 1,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%d"),
        "commit": commit, "dirty": dirty,
        "command": " ".join(["python3", "bench/run.py"] + sys.argv[1:]),
        "settings": {"size": args.size, "large": args.large,
                     "reps": args.reps,
                     "levels": bench.levels,
                     "strategies": [s for _, s in bench.strategies if s],
                     "files": args.files, "smoke": args.smoke},
        "machine": bench.machine(),
        "load": {"start": runner.load()},
        "seconds": {},
        "sections": {},
    }
    for section in SECTIONS:
        if section.name not in args.sections:
            continue
        runner.note("== %s" % section.name)
        began, load = time.perf_counter(), runner.load()
        data = section.measure(bench)
        if data is not None:
            doc["sections"][section.name] = data
        doc["seconds"][section.name] = round(time.perf_counter() - began)
        doc["load"][section.name] = [load, runner.load()]
    doc["load"]["end"] = runner.load()
    doc["seconds"]["total"] = round(time.perf_counter() - started)
    doc["inputs"] = bench.inputs
    doc["notes"] = bench.notes
    if args.keep_from:
        keep(doc, args.keep_from)
    return doc, bench


def keep(doc, path):
    """The sections this run did not measure, taken from the run kept in
    path, each with the parts of that run's document its text reads."""
    with open(path) as f:
        kept = json.load(f)
    doc["origins"] = {}
    for section in SECTIONS:
        name = section.name
        if name in doc["sections"] or name not in kept["sections"]:
            continue
        doc["sections"][name] = kept["sections"][name]
        # A section the kept run took from a third keeps its first origin.
        doc["origins"][name] = kept.get("origins", {}).get(name) or {
            "json": shown_path(path), "date": kept["date"],
            "commit": kept["commit"], "dirty": kept["dirty"],
            "settings": kept["settings"], "machine": kept["machine"],
            "inputs": kept["inputs"]}


# --- the report -------------------------------------------------------------

def render(doc, charts_dir, plt):
    """The report's Markdown, and the notes of what it could not show;
    the charts go into charts_dir (None: no charts)."""
    present = [s for s in SECTIONS if s.name in doc["sections"]]
    notes = list(doc["notes"])
    if charts_dir and plt is None:
        notes.append("The charts were left out: matplotlib is not "
                     "installed here (Debian: python3-matplotlib).")
    report_dir = os.path.dirname(doc["report"]) if doc.get("report") \
        else "."
    out = ["# Benchmarks", ""] + introduction(doc, report_dir)
    mixed = bool(doc.get("origins"))
    goals = []
    for section in present:
        found = section.targets(doc["sections"][section.name],
                                seen_from(doc, section.name))
        for goal in found:
            goal.run = run_said(doc, section.name)
        goals += found
    rest = []
    for section in present:
        lines = ["", "## %s" % section.title, ""]
        view = seen_from(doc, section.name)
        if mixed:
            lines += [source_line(doc, section.name), ""]
        lines += section.render(doc["sections"][section.name], view)
        if charts_dir and plt and section.charts:
            for name, alt in section.charts(doc["sections"][section.name],
                                            view, plt, charts_dir):
                lines += ["", "![%s](charts/%s)" % (alt, name)]
        if section is SECTIONS[0]:
            out += lines
        else:
            rest += lines
    if goals:
        out += ["", "## Targets", "", "Each target by its worst case, with "
                "the figures it is computed from. A figure closer to its "
                "bound than its noise (±: two runs of one command in its "
                "section, or one command's peaks over the repetitions) is "
                "within noise; otherwise the target is met or missed.%s" % (
                    " Run: the commit of the earlier run that gave the "
                    "figure; blank: this run."
                    if mixed else ""), ""]
        out += table(["target", "worst case", "measured", "noise",
                      "verdict"] + ["run"] * mixed,
                     [g.cells() + [g.run] * mixed
                      for g in report.worst_cases(goals)])
    out += method(doc, report_dir) + rest + history_lines(doc, report_dir)
    if notes:
        out += ["", "## Notes", ""] + ["- " + n for n in notes]
    text = "\n".join(out) + "\n"
    return text, notes


def seen_from(doc, name):
    """The document as a section reads it: for one taken from an earlier
    run, with that run's settings, machine and inputs."""
    origin = doc.get("origins", {}).get(name)
    if not origin:
        return doc
    return {**doc, **{k: origin[k] for k in ("settings", "machine",
                                              "inputs")}}


def run_said(doc, name):
    """The earlier run a section's figures come from, as the table of
    targets names it; blank for this run."""
    origin = doc.get("origins", {}).get(name)
    return "`%s`" % origin["commit"] if origin else ""


def source_line(doc, name):
    origin = doc["origins"].get(name)
    if not origin:
        return "From this run."
    return "From the run of %s, `%s`." % (origin["date"], origin["commit"])


def introduction(doc, report_dir):
    when = "%s, commit `%s`%s" % (doc["date"], doc["commit"],
                                  " with uncommitted changes"
                                  if doc["dirty"] else "")
    if doc.get("origins"):
        measured = [s.name for s in SECTIONS if s.name in doc["sections"]
                    and s.name not in doc["origins"]]
        lines = ["Generated by `bench/run.py` from the measurements kept "
                 "in %s. This run (%s) measured %s; the other sections come "
                 "from earlier runs, and each says which. Every figure "
                 "below is computed from that file." % (
                     link(doc.get("json"), report_dir), when,
                     ", ".join(measured) or "nothing")]
    else:
        lines = ["Generated by `bench/run.py` from one run's measurements "
                 "(%s), kept in %s. Every figure below is computed from "
                 "that file." % (when, link(doc.get("json"), report_dir))]
    if doc.get("report") and doc.get("json"):
        builds = ["    cmake -B build && cmake --build build -j \"$(nproc)\""]
        for name, path in doc["machine"]["builds"].items():
            if name != "gzc":
                # Another build of the same tree, by its decoder.
                where = os.path.dirname(path)
                builds.append("    cmake -B %s%s && cmake --build %s -j "
                              "\"$(nproc)\"" % (
                                  where, " -DGZC_ISAL=OFF" if doc["machine"][
                                      "decoders"][name] == "zlib" else "",
                                  where))
        lines += ["", "To measure again, from a clean clone, with Debian's "
                  "python3 (for its matplotlib); this run took %s:" %
                  duration(doc["seconds"]["total"]), ""] + builds + [
                  "    /usr/bin/" + doc["command"], "",
                  "To write this page again from the same measurements: "
                  "`/usr/bin/python3 bench/run.py --report %s --from %s`." % (
                      doc["report"], doc["json"])]
    return lines


def duration(seconds):
    if seconds < 120:
        return "%d s" % seconds
    return "%d minutes" % round(seconds / 60)


def link(path, report_dir):
    """A link from the report to path, both as the document names them."""
    if not path:
        return "no file"
    if os.path.isabs(path) != os.path.isabs(report_dir):
        path, report_dir = os.path.abspath(path), os.path.abspath(report_dir)
    target = os.path.relpath(path, report_dir)
    return "[%s](%s)" % (target, target)


def version(line):
    """The version number in the first line a tool prints."""
    found = re.search(r"(\d+(\.\d+)+)", line)
    return found.group(1) if found else line


def method(doc, report_dir):
    m = doc["machine"]
    load = doc["load"]
    during = [v for k, v in load.items() if isinstance(v, list)]
    lowest = min([load["start"], load["end"]] + [v for p in during
                                                 for v in p])
    highest = max([load["start"], load["end"]] + [v for p in during
                                                  for v in p])
    out = ["", "## How it measures", "",
           "- Commands that do the same work form a block; each of the %d "
           "repetitions runs every block once, blocks and commands in a new "
           "order, so that a slow spell of the machine falls on a whole "
           "block alike." % doc["settings"]["reps"],
           "- Times are medians over the repetitions, of the wall time "
           "that `bench/measure` reports for the command it starts; peak "
           "memory is the highest maximum resident set. A ratio is always "
           "that of the two figures shown beside it.",
           "- Noise is measured, not assumed: in each timed section the "
           "reference command runs twice as two separate commands in every "
           "block, and the largest difference between the two medians is "
           "that section's noise.",
           "- Before any timing, every output is checked: gzc's "
           "compressed bytes against zlib's own, every other tool's output "
           "by decoding it, every decompressed output against its "
           "original.",
           "- Machine: %s, %d CPUs, %s; runs on one core: %s. The "
           "machine is shared: the load average (one minute) read %.1f to "
           "%.1f between the start and the end of the sections." % (
               m["cpu"], m["cpus"], m["kernel"], m["pinning"], lowest,
               highest),
           "- Versions: %s. gzc decodes with %s." % (
               ", ".join("%s %s" % (k, version(v))
                         for k, v in m["versions"].items()),
               ", ".join("%s's inflate (%s)" % (d, name)
                         for name, d in m["decoders"].items())),
           "- Time taken: %s." % ", ".join(
               "%s %d s" % (k, v) for k, v in doc["seconds"].items())]
    runs = {}
    for name, origin in doc.get("origins", {}).items():
        runs.setdefault(origin["json"], []).append(name)
    for path, names in sorted(runs.items()):
        origin = doc["origins"][names[0]]
        changes = " with uncommitted changes" if origin["dirty"] else ""
        out.append("- %s: from the run of %s, `%s`%s, kept in %s; %d "
                   "repetitions." % (
                       ", ".join(names), origin["date"], origin["commit"],
                       changes, link(path, report_dir),
                       origin["settings"]["reps"]))
    return out


def history_lines(doc, report_dir):
    out = ["", "## History", ""]
    base = os.path.dirname(doc["json"]) if doc.get("json") else "."
    for run in doc.get("history", []):
        out.append("- %s, `%s` (%s): %s" % (
            run["date"], run["commit"], ", ".join(run["sections"]),
            link(os.path.join(base, run["file"]), report_dir)))
    out.append("- %s." % HAND_WRITTEN)
    return out


def write_report(doc, report_path, json_path):
    """The report and its charts from doc, which has just been read from
    its JSON file or written to it; returns the notes of what is left
    out."""
    plt = report.chart_library()
    charts_dir = None
    if report_path:
        charts_dir = os.path.join(os.path.dirname(os.path.abspath(
            report_path)), "charts")
        os.makedirs(charts_dir, exist_ok=True)
    text, notes = render(doc, charts_dir, plt)
    if report_path:
        with open(report_path, "w") as f:
            f.write(text)
        runner.note("report: %s, %d words" % (report_path, words(text)))
    else:
        sys.stdout.write(text)
    if words(text) > WORD_LIMIT:
        runner.note("the report runs to %d words, over its %d" % (
            words(text), WORD_LIMIT))
    return notes


# --- command line -----------------------------------------------------------

def levels_list(text):
    if text == "-":
        return []
    try:
        levels = [int(w) for w in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("levels such as 1,6,9 expected")
    if not all(1 <= n <= 9 for n in levels):
        raise argparse.ArgumentTypeError("levels run from 1 to 9")
    return levels


def variant(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError("NAME=PATH expected")
    return name, os.path.abspath(path)


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--report", metavar="FILE",
                        help="write the report to FILE, the charts to "
                        "charts/ beside it and the run's measurements to "
                        "bench/DATE-COMMIT.json beside it")
    parser.add_argument("--from", dest="source", metavar="JSON",
                        help="measure nothing: write the report of the run "
                        "kept in JSON")
    parser.add_argument("--keep-from", metavar="JSON",
                        help="take the sections not measured from the run "
                        "kept in JSON, so that the report is whole")
    parser.add_argument("--json", metavar="PATH",
                        help="keep the run's measurements here instead")
    parser.add_argument("--build", default="build",
                        help="the build directory (default: build)")
    parser.add_argument("--size", type=int, default=64,
                        help="MiB of text and of binary input (default 64)")
    parser.add_argument("--large", type=int,
                        help="MiB of text and of binary input that the "
                        "threads decompress (default 256; --quick 64)")
    parser.add_argument("--reps", type=int, default=5,
                        help="repetitions of every command (default 5)")
    parser.add_argument("--quick", action="store_true",
                        help="16 MiB inputs, 3 repetitions, shape of cost "
                        "up to 64 MiB")
    parser.add_argument("--smoke", action="store_true",
                        help="tiny sizes, one repetition: only shows that "
                        "everything runs")
    parser.add_argument("--corpus", metavar="DIR",
                        help="take the inputs from the files under DIR "
                        "(text: the text files; binary: all others)")
    parser.add_argument("--work", metavar="DIR",
                        help="keep inputs and scratch files here, and reuse "
                        "them (default: a temporary directory)")
    parser.add_argument("--cpu", default="auto",
                        help="the CPU for the runs on one core, 'auto' or "
                        "'none' (default auto)")
    parser.add_argument("--variant", type=variant, action="append",
                        default=[], metavar="NAME=PATH",
                        help="another gzc build to time beside build/gzc")
    parser.add_argument("--levels", type=levels_list,
                        default=list(context.LEVELS),
                        help="compression levels to time, such as 1,6, or "
                        "- for none (default 1,6,9)")
    parser.add_argument("--strategies", default="fhR",
                        help="strategy letters to time beside the default "
                        "one: f, h, R, or - for none (default fhR)")
    names = [s.name for s in SECTIONS]
    parser.add_argument("--sections", default=",".join(names),
                        help="which sections to run (default: all of %s)" %
                        ",".join(names))
    args = parser.parse_args()
    args.shape_sizes, args.files = [1, 16, 256], 1000
    if args.quick:
        args.size, args.reps, args.shape_sizes = 16, 3, [1, 16, 64]
    if args.smoke:
        args.size, args.reps, args.shape_sizes, args.files = 1, 1, [1, 2], 20
        args.large = args.large or 2
    args.large = args.large or (64 if args.quick else 256)
    args.sections = args.sections.split(",")
    unknown = [s for s in args.sections if s not in BY_NAME]
    if unknown:
        parser.error("no section %s; there are %s" % (
            ", ".join(unknown), ", ".join(names)))
    if args.source and not args.report:
        parser.error("--from needs --report FILE")
    if args.source and args.keep_from:
        parser.error("--keep-from measures: it goes without --from")
    return args


def main():
    args = parse()
    if args.source:
        with open(args.source) as f:
            doc = json.load(f)
        write_report(doc, args.report, args.source)
        return
    doc, bench = measure(args)
    json_path = args.json
    if not json_path and args.report:
        json_path = os.path.join(
            os.path.dirname(os.path.abspath(args.report)), "bench",
            "%s-%s%s.json" % (doc["date"], doc["commit"],
                              "-dirty" if doc["dirty"] else ""))
    if json_path:
        doc["json"] = shown_path(json_path)
        doc["history"] = history(json_path)
    if args.report:
        doc["report"] = shown_path(args.report)
    text = json.dumps(doc, indent=1, ensure_ascii=False) + "\n"
    if json_path:
        os.makedirs(os.path.dirname(os.path.abspath(json_path)),
                    exist_ok=True)
        with open(json_path, "w") as f:
            f.write(text)
        runner.note("measurements: %s" % json_path)
    # The report of a run is that of its document as read back.
    notes = write_report(json.loads(text), args.report, json_path)
    if args.smoke:
        # The smoke run is a CTest test: what it could not try here shows
        # as the test suites' skips do. Its parts: the sections, the peers
        # and the charts.
        sys.path.insert(0, os.path.join(TOP, "tests"))
        import skips
        left = bench.skipped + [n for n in notes if "charts were left" in n]
        sys.exit(skips.verdict(len(args.sections) + len(context.PEERS) + 1,
                               left, what="parts"))


if __name__ == "__main__":
    main()
