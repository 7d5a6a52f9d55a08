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

With --report, the run refuses (status 1) to write a report from figures
measured at other code than the head's in src/, bench/ and the build files,
or with uncommitted changes to them: those of this run, of --from's
document, or of a section --keep-from keeps. A run with uncommitted changes
is refused before it measures anything. --stale-ok writes such a report
anyway, for work in progress, and the report says so at its top: it is no
page to commit.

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
# What a run's figures depend on: the sources, the benchmark itself and the
# build files. A run measured at a tree other than the head's in these is
# stale.
WATCHED = ("src", "bench", ":(glob)**/CMakeLists.txt", "CMakePresets.json",
           ".ci/packages")
WATCHED_SAID = "src/, bench/ or the build files"
# How often a section whose noise is above report.NOISE_LIMIT is measured
# again, at most.
RETRIES = 3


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


def changed_paths():
    """The watched files that differ from the commit checked out, new ones
    included: a run measured with them measured no commit."""
    said = git("status", "--porcelain", "--untracked-files=normal", "--",
               *WATCHED)
    return None if said is None else [line.split(None, 1)[-1] for line in
                                      said.splitlines()]


def staleness(run, head):
    """Why a run (its "commit", "head" and "changed" or "dirty") does not
    show the head's code, or None when it does. head: the head's commit
    and the last commit that changed a watched path, or None without
    git."""
    commit = run.get("head") or run["commit"]
    if head is None:
        return "git cannot tell what the head's code is"
    full = git("rev-parse", "--verify", "-q", commit + "^{commit}")
    if not full:
        return "its commit `%s` is not in this history" % run["commit"]
    changed = run.get("changed", ["?"] if run.get("dirty") else [])
    if changed:
        return "it was measured with uncommitted changes to %s" % (
            WATCHED_SAID)
    now, last = head
    if full != last and git("merge-base", "--is-ancestor", full,
                            last) is not None:
        return "its commit `%s` is older than `%s`, the last change to " \
            "%s" % (run["commit"], last[:7], WATCHED_SAID)
    if git("diff", "--name-only", full, now, "--", *WATCHED):
        return "its commit `%s` differs from the head in %s" % (
            run["commit"], WATCHED_SAID)
    return None


def head_commits():
    now = git("rev-parse", "HEAD")
    last = git("log", "-1", "--format=%H", "--", *WATCHED)
    return (now, last) if now and last else None


def stale_sections(doc, names=None):
    """{section: why it is stale} over doc's sections (or names), each
    judged by the run it comes from."""
    head = head_commits()
    found = {}
    for name in names if names is not None else doc["sections"]:
        origin = doc.get("origins", {}).get(name)
        why = staleness(origin or doc, head)
        if why:
            found[name] = why
    return found


def refusal(stale, report_path):
    """The message that refuses to write report_path from stale
    sections."""
    return "bench/run.py: not writing %s: %s. Measure again at the head, " \
        "or give --stale-ok for a page that is not to be committed." % (
            report_path, stale_said(stale))


def stale_said(stale):
    """Stale sections grouped by why they are."""
    by = {}
    for name, why in stale.items():
        by.setdefault(why, []).append(name)
    return "; ".join("%s: %s" % (", ".join(names), why)
                     for why, names in by.items())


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
    changed = changed_paths()
    doc = {
        "format": 1,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%d"),
        "commit": commit, "dirty": dirty,
        "head": git("rev-parse", "HEAD") or "unknown",
        "changed": ["?"] if changed is None else changed,
        "command": " ".join(["python3", "bench/run.py"] + sys.argv[1:]),
        "settings": {"size": args.size, "large": args.large,
                     "reps": args.reps,
                     "levels": bench.levels,
                     "strategies": [s for _, s in bench.strategies if s],
                     "files": args.files, "smoke": args.smoke,
                     "retries": args.retries},
        "machine": bench.machine(),
        "load": {"start": runner.load()},
        "seconds": {},
        "sections": {},
        "runs": {},
    }
    for section in SECTIONS:
        if section.name not in args.sections:
            continue
        runner.note("== %s" % section.name)
        began = time.perf_counter()
        view = {**doc, "inputs": bench.inputs}
        data, run = measure_section(section, bench, view, args.retries)
        if data is not None:
            doc["sections"][section.name] = data
        doc["seconds"][section.name] = round(time.perf_counter() - began)
        doc["load"][section.name] = [run["load"]["start"],
                                     run["load"]["end"]]
        doc["runs"][section.name] = {
            "kernel": doc["machine"]["kernel"], "cpu": doc["machine"]["cpu"],
            "cpus": doc["machine"]["cpus"], **run}
    doc["load"]["end"] = runner.load()
    doc["seconds"]["total"] = round(time.perf_counter() - started)
    doc["inputs"] = bench.inputs
    # A section measured again says the same things again.
    doc["notes"] = list(dict.fromkeys(bench.notes))
    bench.skipped = list(dict.fromkeys(bench.skipped))
    if args.keep_from:
        keep(doc, args.keep_from)
    return doc, bench


