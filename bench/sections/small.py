"""Many small files in one command: what the group commit costs in place,
against the same build with its syncs preloaded away (bench/nosync.cpp)
and against gzip; then the in-place rows again while another process keeps
about 1.5 GB of the same file system dirty."""

import json
import os
import shutil
import statistics
import sys
import zlib

from report import Section, Target, Times, build_name, fmt, ratio, \
    ratio_target, table
from runner import AGAIN, MIB, Writer, fresh_copy

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
# The run before groups were sized by time: its large set's in-place rows
# are what that set must not fall behind.
KEPT = os.path.join(TOP, "docs", "bench", "2026-12-22-9987544.json")
# 1.5 GB, in MiB.
WRITER_MIB = 1430

MODES = ("in place, compress", "in place, decompress", "-c, compress",
         "-c -d, decompress")
NO_SYNC = "gzc, no sync"


def no_sync_env(bench):
    """The same build with every call that waits for the disk preloaded
    away. A sanitizer's runtime would insist on coming first."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": bench.nosync,
            "ASAN_OPTIONS": (options + ":" if options else "") +
            "verify_asan_link_order=0"}


def file_sets(bench):
    """(label, count, size) of each set: many small files, and a few large
    ones that fill the 16 MiB a group holds."""
    text = bench.all_text()
    large = min(2 * MIB, os.path.getsize(text) // 20)
    return text, [("%d × 4 KiB" % bench.args.files, bench.args.files, 4096),
                  ("20 × %s" % ("2 MiB" if large == 2 * MIB else
                                "%d KiB" % (large // 1024)), 20, large)]


def tools(bench):
    """(name, argv, environment) of each tool that converts the files."""
    found = [(name, [path], None) for name, path in bench.builds]
    found.insert(1, (NO_SYNC, [bench.gzc], no_sync_env(bench)))
    if bench.peers["gzip"]:
        found.append(("gzip", [bench.peers["gzip"]], None))
    if bench.peers["pigz"]:
        found.append(("pigz -p 1", [bench.peers["pigz"], "-p", "1"], None))
    return found


def set_jobs(bench, text, label, count, size, writer, checks):
    tag = "files-%d-%d" % (count, size)
    master, packed = bench.path(tag), bench.path(tag + "-gz")
    for d in (master, packed):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    names = ["f%04d" % i for i in range(count)]
    gz_names = [n + ".gz" for n in names]
    with open(text, "rb") as f:
        for name in names:
            data = f.read(size)
            with open(os.path.join(master, name), "wb") as out:
                out.write(data)
            c = zlib.compressobj(6, zlib.DEFLATED, 31)
            with open(os.path.join(packed, name + ".gz"), "wb") as out:
                out.write(c.compress(data) + c.flush())
    scratch = bench.path(tag + "-run")

    def fresh(source):
        settle = None if bench.args.smoke else "copy" if writer else "all"
        return fresh_copy(source, scratch, settle,
                          writer.wait_dirty if writer else None)

    jobs = []
    for name, argv, env in tools(bench):
        blocks = ["%s, %s" % (label, mode) for mode in MODES]
        place = [bench.job(blocks[0], name, argv + names, cwd=scratch,
                           prepare=fresh(master), env=env),
                 bench.job(blocks[1], name, argv + ["-d"] + gz_names,
                           cwd=scratch, prepare=fresh(packed), env=env)]
        checks += [(place[0], scratch, gz_names), (place[1], scratch, names)]
        jobs += place
        if name == "gzc":
            jobs += [job.again() for job in place]
        if not writer and env is None:
            jobs += [bench.job(blocks[2], name, argv + ["-c"] + names,
                               cwd=master),
                     bench.job(blocks[3], name, argv + ["-c", "-d"] +
                               gz_names, cwd=packed)]
    return jobs


def measure_sets(bench, writer=None):
    """Every set; beside writer, only in place."""
    text, sets = file_sets(bench)
    jobs, checks = [], []
    for label, count, size in sets:
        jobs += set_jobs(bench, text, label, count, size, writer,
                         checks)
    # One untimed pass that the in-place runs did what they say.
    for job, scratch, want in checks:
        job.run(bench.runner, {})
        if sorted(os.listdir(scratch)) != want:
            sys.exit("%s, %s: other files than expected" % (job.tool,
                                                           job.block))
    return {"sets": sets, "tools": [t[0] for t in tools(bench)],
            "blocks": bench.run_blocks(jobs, "files")}


def kept_rows(path):
    """The kept run's in-place rows of the 20 × 2 MiB set: gzc's and the
    no-sync build's median seconds by mode; None where it has none."""
    try:
        with open(path) as f:
            old = json.load(f)
        blocks = old["sections"]["small"]["blocks"]
    except (OSError, ValueError, KeyError):
        return None
    rows = {}
    for mode in MODES[:2]:
        tools = blocks.get("20 × 2 MiB, %s" % mode, {})
        if "gzc" in tools and NO_SYNC in tools:
            rows[mode] = [statistics.median(tools[t]["s"])
                          for t in ("gzc", NO_SYNC)]
    return {"file": os.path.relpath(path, TOP), "date": old["date"],
            "commit": old["commit"], "rows": rows} if rows else None


def measure(bench):
    data = measure_sets(bench)
    data["kept"] = kept_rows(KEPT)
    if data["kept"] is None:
        bench.notes.append("%s is missing: the 20 × 2 MiB set is judged "
                           "against no earlier run." % KEPT)
    return data


