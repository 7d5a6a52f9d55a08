"""Many files on every core: gzc with GZC_THREADS=N in place on a directory
of files, against what users type for it, `ls | xargs -P N -n 20 gzip`, with
the same N and the same files; and gzc's peak memory against that of one
file holding all of the set's bytes at the same count."""

import os
import shutil
import sys
import zlib

from report import Section, Target, Times, fmt, ratio_target, sig, table
from runner import AGAIN, decodes_to, fresh_copy, same_content

KIB = 1024
# (files, bytes each, {work: at most this many times xargs's time}).
SETS = ((200, 256 * KIB, {"compress": 0.7, "decompress": 1.3}),
        (1000, 16 * KIB, {"compress": 1.5}))
XARGS = "xargs gzip"
ONE = "one file"
# What may come on top of a single file's peak: the operands read ahead.
PEAK_BOUND = 1.1


def label(count, size):
    return "%d × %d KiB" % (count, size // KIB)


def xargs_line(n, gzip, decompress):
    return "ls | xargs -P %d -n 20 %s%s" % (n, gzip, " -d" if decompress
                                             else "")


def text_bytes(bench, total):
    """total bytes of text, from the start of the text input over and over
    when it is shorter."""
    out = bytearray()
    with open(bench.all_text(), "rb") as f:
        while len(out) < total:
            chunk = f.read(total - len(out))
            if not chunk:
                f.seek(0)
                continue
            out += chunk
    return bytes(out)


def gzip_bytes(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def write_set(bench, count, size):
    """The set's originals and their zlib level 6 members, each in a
    directory of its own, and one file of all their bytes beside it."""
    tag = "many-%d-%d" % (count, size)
    data = text_bytes(bench, count * size)
    dirs = {}
    for what in ("plain", "packed", "one-plain", "one-packed"):
        dirs[what] = bench.path("%s-%s" % (tag, what))
        shutil.rmtree(dirs[what], ignore_errors=True)
        os.makedirs(dirs[what])
    names = ["f%04d" % i for i in range(count)]
    for i, name in enumerate(names):
        piece = data[i * size:(i + 1) * size]
        with open(os.path.join(dirs["plain"], name), "wb") as out:
            out.write(piece)
        with open(os.path.join(dirs["packed"], name + ".gz"), "wb") as out:
            out.write(gzip_bytes(piece))
    with open(os.path.join(dirs["one-plain"], "all"), "wb") as out:
        out.write(data)
    with open(os.path.join(dirs["one-packed"], "all.gz"), "wb") as out:
        out.write(gzip_bytes(data))
    return tag, dirs, names


def check(bench, job, scratch, originals, decompress):
    """The untimed run: job leaves exactly the converted files, each
    decoding to (or equal to) its original."""
    job.run(bench.runner, {})
    names = sorted(os.listdir(originals))
    want = names if decompress else [n + ".gz" for n in names]
    if sorted(os.listdir(scratch)) != want:
        sys.exit("%s, %s: other files than expected" % (job.tool,
                                                       job.block))
    for name in names:
        mine = os.path.join(scratch, name if decompress else name + ".gz")
        original = os.path.join(originals, name)
        if not (same_content(mine, original) if decompress else
                decodes_to(mine, original)):
            sys.exit("%s, %s: %s is not its original" % (job.tool,
                                                         job.block, name))


def measure(bench):
    n = len(bench.every)
    env = {"GZC_THREADS": str(n)}
    gzip = bench.peers["gzip"]
    sets = [(20, size, works) for _, size, works in SETS] \
        if bench.args.smoke else SETS
    jobs, checks, shown = [], [], []
    settle = None if bench.args.smoke else "all"

    def fresh(source, scratch):
        return fresh_copy(source, scratch, settle)

    for count, size, works in sets:
        tag, dirs, names = write_set(bench, count, size)
        shown.append([label(count, size), count, size, sorted(works)])
        for work in sorted(works):
            decompress = work == "decompress"
            block = "%s, %s" % (label(count, size), work)
            src, one = ("packed", "one-packed") if decompress else \
                ("plain", "one-plain")
            scratch, scratch_one = bench.path(tag + "-run"), \
                bench.path(tag + "-run-one")
            operands = [x + ".gz" for x in names] if decompress else names
            flags = ["-d"] if decompress else []
            mine = bench.job(block, "gzc", [bench.gzc] + flags + operands,
                             True, cwd=scratch, env=env,
                             prepare=fresh(dirs[src], scratch))
            whole = bench.job(block, ONE, [bench.gzc] + flags + [
                "all.gz" if decompress else "all"], True, cwd=scratch_one,
                env=env, prepare=fresh(dirs[one], scratch_one))
            jobs += [mine, mine.again(), whole]
            originals = dirs["plain"]
            checks += [(mine, scratch, originals, decompress),
                       (whole, scratch_one, dirs["one-plain"], decompress)]
            if gzip:
                peer = bench.job(block, XARGS, [
                    "sh", "-c", xargs_line(n, gzip, decompress)], True,
                    cwd=scratch, prepare=fresh(dirs[src], scratch))
                jobs.append(peer)
                checks.append((peer, scratch, originals, decompress))
    for job, scratch, originals, decompress in checks:
        check(bench, job, scratch, originals, decompress)
    return {"threads": n, "sets": shown, "xargs": bool(gzip),
            "blocks": bench.run_blocks(jobs, "many files")}


def render(data, doc):
    times = Times(data["blocks"])
    n = data["threads"]
    out = ["In place after `sync`, %d CPUs: `GZC_THREADS=%d gzc` on the "
           "set against `%s` (`gzip -d` to decompress); `%s`: gzc on one "
           "file of the set's bytes, for its peak. Median seconds of %d "
           "runs, lower is better. gzc run twice differed by %s." % (
               n, n, xargs_line(n, "gzip", False), ONE,
               doc["settings"]["reps"], times.noise_said(AGAIN)), ""]
    rows = []
    for name, _, _, works in data["sets"]:
        for work in works:
            block = "%s, %s" % (name, work)
            mine = times.median(block, "gzc")
            cells = [name, work, fmt(mine)]
            if times.has(block, XARGS):
                peer = times.median(block, XARGS)
                cells += [fmt(peer), "%.3f" % (sig(mine) / sig(peer))]
            else:
                cells += ["—", "—"]
            cells += [fmt(times.peak(block, "gzc")),
                      fmt(times.peak(block, ONE))]
            rows.append(cells)
    return out + table(["files", "work", "gzc", "xargs", "gzc ÷ xargs",
                        "peak MiB", "peak MiB, %s" % ONE], rows)


def targets(data, doc):
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    goals = []
    for (name, _, _, works), (_, _, bounds) in zip(data["sets"], SETS):
        for work in works:
            block = "%s, %s" % (name, work)
            if times.has(block, XARGS):
                goals.append(ratio_target(
                    "%s %s in place ≤ %.1f × xargs gzip" % (
                        name, work, bounds[work]),
                    "%d threads" % data["threads"],
                    times, block, "gzc", XARGS, bounds[work], noise))
    share, block = max((sig(times.peak(b, "gzc")) / sig(times.peak(b, ONE)),
                        b) for b in times.blocks)
    goals.append(Target(
        "peak RSS ≤ %.1f × one file's at the same thread count" %
        PEAK_BOUND, block, round(share, 3), PEAK_BOUND,
        max(times.peak_spread(block, t) for t in ("gzc", ONE)),
        "%s MiB ÷ %s MiB = %.3f" % (fmt(times.peak(block, "gzc")),
                                    fmt(times.peak(block, ONE)), share)))
    return goals


SECTION = Section("many-files", "Many files on every core", measure, render,
                  targets)