def section_noise(section, data, view):
    """The largest noise among the targets that a section's data gives,
    0 where it judges none."""
    if data is None:
        return 0.0
    return max([t.noise for t in section.targets(data, view)] + [0.0])


def measure_section(section, bench, view, retries=RETRIES,
                    limit=report.NOISE_LIMIT):
    """A section's data, measured again while its noise is above limit,
    up to retries more times, and what the document keeps of its run: the
    load over all of it, every attempt's noise, and which attempt the data
    is from (the quietest)."""
    sampler = runner.LoadSampler()
    attempts, best = [], None
    for attempt in range(1 + retries):
        if attempt:
            runner.note("== %s again: noise ±%.1f %% is above %.0f %%" % (
                section.name, 100 * attempts[-1], 100 * limit))
        data = section.measure(bench)
        attempts.append(round(section_noise(section, data, view), 4))
        if best is None or attempts[-1] < attempts[best[0]]:
            best = (attempt, data)
        if attempts[-1] <= limit:
            break
    return best[1], {"load": sampler.stop(), "attempts": attempts,
                     "kept": best[0]}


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
        if name in kept.get("runs", {}):
            doc.setdefault("runs", {})[name] = kept["runs"][name]
        # A section the kept run took from a third keeps its first origin.
        doc["origins"][name] = kept.get("origins", {}).get(name) or {
            "json": shown_path(path), "date": kept["date"],
            "commit": kept["commit"], "dirty": kept["dirty"],
            "settings": kept["settings"], "machine": kept["machine"],
            "inputs": kept["inputs"],
            **{k: kept[k] for k in ("head", "changed") if k in kept}}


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
    mixed = bool(doc.get("origins"))
    goals, unjudged = [], {}
    for section in present:
        found = section.targets(doc["sections"][section.name],
                                seen_from(doc, section.name))
        for goal in found:
            goal.run = run_said(doc, section.name)
            if not goal.judged():
                unjudged[section.name] = max(goal.noise, unjudged.get(
                    section.name, 0))
        goals += found
    out = ["# Benchmarks", ""] + stale_lines(doc) + opening(doc)
    if unjudged:
        out += ["**Not judged**, their noise above %d %%: %s. Their "
                "targets read \"not judged\"." % (
                    round(100 * report.NOISE_LIMIT), ", ".join(
                        "%s (±%.1f %%)" % (name, 100 * noise)
                        for name, noise in unjudged.items())), ""]
    out += introduction(doc, report_dir)
    rest = []
    for section in present:
        lines = ["", "## %s" % section.title, ""]
        view = seen_from(doc, section.name)
        if mixed:
            lines += [source_line(doc, section.name)]
        lines += [machine_line(doc, section.name), ""]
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
                "the figures it is computed from and its section's noise "
                "(see How it measures). Noise above %d %%: not judged. "
                "Otherwise a figure closer to its bound than its noise is "
                "within noise, and any other meets or misses its "
                "target.%s" % (
                    round(100 * report.NOISE_LIMIT),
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


def stale_lines(doc):
    """What the page says at its top when it was written from stale
    sections (--stale-ok): such a page is no page to commit."""
    stale = doc.get("stale")
    if not stale:
        return []
    return ["**Not the head's figures**: %s. Written with --stale-ok." %
            stale_said(stale), ""]


def opening(doc):
    """The peers section's verdicts in words, the page's first lines."""
    from sections import peers
    if "peers" not in doc["sections"]:
        return []
    return peers.opening(doc["sections"]["peers"],
                         seen_from(doc, "peers")) + [""]


def machine_line(doc, name):
    """The machine as it was over one section's run: its kernel, CPUs and
    load, and how often the section was measured."""
    origin = doc.get("origins", {}).get(name)
    run = doc.get("runs", {}).get(name)
    m = (origin or doc)["machine"]
    said = "Machine: %s, %d CPUs (%s)" % (
        run["kernel"] if run else m["kernel"],
        run["cpus"] if run else m["cpus"], run["cpu"] if run else m["cpu"])
    if run:
        load = run["load"]
        said += "; load average (one minute) %.1f to %.1f over this " \
            "section's run, from %.1f at its start to %.1f at its end" % (
                load["min"], load["max"], load["start"], load["end"])
        tries = run["attempts"]
        if len(tries) > 1:
            said += "; measured %d times for its noise (%s), the figures " \
                "from the quietest" % (len(tries), ", ".join(
                    "±%.1f %%" % (100 * n) for n in tries))
    elif not origin and isinstance(doc["load"].get(name), list):
        said += "; load average (one minute) %.1f at the section's " \
            "start, %.1f at its end" % tuple(doc["load"][name])
    else:
        said += "; the load over this section was not recorded"
    return said + "."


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
    machines = [doc["machine"]] + [o["machine"] for o in
                                   doc.get("origins", {}).values()]
    if any(d == "zlib" for m in machines for n, d in m["decoders"].items()
           if n != "gzc"):
        lines += ["", "gzc is built as by default, decoding with ISA-L. "
                  "Beside it runs %s: the same sources configured with "
                  "`cmake -DGZC_ISAL=OFF`, which decodes with zlib's "
                  "inflate; its rows and lines say \"%s\"." % (
                      report.WITHOUT_ISAL, report.WITHOUT_ISAL_SHORT)]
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
    out = ["", "## How it measures", "",
           "- Commands that do the same work form a block; each of the %d "
           "repetitions runs every block once, blocks and commands in a new "
           "order, so that a slow spell of the machine falls on a whole "
           "block alike." % doc["settings"]["reps"],
           "- Times are medians over the repetitions, of the wall time "
           "that `bench/measure` reports for the command it starts; peak "
           "memory is the highest maximum resident set. A ratio is always "
           "that of the two figures shown beside it.",
           "- Noise is measured, not assumed. In each timed section the "
           "reference command (gzc, or the single stream) runs twice, as "
           "two separate commands in every block; with m1 and m2 the "
           "medians of the two, the section's noise is the largest |m2 ÷ "
           "m1 − 1| over its blocks. For peak memory it is (highest − "
           "lowest) ÷ highest of one command's peaks. A section whose "
           "noise is above %d %% is measured again, up to %d more times, "
           "and the quietest measurement kept; if it is still above, its "
           "targets are not judged." % (round(100 * report.NOISE_LIMIT),
                                        doc["settings"].get("retries",
                                                            RETRIES)),
           "- Before any timing, every output is checked: gzc's "
           "compressed bytes against zlib's own, every other tool's output "
           "by decoding it, every decompressed output against its "
           "original.",
           "- Machine: %s, %d CPUs, %s; runs on one core: %s. The "
           "machine is shared: under each section's heading are the "
           "kernel, the CPUs and the load average over that section's "
           "own run." % (m["cpu"], m["cpus"], m["kernel"], m["pinning"]),
           "- Versions: %s. Decoding: %s." % (
               ", ".join("%s %s" % (k, version(v))
                         for k, v in m["versions"].items()),
               ", ".join("%s with %s's inflate" % (
                   report.build_name(doc, name), d)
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
        runner.note("report: %s, %d words outside its tables" % (
            report_path, words(text)))
    else:
        sys.stdout.write(text)
    if words(text) > WORD_LIMIT:
        runner.note("the report runs to %d words outside its tables, over "
                    "its %d" % (words(text), WORD_LIMIT))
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
    parser.add_argument("--stale-ok", action="store_true",
                        help="write the report also from figures measured "
                        "at other code than the head's (%s), or with "
                        "uncommitted changes to it; the page says so at its "
                        "top, and is no page to commit" % WATCHED_SAID)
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
    parser.add_argument("--retries", type=int,
                        help="how often to measure again a section whose "
                        "noise is above %d %%%% (default %d; --smoke 0)" % (
                            round(100 * report.NOISE_LIMIT), RETRIES))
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
    # A tiny run's noise means nothing: measuring it again would only take
    # longer, and the longer the busier the machine.
    if args.retries is None:
        args.retries = 0 if args.smoke else RETRIES
    args.sections = args.sections.split(",")
    unknown = [s for s in args.sections if s not in BY_NAME]
    if unknown:
        parser.error("no section %s; there are %s" % (
            ", ".join(unknown), ", ".join(names)))
    if args.source and not args.report:
        parser.error("--from needs --report FILE")
    if args.source and args.keep_from:
        parser.error("--keep-from measures: it goes without --from")
    if args.stale_ok and not args.report:
        parser.error("--stale-ok goes with --report FILE")
    return args


def refuse_stale(doc, args, names=None):
    """Ends the run with status 1 where the report would show sections
    measured at other code than the head's, unless --stale-ok; with it,
    marks them in doc for the page to say."""
    stale = stale_sections(doc, names)
    if stale and args.report and not args.stale_ok:
        print(refusal(stale, args.report), file=sys.stderr)
        sys.exit(1)
    if stale and args.report:
        doc["stale"] = stale


def check_before(args):
    """Refuses at once what would be refused after hours of measuring:
    a tree with uncommitted changes, or stale sections to keep."""
    if not args.report or args.stale_ok:
        return
    changed = changed_paths()
    stale = {}
    if changed is None:
        stale["this run"] = "git cannot tell what the head's code is"
    elif changed:
        stale["this run"] = "the tree has uncommitted changes to %s (%s)" % (
            WATCHED_SAID, ", ".join(changed[:5] + ["..."] * (
                len(changed) > 5)))
    if args.keep_from:
        with open(args.keep_from) as f:
            kept = json.load(f)
        stale.update(stale_sections(kept, [
            s.name for s in SECTIONS if s.name in kept["sections"] and
            s.name not in args.sections]))
    if stale:
        print(refusal(stale, args.report), file=sys.stderr)
        sys.exit(1)


def main():
    args = parse()
    if args.source:
        with open(args.source) as f:
            doc = json.load(f)
        refuse_stale(doc, args)
        write_report(doc, args.report, args.source)
        return
    check_before(args)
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
    # The report of a run is that of its document as read back; the head
    # may have moved while it measured.
    doc = json.loads(text)
    refuse_stale(doc, args)
    notes = write_report(doc, args.report, json_path)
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
