"""Many small files in one command: what the group commit costs in place,
against the same build with its syncs preloaded away (bench/nosync.cpp)
and against gzip; then the in-place rows again while another process keeps
the same file system busy writing."""

import os
import shutil
import sys
import zlib

from report import Section, Times, fmt, ratio, ratio_target, table
from runner import AGAIN, MIB, Writer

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


def set_jobs(bench, text, label, count, size, in_place_only, checks):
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
        def prepare():
            shutil.rmtree(scratch, ignore_errors=True)
            shutil.copytree(source, scratch)
            # What the copy left to write is not the run's to wait for.
            os.sync()
        return prepare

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
        if not in_place_only and env is None:
            jobs += [bench.job(blocks[2], name, argv + ["-c"] + names,
                               cwd=master),
                     bench.job(blocks[3], name, argv + ["-c", "-d"] +
                               gz_names, cwd=packed)]
    return jobs


def measure_sets(bench, in_place_only):
    text, sets = file_sets(bench)
    jobs, checks = [], []
    for label, count, size in sets:
        jobs += set_jobs(bench, text, label, count, size, in_place_only,
                         checks)
    # One untimed pass that the in-place runs did what they say.
    for job, scratch, want in checks:
        job.run(bench.runner, {})
        if sorted(os.listdir(scratch)) != want:
            sys.exit("%s, %s: other files than expected" % (job.tool,
                                                           job.block))
    return {"sets": sets, "tools": [t[0] for t in tools(bench)],
            "blocks": bench.run_blocks(jobs, "files")}


def measure(bench):
    return measure_sets(bench, False)


def measure_writer(bench):
    mib = 64 if bench.args.smoke else 3072
    writer = Writer(bench.work, mib)
    try:
        data = measure_sets(bench, True)
    finally:
        writer.stop()
    data["writer_mib"] = mib
    return data


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    if "writer_mib" in data:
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
               "as separate commands differed by %s." % (
                   doc["settings"]["reps"], NO_SYNC, said)]
    others = [t for t in data["tools"] if t not in ("gzc", NO_SYNC)]
    head = ["files", "mode", "gzc", NO_SYNC, "gzc ÷ no sync"]
    for tool in others:
        head += [tool] + (["gzc ÷ gzip"] if tool == "gzip" else [])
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
    without syncs, and against gzip."""
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    sets = data["sets"]
    limits = [(sets[0], 1.5 if loaded else 1.15, NO_SYNC),
              (sets[1], 1.05, NO_SYNC)]
    if not loaded:
        limits.append((sets[0], 1.2, "gzip"))
    goals = []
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


SECTIONS = [
    Section("small", "Many small files", measure, render,
            lambda data, doc: set_targets(data, False)),
    Section("small-writer", "Many small files beside a writer",
            measure_writer, render,
            lambda data, doc: set_targets(data, True)),
]