def measure_writer(bench):
    mib = 64 if bench.args.smoke else WRITER_MIB
    writer = Writer(bench.work, mib)
    try:
        data = measure_sets(bench, writer)
    finally:
        dirty = writer.stop()
    data["writer_mib"] = mib
    data["dirty_kib"] = dirty
    return data


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    if "dirty_kib" in data:
        dirty = [k / 1024 for k in data["dirty_kib"]] or [0]
        out = ["The in-place rows again while another process rewrites "
               "a file of %d MiB on the same file system in place (`dd "
               "conv=notrunc`), over and over; each copy is fsynced, not "
               "synced, before its run. `Dirty:` in /proc/meminfo, "
               "every 0.5 s, machine-wide: %s MiB median, %s to %s. gzc run "
               "twice differed by %s." % (
                   data["writer_mib"], fmt(statistics.median(dirty)),
                   fmt(min(dirty)), fmt(max(dirty)), said)]
    elif "writer_mib" in data:
        # Runs before the writer kept its data dirty.
        out = ["The in-place rows again, as above, while another process "
               "writes %d MiB of zeros to a file on the same file system "
               "with `dd`, over and over. gzc run twice differed by %s." % (
                   data["writer_mib"], said)]
    else:
        out = ["Each set converted by one command per mode, in place after "
               "`sync`, on one CPU; microseconds per file from the median "
               "of %d runs, lower is better. `%s`: the same build with "
               "fsync, syncfs and sync_file_range preloaded away, the "
               "reference for what the group commit costs. gzc run twice "
               "as separate commands differed by %s. Commands, for each "
               "tool: `TOOL FILE...` and `TOOL -d FILE.gz...` in place, "
               "`TOOL -c FILE... > /dev/null` and `TOOL -c -d FILE.gz... > "
               "/dev/null`; `%s`: `LD_PRELOAD=build/bench/libnosync.so "
               "gzc ...`." % (doc["settings"]["reps"], NO_SYNC, said,
                              NO_SYNC)]
    others = [t for t in data["tools"] if t not in ("gzc", NO_SYNC)]
    head = ["files", "mode", "gzc", NO_SYNC, "gzc ÷ no sync"]
    for tool in others:
        head += [build_name(doc, tool)] + (["gzc ÷ gzip"] if tool == "gzip"
                                           else [])
    head.append("gzc peak MiB")
    rows = []
    for label, count, _ in data["sets"]:
        for mode in MODES:
            block = "%s, %s" % (label, mode)
            if block not in times.blocks:
                continue

            def per_file(tool):
                return times.median(block, tool) * 1e6 / count

            mine = per_file("gzc")
            cells = [label, mode, fmt(mine)]
            if times.has(block, NO_SYNC):
                cells += [fmt(per_file(NO_SYNC)),
                          "%.3f" % ratio(mine, per_file(NO_SYNC))]
            else:
                cells += ["—", "—"]
            for tool in others:
                cells.append(fmt(per_file(tool)) if times.has(block, tool)
                             else "—")
                if tool == "gzip":
                    cells.append("%.3f" % ratio(mine, per_file(tool)))
            cells.append(fmt(times.peak(block, "gzc")))
            rows.append(cells)
    return out + [""] + table(head, rows)


def set_targets(data, loaded):
    """The group commit's targets: in place against the same build
    without syncs, and against gzip; the large set against the kept
    run's."""
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    sets = data["sets"]
    limits = [(sets[0], 1.6 if loaded else 1.10, NO_SYNC)]
    if not loaded:
        limits.append((sets[0], 1.3, "gzip"))
    goals = kept_targets(times, sets[1], data.get("kept"), noise)
    for (label, count, _), bound, other in limits:
        for mode in MODES[:2]:
            block = "%s, %s" % (label, mode)
            if not times.has(block, other):
                continue
            goals.append(ratio_target(
                "%s in place ≤ %.2f × %s" % (
                    label, bound, "no sync" if other == NO_SYNC else other),
                mode[len("in place, "):] + (", beside a writer" if loaded
                                            else ""),
                times, block, "gzc", other, bound, noise,
                scale=1e6 / count, unit="µs"))
    return goals


def kept_targets(times, large, kept, noise):
    """gzc over the no-sync build on the large set, no worse than the
    same ratio in the kept run."""
    label, count, _ = large
    if not kept or label != "20 × 2 MiB":
        return []
    goals = []
    for mode, (old, old_free) in sorted(kept["rows"].items()):
        block = "%s, %s" % (label, mode)
        scale = 1e6 / count
        a, b = times.median(block, "gzc") * scale, \
            times.median(block, NO_SYNC) * scale
        bound = round(ratio(old * scale, old_free * scale), 3)
        figure = round(ratio(a, b), 3)
        goals.append(Target(
            "%s in place: gzc ÷ no sync ≤ the %s run's (`%s`)" % (
                label, kept["date"], kept["commit"]),
            mode[len("in place, "):], figure, bound, noise,
            "%s µs ÷ %s µs = %.3f; then %s ÷ %s = %.3f" % (
                fmt(a), fmt(b), figure, fmt(old * scale),
                fmt(old_free * scale), bound)))
    return goals


SECTIONS = [
    Section("small", "Many small files", measure, render,
            lambda data, doc: set_targets(data, False)),
    Section("small-writer", "Many small files beside a writer",
            measure_writer, render,
            lambda data, doc: set_targets(data, True)),
]
