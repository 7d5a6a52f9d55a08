#!/usr/bin/env python3
"""Times gzc against the limit program (zlib alone, data in memory) and the
gzip tools installed here, side by side, and prints a Markdown report.

    cmake -B build && cmake --build build
    python3 bench/run.py              # the full run, about a quarter hour
    python3 bench/run.py --quick      # smaller inputs, fewer repetitions
    python3 bench/run.py --charts DIR # also SVG charts (python3-matplotlib)

Commands that do the same work (one input, one level and strategy, or
decompressing) form a block: gzc, the limit program and the peers. Each
repetition runs every block once, the blocks and the commands within each
block in a new order, so that the commands of a block run back to back and a
slow spell of the machine falls on all of them alike. Times are medians over
the repetitions; a ratio is the median of the ratios within each repetition.

Before anything is timed, each gzc output is compared byte for byte with the
limit program's, so both rows are the same work, and every decompressed
output with its original.
"""

import argparse
import atexit
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

MIB = 1 << 20
LEVELS = (1, 6, 9)
# gzc's option and the limit program's letter for each strategy.
STRATEGIES = (("", ""), ("-f", "f"), ("-h", "h"), ("-r", "R"))
TEXT_ROOTS = ("/usr/include", "/usr/lib/python3", "/usr/share")
BINARY_ROOTS = ("/usr/lib", "/usr/bin", "/usr/sbin")
LIMIT_16K = "limit, 16 KiB calls"


def note(message):
    print(message, file=sys.stderr, flush=True)


# --- corpus ---------------------------------------------------------------

def is_text(data):
    if b"\0" in data:
        return False
    plain = sum(data.count(bytes([c])) for c in b"\t\n\r") + \
        len(data.translate(None, bytes(range(32)) + bytes(range(127, 256))))
    return plain >= 0.95 * len(data)


def is_elf(data):
    return data[:4] == b"\x7fELF"


def is_not_text(data):
    return not is_text(data)


def files_under(roots):
    for root in roots:
        for top, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(top, name)
                if not os.path.islink(path) and os.path.isfile(path):
                    yield path


def make_input(path, size, roots, wanted):
    """Concatenates the files under roots that wanted() accepts, in a fixed
    order, up to size bytes; starts over when they run out. Returns how many
    files went in and how often the whole set was repeated, or None when
    the file was already there."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return None
    used, rounds, written = 0, 0, 0
    with open(path + ".part", "wb") as out:
        while written < size:
            before = written
            for name in files_under(roots):
                try:
                    with open(name, "rb") as f:
                        data = f.read(size - written)
                except OSError:
                    continue
                if not data or not wanted(data):
                    continue
                out.write(data)
                written += len(data)
                used += rounds == 0
                if written >= size:
                    break
            if written == before:
                sys.exit("no input files found under %s" % ", ".join(roots))
            rounds += 1
    os.rename(path + ".part", path)
    return used, rounds - 1


def forget_other_inputs(stamp, paths, settings):
    """Inputs kept in a --work directory are reused only when they were
    made from the same files at the same sizes."""
    try:
        with open(stamp) as f:
            if f.read() == repr(settings):
                return
    except OSError:
        pass
    for path in paths:
        if os.path.exists(path):
            os.remove(path)
    with open(stamp, "w") as f:
        f.write(repr(settings))


def prefix_file(source, path, size):
    with open(source, "rb") as f, open(path, "wb") as out:
        out.write(f.read(size))


def same_content(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MIB), fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


# --- running --------------------------------------------------------------

MEASURE = None  # the measure program of the build, found by Bench


def spawn(argv, stdin, stdout, cwd=".", env=None):
    """Runs argv through the measure program with the given files as
    standard input and output, and env added to the environment; returns
    the wall seconds and peak resident set (KiB) that it reports."""
    report = os.path.join(tempfile.gettempdir(), "gzc-bench-%d" % os.getpid())
    with open(stdin, "rb") as fin, open(stdout, "wb") as fout, \
            tempfile.TemporaryFile() as err:
        status = subprocess.run([MEASURE, report] + argv, stdin=fin,
                                stdout=fout, stderr=err, cwd=cwd,
                                env={**os.environ, **(env or {})}
                                ).returncode
        err.seek(0)
        message = err.read().decode(errors="replace")
    fields = {}
    if os.path.exists(report):
        fields = key_values(report)
        os.remove(report)
    if status != 0:
        sys.exit("failed with status %d: %s\n%s" % (status, " ".join(argv),
                                                      message))
    return fields["seconds"], int(fields["maxrss_kib"])


def key_values(path):
    with open(path) as f:
        return {k: float(v) for k, v in
                (w.split("=") for w in f.read().split())}


class Job:
    """One command of a block. prepare() runs untimed before each run. With
    reports, the command prints its own times (the limit program): reports
    maps each row it fills to the field that holds its time."""

    def __init__(self, block, tool, argv, stdin="/dev/null", cwd=".",
                 prepare=None, stdout="/dev/null", reports=None, env=None):
        self.block = block
        self.tool = tool
        self.argv = argv
        self.stdin = stdin
        self.stdout = stdout
        self.cwd = cwd
        self.prepare = prepare
        self.reports = reports
        self.env = env

    def run(self, results):
        if self.prepare:
            self.prepare()
        seconds, peak = spawn(self.argv, self.stdin, self.stdout, self.cwd,
                              self.env)
        if self.reports:
            fields = key_values(self.stdout)
            for tool, field in self.reports.items():
                results.add(self.block, tool, fields[field], peak)
        else:
            results.add(self.block, self.tool, seconds, peak)


class Results:
    """Times per repetition and the highest peak, for each (block, tool)."""

    def __init__(self):
        self.times = {}
        self.peaks = {}

    def add(self, block, tool, seconds, peak):
        key = (block, tool)
        self.times.setdefault(key, []).append(seconds)
        self.peaks[key] = max(peak, self.peaks.get(key, 0))

    def has(self, block, tool):
        return (block, tool) in self.times

    def median(self, block, tool):
        return statistics.median(self.times[(block, tool)])

    def ratio(self, block, tool, other):
        """Median over the repetitions of tool's time over other's."""
        pairs = zip(self.times[(block, tool)], self.times[(block, other)])
        return statistics.median(a / b for a, b in pairs)

    def peak(self, block, tool):
        return self.peaks[(block, tool)]

    def worst_peak(self, tools, decompressing):
        """The highest peak of tools over the blocks that decompress, or
        over those that compress; (0, None) when there is none."""
        return max([(kib, block) for (block, tool), kib in self.peaks.items()
                    if tool in tools and
                    ("decompress" in " ".join(block[1:])) ==
                    decompressing] +
                   [(0, None)])


def run_blocks(jobs, reps, label):
    blocks = {}
    for job in jobs:
        blocks.setdefault(job.block, []).append(job)
    order = list(blocks)
    results = Results()
    for rep in range(reps):
        shuffle = random.Random(rep)
        shuffle.shuffle(order)
        started = time.perf_counter()
        for block in order:
            members = list(blocks[block])
            shuffle.shuffle(members)
            for job in members:
                job.run(results)
        note("%s: repetition %d of %d, %.0f s" % (
            label, rep + 1, reps, time.perf_counter() - started))
    return results


# --- the commands -----------------------------------------------------------

def gzc_args(level, option):
    return ["-%d" % level] + ([option] if option else [])


def work_name(level=None, option=""):
    if level is None:
        return "decompress"
    return " ".join(["compress"] + gzc_args(level, option))


def row(cells):
    return "| " + " | ".join(cells) + " |"


def header(cells):
    return [row(cells), "|" + "---|" * len(cells)]


class Writer:
    """Another process that writes gigabytes to the work directory's file
    system, over and over, for as long as it runs."""

    def __init__(self, directory, mib):
        self.path = os.path.join(directory, "writer")
        self.process = subprocess.Popen(
            ["sh", "-c", "while :; do dd if=/dev/zero of=\"$0\" bs=1M "
             "count=%d status=none; done" % mib, self.path],
            start_new_session=True)

    def stop(self):
        os.killpg(self.process.pid, 9)
        self.process.wait()
        if os.path.exists(self.path):
            os.remove(self.path)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        build = os.path.abspath(args.build)
        self.gzc = [("gzc", os.path.join(build, "gzc"))] + args.variant
        self.limit = os.path.join(build, "bench", "limit")
        self.nosync = os.path.join(build, "bench", "libnosync.so")
        global MEASURE
        MEASURE = os.path.join(build, "bench", "measure")
        for name, path in self.gzc + [("limit", self.limit),
                                      ("measure", MEASURE),
                                      ("nosync", self.nosync)]:
            if not os.access(path, os.R_OK):
                sys.exit("%s not found at %s: build first" % (name, path))
        self.gzc_names = [name for name, _ in self.gzc]
        self.peers = []
        gzip = shutil.which("gzip")
        if gzip:
            self.peers.append(("gzip", [gzip]))
        pigz = shutil.which("pigz")
        if pigz:
            self.peers.append(("pigz -p 1", [pigz, "-p", "1"]))
        self.peer_names = [name for name, _ in self.peers]
        # Decompressing only: igzip is ISA-L's own tool, the ceiling of a
        # decoder built on that library.
        self.inflaters = []
        igzip = shutil.which("igzip")
        if igzip:
            self.inflaters.append(("igzip", [igzip, "-c"]))
        self.column_peers = self.peer_names + [n for n, _ in self.inflaters]
        # Which decoder build/gzc has: the targets differ.
        self.isal = cache_value(build, "GZC_ISAL") == "ON"
        self.notes = []
        self.skipped = []
        if not igzip:
            self.left_out("igzip (Debian's isal) is not installed here: its "
                          "rows are left out.")
        if not gzip:
            self.left_out("gzip is not installed here: its rows are left "
                          "out.")
        if not pigz:
            self.left_out("pigz is not installed here: its rows are "
                          "left out.")
        self.sizes = {}
        self.levels = sorted(set(args.levels))
        self.strategies = [s for s in STRATEGIES
                           if not s[1] or s[1] in args.strategies]

    def path(self, name):
        return os.path.join(self.work, name)

    def left_out(self, reason):
        """A part of the report this machine cannot give; the smoke run
        counts it as skipped."""
        self.notes.append(reason)
        self.skipped.append(reason)

    def tools(self):
        """Every command-line tool: gzc, its variants and the peers."""
        return [(n, [g]) for n, g in self.gzc] + self.peers

    # Untimed: the same work, byte for byte, and every round trip exact.
    # Leaves SOURCE.6.gz, gzc's level 6 output, for decompressing.
    def check_compress(self, source, level, option, letter):
        block = (source, work_name(level, option))
        reference = self.path("limit.gz")
        subprocess.run([self.limit, source, "%d%s" % (level, letter),
                        reference], check=True, stdout=subprocess.DEVNULL)
        self.sizes[(block, "limit")] = os.path.getsize(reference)
        for name, gzc in self.gzc:
            out = self.path("check.gz")
            spawn([gzc] + gzc_args(level, option), source, out)
            if not same_content(out, reference):
                sys.exit("%s %s writes other bytes than zlib itself" % (
                    name, " ".join(gzc_args(level, option))))
            self.sizes[(block, name)] = os.path.getsize(out)
        if (level, option) == (6, ""):
            os.replace(reference, source + ".6.gz")

    def check_peer(self, source, level, name, peer):
        out = self.path("check.gz")
        spawn(peer + ["-%d" % level], source, out)
        self.sizes[((source, work_name(level)), name)] = os.path.getsize(out)

    def check_decompress(self, source):
        for name, argv in self.tools() + self.inflaters:
            out = self.path("round-trip")
            spawn(argv + ["-d"], source + ".6.gz", out)
            if not same_content(out, source):
                sys.exit("%s -d does not give back %s" % (name, source))
            os.remove(out)

    def compress_block(self, source, level, option, letter, peers=()):
        block = (source, work_name(level, option))
        jobs = [Job(block, name, [gzc] + gzc_args(level, option), source)
                for name, gzc in self.gzc]
        jobs += [Job(block, name, peer + ["-%d" % level], source)
                 for name, peer in peers]
        jobs.append(Job(block, "limit", [self.limit, source, "%d%s" % (
            level, letter)], stdout=self.path("limit.out"),
            reports={"limit": "deflate_s"}))
        return jobs

    def decompress_block(self, source, peers=()):
        block = (source, "decompress")
        jobs = [Job(block, name, argv + ["-d"], source + ".6.gz")
                for name, argv in [(n, [g]) for n, g in self.gzc] +
                list(peers)]
        jobs.append(Job(block, "limit", [self.limit, "-d", source + ".6.gz"],
                        stdout=self.path("limit.out"),
                        reports={"limit": "inflate_s",
                                 LIMIT_16K: "inflate_16k_s"}))
        return jobs

    # --- the main table ---------------------------------------------------

    def main_table(self, inputs):
        jobs = []
        for source in inputs:
            note("checking %s" % source)
            for level in self.levels:
                for option, letter in self.strategies:
                    self.check_compress(source, level, option, letter)
                    # The peers have no strategies.
                    peers = self.peers if not option else ()
                    jobs += self.compress_block(source, level, option,
                                                letter, peers)
                for name, peer in self.peers:
                    self.check_peer(source, level, name, peer)
            if 6 not in self.levels:
                # Level 6 output is what every tool decompresses.
                self.check_compress(source, 6, "", "")
            self.check_decompress(source)
            jobs += self.decompress_block(source,
                                          self.peers + self.inflaters)
        return run_blocks(jobs, self.args.reps, "main table")

    def print_main(self, inputs, labels, results, out):
        head = ["tool", "work", "median s", "MB/s", "× limit"] + \
            ["%s ÷ this" % p for p in self.column_peers] + \
            ["size %", "peak RSS MiB"]
        works = [work_name(l, o) for l in self.levels
                 for o, _ in self.strategies] + ["decompress"]
        tools = self.gzc_names + ["limit", LIMIT_16K] + self.column_peers
        for source in inputs:
            size = os.path.getsize(source)
            out += ["", "### %s" % labels[source], ""] + header(head)
            for block in [(source, w) for w in works]:
                for tool in tools:
                    if not results.has(block, tool):
                        continue
                    t = results.median(block, tool)
                    cells = [tool, block[1], "%.3f" % t,
                             "%.0f" % (size / t / 1e6),
                             "—" if tool == "limit" else
                             "%.3f" % results.ratio(block, tool, "limit")]
                    for p in self.column_peers:
                        cells.append(
                            "%.2f" % results.ratio(block, p, tool)
                            if tool in self.gzc_names and
                            results.has(block, p) else "—")
                    packed = self.sizes.get((block, tool))
                    cells.append("%.1f" % (100 * packed / size) if packed
                                 else "")
                    cells.append("" if tool == LIMIT_16K else
                                 "%.2f" % (results.peak(block, tool) / 1024))
                    out.append(row(cells))

    def targets(self, inputs, labels, results):
        """The issue's targets, each with the figure it was judged on."""
        lines = []

        def judge(target, source, work, figure, limit, at_most=True):
            ok = figure <= limit if at_most else figure >= limit
            lines.append(row([target, "%s, %s" % (
                labels[source].split(":")[0], work), "%.3f" % figure,
                "yes" if ok else "no, by %.1f%%" % (
                    100 * abs(figure - limit) / limit)]))

        for source in inputs:
            ratios = [(results.ratio((source, work_name(l, o)), "gzc",
                                     "limit"), work_name(l, o))
                      for l in self.levels for o, _ in self.strategies]
            plain = [r for r in ratios if len(r[1].split()) == 2]
            if plain:
                judge("compress -1/-6/-9 ≤ 1.03 × limit", source,
                      *max(plain)[::-1], 1.03)
                judge("compress, every strategy ≤ 1.03 × limit", source,
                      *max(ratios)[::-1], 1.03)
            block = (source, "decompress")
            if self.isal:
                judge("decompress ≤ 0.42 × limit", source, "decompress",
                      results.ratio(block, "gzc", "limit"), 0.42)
                if results.has(block, "igzip"):
                    judge("decompress ≤ 1.15 × igzip", source, "decompress",
                          results.ratio(block, "gzc", "igzip"), 1.15)
            else:
                judge("decompress ≤ 1.03 × limit", source, "decompress",
                      results.ratio(block, "gzc", "limit"), 1.03)
            if "gzip" in self.peer_names and 6 in self.levels:
                judge("compress -6 ≥ 1.2 × faster than gzip -6", source,
                      work_name(6), results.ratio(
                          (source, work_name(6)), "gzip", "gzc"), 1.2,
                      at_most=False)
            if "gzip" in self.peer_names:
                faster = 5 if self.isal else 1.9
                judge("decompress ≥ %g × faster than gzip -d" % faster,
                      source, "decompress",
                      results.ratio(block, "gzip", "gzc"), faster,
                      at_most=False)
        return lines

    # --- shape of cost ----------------------------------------------------

    def shape(self, text, sizes):
        jobs, sources = [], []
        for mib in sizes:
            source = self.path("text-%dMiB" % mib)
            prefix_file(text, source, mib * MIB)
            sources.append(source)
            self.check_compress(source, 6, "", "")
            jobs += self.compress_block(source, 6, "", "")
            jobs += self.decompress_block(source)
        return sources, run_blocks(jobs, self.args.reps, "shape of cost")

    def print_shape(self, sources, results, out):
        out += header(["input", "tool", "compress -6 ns/B", "× limit",
                       "decompress ns/B", "× limit", "peak RSS MiB -6",
                       "peak RSS MiB -d"])
        for source in sources:
            size = os.path.getsize(source)
            c, d = (source, work_name(6)), (source, "decompress")
            for tool in self.gzc_names + ["limit"]:
                lim = tool == "limit"
                out.append(row([
                    "%d MiB" % (size // MIB), tool,
                    "%.2f" % (results.median(c, tool) * 1e9 / size),
                    "—" if lim else "%.3f" % results.ratio(c, tool, "limit"),
                    "%.2f" % (results.median(d, tool) * 1e9 / size),
                    "—" if lim else "%.3f" % results.ratio(d, tool, "limit"),
                    "%.2f" % (results.peak(c, tool) / 1024),
                    "" if lim else "%.2f" % (results.peak(d, tool) / 1024)]))

    # --- many small files -------------------------------------------------

    SMALL_MODES = ("in place, compress", "in place, decompress",
                   "-c, compress", "-c -d, decompress")
    NO_SYNC = "gzc, no sync"

    def no_sync_env(self):
        """The same build with every call that waits for the disk preloaded
        away (bench/nosync.cpp): the reference for what group commit
        costs. A sanitizer's runtime would insist on coming first."""
        options = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": self.nosync,
                "ASAN_OPTIONS": (options + ":" if options else "") +
                "verify_asan_link_order=0"}

    def small_sets(self, text):
        """(label, count, size) of each set of files: many small ones, and
        a few large ones that fill the 16 MiB a group holds."""
        large = min(2 * MIB, os.path.getsize(text) // 20)
        return [("%d × 4 KiB" % self.args.files, self.args.files, 4096),
                ("20 × %s" % ("2 MiB" if large == 2 * MIB else
                              "%d KiB" % (large // 1024)), 20, large)]

    def small_files(self, text, sets, in_place_only=False):
        jobs, checks = [], []
        for label, count, size in sets:
            jobs += self.file_set_jobs(text, label, count, size,
                                       in_place_only, checks)
        # One untimed pass that the in-place runs did what they say.
        for job, scratch, want in checks:
            job.run(Results())
            if sorted(os.listdir(scratch)) != want:
                sys.exit("%s, %s: other files than expected" % (
                    job.tool, " ".join(job.block[1:])))
        return run_blocks(jobs, self.args.reps, "files")

    def file_set_jobs(self, text, label, count, size, in_place_only, checks):
        tag = "files-%d-%d" % (count, size)
        master, packed = self.path(tag), self.path(tag + "-gz")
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
        scratch = self.path(tag + "-run")

        def fresh(source):
            def prepare():
                shutil.rmtree(scratch, ignore_errors=True)
                shutil.copytree(source, scratch)
                # What the copy left to write is not the run's to wait for.
                os.sync()
            return prepare

        jobs = []
        tools = [(n, a, None) for n, a in self.tools()]
        tools.insert(1, (self.NO_SYNC, [self.gzc[0][1]], self.no_sync_env()))
        for name, argv, env in tools:
            compress, decompress, to_stdout, from_gz = (
                ("small", label, mode) for mode in self.SMALL_MODES)
            jobs += [
                Job(compress, name, argv + names, cwd=scratch,
                    prepare=fresh(master), env=env),
                Job(decompress, name, argv + ["-d"] + gz_names, cwd=scratch,
                    prepare=fresh(packed), env=env),
            ]
            checks += [(jobs[-2], scratch, gz_names),
                       (jobs[-1], scratch, names)]
            if not in_place_only and env is None:
                jobs += [
                    Job(to_stdout, name, argv + ["-c"] + names, cwd=master),
                    Job(from_gz, name, argv + ["-c", "-d"] + gz_names,
                        cwd=packed),
                ]
        return jobs

    def print_small(self, results, sets, out, in_place_only=False):
        out += header(["files", "mode", "tool", "µs per file",
                       "× no sync"] +
                      ["%s ÷ this" % p for p in self.peer_names] +
                      ["peak RSS MiB"])
        for label, count, _ in sets:
            for mode in self.SMALL_MODES:
                block = ("small", label, mode)
                if not results.has(block, self.gzc_names[0]):
                    continue
                for tool, _ in [(self.NO_SYNC, None)] + self.tools():
                    if not results.has(block, tool):
                        continue
                    cells = [label, mode, tool, "%.1f" % (
                        results.median(block, tool) * 1e6 / count)]
                    cells.append(
                        "%.3f" % results.ratio(block, tool, self.NO_SYNC)
                        if results.has(block, self.NO_SYNC) and
                        tool != self.NO_SYNC else "—")
                    cells += ["—" if tool in self.peer_names or
                              tool == self.NO_SYNC else
                              "%.2f" % results.ratio(block, p, tool)
                              for p in self.peer_names]
                    cells.append("%.2f" % (results.peak(block, tool) / 1024))
                    out.append(row(cells))

    def small_targets(self, results, sets, loaded):
        """The group commit's targets: in place against the same build
        without syncs and against gzip."""
        goals = []
        limits = [(sets[0], 1.5 if loaded else 1.15, "× no sync"),
                  (sets[1], 1.05, "× no sync")]
        if not loaded:
            limits.append((sets[0], 1.2, "× gzip"))
        for (label, _, _), limit, what in limits:
            for mode in self.SMALL_MODES[:2]:
                block = ("small", label, mode)
                other = self.NO_SYNC if what == "× no sync" else "gzip"
                if not results.has(block, other):
                    continue
                figure = results.ratio(block, self.gzc_names[0], other)
                goals.append(row([
                    "%s %s, %s ≤ %.2f%s" % (label, mode, what, limit,
                                            " (writer)" if loaded else ""),
                    "median of %d" % self.args.reps, "%.3f" % figure,
                    "yes" if figure <= limit else "no"]))
        return goals


    # --- system calls ------------------------------------------------------

    def syscalls(self, text, out):
        strace = shutil.which("strace")
        if not strace:
            self.left_out("strace is not installed: no system call "
                          "counts.")
            return
        out += header(["tool", "work", "calls per MiB", "read", "write"])
        mib = os.path.getsize(text) / MIB
        for work, stdin, extra in ((work_name(6), text, ["-6"]),
                                   ("decompress", text + ".6.gz", ["-d"])):
            for name, argv in self.tools():
                report = self.path("strace.txt")
                spawn([strace, "-c", "-o", report] + argv + extra, stdin,
                      "/dev/null")
                counts = strace_counts(report)
                out.append(row([name, work] + ["%.1f" % (
                    counts.get(call, 0) / mib)
                    for call in ("total", "read", "write")]))


    # --- instructions -----------------------------------------------------

    def instructions(self, text, mib, out):
        """Instructions in user space, counted by callgrind."""
        valgrind = shutil.which("valgrind")
        if not valgrind:
            self.left_out("valgrind is not installed: no instruction "
                          "counts.")
            return
        source = self.path("text-%dMiB" % mib)
        prefix_file(text, source, mib * MIB)
        self.check_compress(source, 6, "", "")
        out += header(["tool", "work", "instructions", "× limit"])
        works = [(work_name(1), ["-1"], "1", "deflate", source),
                 (work_name(6), ["-6"], "6", "deflate", source),
                 (work_name(1, "-h"), ["-1", "-h"], "1h", "deflate", source),
                 ("decompress", ["-d"], "6", "inflate", source + ".6.gz")]
        for work, options, mode, call, stdin in works:
            limit = callgrind(valgrind, ["--toggle-collect=%s" % call],
                              [self.limit, source, mode])
            for name, gzc in self.gzc:
                count = callgrind(valgrind, [], [gzc] + options, stdin)
                out.append(row([name, work, "%d" % count,
                                "%.4f" % (count / limit)]))
            out.append(row(["limit", work, "%d" % limit, "—"]))


    # --- every core -------------------------------------------------------

    def parallel(self, inputs, counts):
        """gzc under GZC_THREADS and pigz -p at each count, one block per
        input and level. Untimed first: every count of two and more writes
        the same bytes, which decode to the input, and the size of every
        strategy under threads next to the single stream's."""
        gzc = self.gzc[0][1]
        pigz = shutil.which("pigz")
        jobs = []
        for source in inputs:
            note("checking %s with threads" % source)
            for level in self.levels:
                block = (source, "-%d" % level)
                first = None
                for n in counts:
                    env = {"GZC_THREADS": str(n)}
                    argv = [gzc, "-%d" % level]
                    out = self.path("parallel-%d.gz" % n)
                    spawn(argv, source, out, env=env)
                    self.sizes[(block, "gzc %d" % n)] = os.path.getsize(out)
                    if n > 1 and first is None:
                        if not decodes_to(out, source):
                            sys.exit("GZC_THREADS=%d -%d does not give "
                                     "back %s" % (n, level, source))
                        first = out
                    elif n > 1 and not same_content(out, first):
                        sys.exit("GZC_THREADS=%d -%d writes other bytes "
                                 "than %s" % (n, level, first))
                    jobs.append(Job(block, "gzc %d" % n, argv, source,
                                    env=env))
                    # One thread is the single stream in every build.
                    for name, path in self.gzc[1:] if n > 1 else ():
                        jobs.append(Job(block, "%s %d" % (name, n),
                                        [path, "-%d" % level], source,
                                        env=env))
                    if pigz:
                        argv = [pigz, "-p", str(n), "-%d" % level]
                        spawn(argv, source, self.path("pigz.gz"))
                        self.sizes[(block, "pigz %d" % n)] = \
                            os.path.getsize(self.path("pigz.gz"))
                        jobs.append(Job(block, "pigz %d" % n, argv, source))
                for option, _ in self.strategies:
                    out = self.path("strategy.gz")
                    argv = [gzc] + gzc_args(level, option)
                    for n in (1, 4):
                        spawn(argv, source, out, env={"GZC_THREADS": str(n)})
                        self.sizes[((source, work_name(level, option)),
                                    "threads %d" % n)] = os.path.getsize(out)
        if not pigz:
            self.notes.append("pigz is not installed here: the parallel "
                              "section has no pigz rows.")
        return run_blocks(jobs, self.args.reps, "every core")

    def print_parallel(self, inputs, labels, counts, results, out):
        pigz = results.has((inputs[0], "-%d" % self.levels[0]),
                           "pigz %d" % counts[0])
        head = ["input", "level", "threads", "gzc s", "× faster than 1",
                "size ÷ single stream", "peak RSS MiB", "limit MiB"]
        if pigz:
            head[4:4] = ["pigz s", "gzc ÷ pigz"]
            head[-2:-2] = ["size ÷ pigz"]
            head.append("pigz peak MiB")
        out += header(head)
        for source in inputs:
            for level in self.levels:
                block = (source, "-%d" % level)
                single = self.sizes[(block, "gzc 1")]
                for n in counts:
                    gzc = "gzc %d" % n
                    cells = [labels[source].split(":")[0], "-%d" % level,
                             str(n), "%.3f" % results.median(block, gzc),
                             "%.2f" % results.ratio(block, "gzc 1", gzc),
                             "%.4f" % (self.sizes[(block, gzc)] / single),
                             "%.2f" % (results.peak(block, gzc) / 1024),
                             "%d" % (n + 2) if n > 1 else "—"]
                    if pigz:
                        p = "pigz %d" % n
                        cells[4:4] = ["%.3f" % results.median(block, p),
                                      "%.3f" % results.ratio(block, gzc, p)]
                        cells[-2:-2] = ["%.4f" % (self.sizes[(block, gzc)] /
                                                  self.sizes[(block, p)])]
                        cells.append("%.2f" % (results.peak(block, p) /
                                               1024))
                    out.append(row(cells))
        for name, _ in self.gzc[1:]:
            out += ["", "Variant %s: its time over gzc's, median of the "
                    "ratios:" % name, ""]
            out += header(["input", "level"] + ["%d threads" % n
                                                for n in counts if n > 1])
            for source in inputs:
                for level in self.levels:
                    block = (source, "-%d" % level)
                    out.append(row([labels[source].split(":")[0],
                                    "-%d" % level] + [
                        "%.3f" % results.ratio(block, "%s %d" % (name, n),
                                               "gzc %d" % n)
                        for n in counts if n > 1]))
        out += ["", "Compressed size with four threads over the single "
                "stream's, every strategy:", ""]
        out += header(["input"] + [work_name(l, o) for l in self.levels
                                   for o, _ in self.strategies])
        for source in inputs:
            out.append(row([labels[source].split(":")[0]] + [
                "%.4f" % (self.sizes[((source, work_name(l, o)),
                                      "threads 4")] /
                          self.sizes[((source, work_name(l, o)),
                                      "threads 1")])
                for l in self.levels for o, _ in self.strategies]))

    def parallel_targets(self, inputs, labels, counts, results, cpus,
                         memory_only=()):
        """The targets of the parallel section; for the inputs in
        memory_only, only the one on peak memory."""
        lines = []

        def judge(target, where, figure, limit, at_most=True):
            ok = figure <= limit if at_most else figure >= limit
            lines.append(row([target, where, "%.3f" % figure,
                              "yes" if ok else "no, by %.1f%%" % (
                                  100 * abs(figure - limit) / limit)]))

        for source in inputs:
            name = labels[source].split(":")[0]
            block = (source, "-6")
            if source in memory_only:
                self.judge_parallel_peak(source, name, counts, results, judge)
                continue
            for n, goal in ((4, 3.5), (8, 6.3), (cpus, 9.0)):
                if n in counts and 6 in self.levels and (n < cpus or
                                                         cpus >= 15):
                    judge("-6 with %d threads ≥ %.1f × one thread" % (
                        n, goal), name, results.ratio(block, "gzc 1",
                                                      "gzc %d" % n),
                          goal, at_most=False)
            for level in self.levels:
                block = (source, "-%d" % level)
                if not results.has(block, "pigz %d" % counts[0]):
                    break
                # One thread is the single stream, not the engine.
                limit = 0.95 if level == 1 else 1.02
                worst = max((results.ratio(block, "gzc %d" % n,
                                           "pigz %d" % n), n)
                            for n in counts if n > 1)
                judge("-%d ≤ %.2f × pigz's time, each count from 2" % (
                    level, limit), "%s, %d threads" % (name, worst[1]),
                      worst[0], limit)
            worst = max((self.sizes[((source, work_name(l, o)),
                                     "threads 4")] /
                         self.sizes[((source, work_name(l, o)),
                                     "threads 1")], work_name(l, o))
                        for l in self.levels for o, _ in self.strategies)
            judge("size ≤ 1.001 × the single stream's, every level and "
                  "strategy", "%s, %s" % (name, worst[1]), worst[0], 1.001)
            self.judge_parallel_peak(source, name, counts, results, judge)
        return lines

    def judge_parallel_peak(self, source, name, counts, results, judge):
        worst = max((results.peak((source, "-%d" % l), "gzc %d" % n) /
                     1024 / (n + 2), n, l)
                    for l in self.levels for n in counts if n > 1)
        judge("peak RSS ≤ 1 MiB per thread + 2 MiB (peak ÷ that)",
              "%s, -%d, %d threads" % (name, worst[2], worst[1]),
              worst[0], 1.0)


# --- charts ---------------------------------------------------------------

def chart_library():
    """matplotlib's pyplot drawing to SVG, or None where it is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    # The same data draws the same file: no date, fixed element ids.
    plt.rcParams["svg.hashsalt"] = "gzc"
    plt.rcParams["svg.fonttype"] = "none"
    return plt


def save_chart(plt, figure, path):
    figure.savefig(path, metadata={"Date": None})
    plt.close(figure)
    return path


def threads_chart(plt, path, name, label, levels, counts, results):
    """Median time against thread count, gzc and pigz, one panel a level."""
    figure, panels = plt.subplots(1, len(levels), squeeze=False,
                                  figsize=(3.2 * len(levels) + 1, 3.4))
    for panel, level in zip(panels[0], levels):
        block = (name, "-%d" % level)
        for tool, style in (("gzc", "o-"), ("pigz", "s--")):
            have = [n for n in counts if results.has(block, "%s %d" % (
                tool, n))]
            if have:
                panel.plot(have, [results.median(block, "%s %d" % (tool, n))
                                  for n in have], style, label=tool)
        panel.set_xscale("log", base=2)
        panel.set_xticks(counts, [str(n) for n in counts])
        panel.set_yscale("log")
        panel.set_title("-%d" % level)
        panel.set_xlabel("threads")
        panel.grid(True, which="both", alpha=0.3)
    panels[0][0].set_ylabel("seconds (median)")
    panels[0][0].legend()
    figure.suptitle(label)
    figure.tight_layout()
    return save_chart(plt, figure, path)


def cost_chart(plt, path, sources, tools, results):
    """Time per input byte against input size, compressing at -6 and
    decompressing, gzc and the limit program."""
    figure, panel = plt.subplots(figsize=(6.4, 4))
    sizes = [os.path.getsize(s) for s in sources]
    for work, title in ((work_name(6), "compress -6"),
                        ("decompress", "decompress")):
        for tool, style in zip(tools, ("o-", "s--", "^:", "d-.")):
            panel.plot([z / MIB for z in sizes],
                       [results.median((s, work), tool) * 1e9 / z
                        for s, z in zip(sources, sizes)],
                       style, label="%s, %s" % (tool, title))
    panel.set_xscale("log", base=2)
    panel.set_xticks([z / MIB for z in sizes],
                     ["%d" % (z // MIB) for z in sizes])
    panel.set_xlabel("input size, MiB")
    panel.set_ylabel("ns per input byte (median)")
    panel.set_ylim(bottom=0)
    panel.grid(True, alpha=0.3)
    panel.legend(fontsize="small")
    figure.suptitle("Cost per byte, text input")
    figure.tight_layout()
    return save_chart(plt, figure, path)


def write_charts(bench, directory, shape, parallel):
    """The SVG charts of the sections that ran, into directory; the paths
    written, or none, with the reason in the notes, where matplotlib is
    missing."""
    plt = chart_library()
    if plt is None:
        bench.left_out("The charts were skipped: matplotlib is not "
                       "installed here (Debian: python3-matplotlib).")
        return []
    os.makedirs(directory, exist_ok=True)
    written = []
    if parallel:
        inputs, labels, counts, results = parallel
        for source in inputs:
            name = labels[source].split(":")[0]
            written.append(threads_chart(
                plt, os.path.join(directory, "threads-%s.svg" % name),
                source, labels[source], bench.levels, counts, results))
    if shape:
        sources, results = shape
        written.append(cost_chart(
            plt, os.path.join(directory, "cost-per-byte.svg"), sources,
            bench.gzc_names + ["limit"], results))
    if not written:
        bench.notes.append("No charts: they draw the shape and parallel "
                           "sections, and neither ran.")
    return written


def decodes_to(packed, source):
    """Whether the gzip file packed holds exactly one member of source."""
    d = zlib.decompressobj(31)
    with open(packed, "rb") as fp, open(source, "rb") as fs:
        while True:
            chunk = fp.read(MIB)
            if not chunk:
                break
            plain = d.decompress(chunk)
            if plain != fs.read(len(plain)):
                return False
        return d.eof and not d.unused_data and not fs.read(1)


def callgrind(valgrind, options, argv, stdin="/dev/null"):
    with open(stdin, "rb") as fin:
        r = subprocess.run([valgrind, "--tool=callgrind",
                            "--callgrind-out-file=/dev/null"] + options +
                           argv, stdin=fin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split()[-1])
    sys.exit("callgrind counted nothing for %s\n%s" % (" ".join(argv),
                                                        r.stderr))


def strace_counts(path):
    """Calls per system call from the summary that strace -c writes."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
    return counts


# --- pinning and the machine -------------------------------------------------

def cpu_idle():
    with open("/proc/stat") as f:
        rows = [line.split() for line in f
                if line.startswith("cpu") and line[3].isdigit()]
    return {int(r[0][3:]): int(r[4]) + int(r[5]) for r in rows}


def pin(choice):
    """Pins this script, and so every command it starts, to one CPU: the
    least busy over a second when choice is "auto"."""
    if choice == "none":
        return "not pinned"
    allowed = os.sched_getaffinity(0)
    if choice == "auto":
        before = cpu_idle()
        time.sleep(1)
        after = cpu_idle()
        cpu = max(allowed, key=lambda c: after.get(c, 0) - before.get(c, 0))
        how = "the least busy over a second before the run"
    else:
        cpu = int(choice)
        how = "chosen on the command line"
    os.sched_setaffinity(0, {cpu})
    return "pinned to CPU %d (%s), like `taskset -c %d`" % (cpu, how, cpu)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine(cpus, pinning, bench):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    lines = ["- CPU: %s; `nproc`: %d" % (model, cpus),
             "- kernel: %s %s" % (platform.system(), platform.release()),
             "- load average at the start: %s" % load(),
             "- %s" % pinning]
    version = subprocess.run([bench.limit, "-V"], capture_output=True,
                             text=True).stdout.strip()
    lines.append("- zlib: %s" % version)
    lines.append("- gzc decodes with %s" % (
        "ISA-L's inflate (GZC_ISAL=ON)" if bench.isal else
        "zlib's inflate (GZC_ISAL=OFF)"))
    for name, argv in bench.peers + bench.inflaters:
        first = subprocess.run(argv[:1] + ["--version"], capture_output=True,
                               text=True).stdout.splitlines()
        lines.append("- %s: %s" % (name, first[0] if first else "?"))
    for name, path in bench.gzc[1:]:
        lines.append("- variant %s: %s" % (name, path))
    return lines


def cache_value(build, name):
    """A setting of the build, as CMake's cache holds it; "" if none."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return ""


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
    parser.add_argument("--build", default="build",
                        help="the build directory (default: build)")
    parser.add_argument("--size", type=int, default=64,
                        help="MiB of text and of binary input (default 64)")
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
                        help="CPU to pin to, 'auto' or 'none' (default auto)")
    parser.add_argument("--variant", type=variant, action="append",
                        default=[], metavar="NAME=PATH",
                        help="another gzc binary to time beside build/gzc")
    parser.add_argument("--levels", type=levels_list, default=list(LEVELS),
                        help="compression levels to time, such as 1,6, or "
                        "- for none (default 1,6,9)")
    parser.add_argument("--strategies", default="fhR",
                        help="strategy letters to time beside the default "
                        "one: f, h, R, or - for none (default fhR)")
    parser.add_argument("--sections",
                        default="main,shape,small,small-writer,syscalls,"
                        "instructions,parallel",
                        help="which parts to run (default: all of "
                        "main,shape,small,small-writer,syscalls,"
                        "instructions,parallel)")
    parser.add_argument("--output", metavar="FILE",
                        help="also write the report to FILE")
    parser.add_argument("--charts", metavar="DIR",
                        help="also draw the shape and parallel sections as "
                        "SVG charts into DIR (needs matplotlib)")
    args = parser.parse_args()
    args.shape_sizes, args.files = [1, 16, 256], 1000
    if args.quick:
        args.size, args.reps, args.shape_sizes = 16, 3, [1, 16, 64]
    if args.smoke:
        args.size, args.reps, args.shape_sizes, args.files = 1, 1, [1, 2], 20
    args.sections = set(args.sections.split(","))
    return args


def add_peaks(peaks, results, tools, part):
    """The highest peak of tools in part, compressing and decompressing."""
    for decompressing in (False, True):
        peaks.append(results.worst_peak(tools, decompressing) +
                     (part, decompressing))


def main():
    args = parse()
    command = " ".join(["python3", "bench/run.py"] + sys.argv[1:])
    allowed = os.sched_getaffinity(0)
    cpus = len(allowed)
    # Every row but those of the parallel section is the single stream.
    os.environ.pop("GZC_THREADS", None)
    pinning = pin(args.cpu)
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    else:
        args.work = tempfile.mkdtemp(prefix="gzc-bench-")
        # Also when a check fails and ends the run early.
        atexit.register(shutil.rmtree, args.work, True)
    args.work = os.path.abspath(args.work)
    bench = Bench(args)
    started = time.perf_counter()
    out = ["## Benchmark", "", "Command: `%s`" % command, ""]
    out += machine(cpus, pinning, bench)

    text_roots = (args.corpus,) if args.corpus else TEXT_ROOTS
    binary_roots = (args.corpus,) if args.corpus else BINARY_ROOTS
    binary_kind = "files that are not text" if args.corpus else "ELF files"
    shape_sizes = args.shape_sizes if "shape" in args.sections else []
    text_size = max([args.size] + shape_sizes) * MIB
    all_text = bench.path("text-all")
    text = bench.path("text")
    binary = bench.path("binary")
    forget_other_inputs(bench.path("inputs"), [all_text, binary], (
        text_roots, binary_roots, text_size, args.size))
    note("making the inputs in %s" % args.work)
    made = make_input(all_text, text_size, text_roots, is_text)
    prefix_file(all_text, text, args.size * MIB)
    made_binary = make_input(binary, args.size * MIB, binary_roots,
                             is_not_text if args.corpus else is_elf)
    labels = {
        text: "text: %d MiB of text files from %s" % (
            args.size, ", ".join(text_roots)),
        binary: "binary: %d MiB of %s from %s" % (
            args.size, binary_kind, ", ".join(binary_roots)),
    }
    for what, result in (("text", made), ("binary", made_binary)):
        if result and result[1]:
            bench.notes.append("The %s input repeats its %d files %d more "
                               "time(s)." % (what, result[0], result[1]))

    goals, peaks = [], []
    shape = parallel = None
    if "main" in args.sections:
        results = bench.main_table([text, binary])
        out += ["", "Median of %d runs each. `× limit`: this time over the "
                "limit program's for the same work; the limit program times "
                "zlib alone on data in memory, without process start, "
                "reading or writing. `%s`: the limit program inflating in "
                "calls of 16 KiB, the block of the stream reader gzc once "
                "used (gzc now inflates in 1 MiB calls, as the limit "
                "program does). `gzip ÷ this`: how many times "
                "faster than the peer at the same level (the peer has no "
                "strategies). `size %%`: compressed size over input size. "
                "Peak RSS: the largest maximum resident set of any run, as "
                "the kernel reports it to bench/measure, which starts each "
                "command." % (args.reps, LIMIT_16K)]
        bench.print_main([text, binary], labels, results, out)
        goals = bench.targets([text, binary], labels, results)
        add_peaks(peaks, results, bench.gzc_names[:1], "main table")
    if "shape" in args.sections:
        sources, results = bench.shape(all_text, shape_sizes)
        shape = sources, results
        out += ["", "### Shape of cost", "",
                "Text prefixes of each size; time per input byte (median "
                "of %d) and peak memory." % args.reps, ""]
        bench.print_shape(sources, results, out)
        add_peaks(peaks, results, bench.gzc_names[:1], "shape of cost")
    if "small" in args.sections:
        sets = bench.small_sets(all_text)
        results = bench.small_files(all_text, sets)
        out += ["", "### Many small files", "",
                "In one command per set and mode; time per file (median of "
                "%d). `gzc, no sync`: the same build with fsync, syncfs and "
                "sync_file_range preloaded away (bench/nosync.cpp), the "
                "reference for what the group commit costs; `× no sync`: "
                "the median of the ratio within each repetition. Each "
                "in-place run starts after `sync`." % args.reps, ""]
        bench.print_small(results, sets, out)
        goals += bench.small_targets(results, sets, False)
        add_peaks(peaks, results, bench.gzc_names[:1], "small files")
    if "small-writer" in args.sections:
        sets = bench.small_sets(all_text)
        writer = Writer(args.work, 64 if args.smoke else 3072)
        try:
            results = bench.small_files(all_text, sets, in_place_only=True)
        finally:
            writer.stop()
        out += ["", "### Many small files while another process writes", "",
                "The in-place rows again, while another process writes "
                "%s of zeros to a file on the same file system with `dd`, "
                "over and over; median of %d." % (
                    "64 MiB" if args.smoke else "3 GiB", args.reps), ""]
        bench.print_small(results, sets, out)
        goals += bench.small_targets(results, sets, True)
    if "syscalls" in args.sections:
        out += ["", "### System calls", "", "`strace -c` over one run on "
                "the text input, per MiB of uncompressed data.", ""]
        bench.syscalls(text, out)

    if "instructions" in args.sections:
        mib = min(16, args.size)
        out += ["", "### Instructions", "", "callgrind's count of "
                "instructions in user space on a %d MiB text input: gzc's "
                "whole process against the limit program's calls of deflate "
                "or inflate alone (inflate in 1 MiB calls). The same for "
                "every run, however busy the machine; the kernel's work is "
                "not counted." % mib, ""]
        bench.instructions(text, mib, out)

    if "parallel" in args.sections:
        # Every core the run may use, not the one the rest is pinned to.
        os.sched_setaffinity(0, allowed)
        counts = sorted({1, 2, 4, 8, cpus})
        # Random bytes do not compress: every output buffer is full, the
        # worst case for the memory the workers hold.
        noise = bench.path("random")
        if not os.path.exists(noise) or \
                os.path.getsize(noise) != args.size * MIB:
            with open(noise, "wb") as f:
                f.write(random.Random(9).randbytes(args.size * MIB))
        labels[noise] = "random: %d MiB of random bytes" % args.size
        inputs = [text, binary, noise]
        results = bench.parallel(inputs, counts)
        parallel = inputs, labels, counts, results
        out += ["", "### Every core", "", "gzc with `GZC_THREADS` set to "
                "each count against `pigz -p` with the same count, on all "
                "%d CPUs the run may use (not pinned), median of %d. `× "
                "faster than 1`: the median over the repetitions of gzc's "
                "time on one thread (the single stream) over this one. "
                "`gzc ÷ pigz`: the median of the ratio of the two times. "
                "Sizes are gzc's output over the single stream's and over "
                "pigz's at the same count. The limit is the peak allowed, "
                "1 MiB per thread and 2 MiB." % (cpus, args.reps), ""]
        bench.print_parallel(inputs, labels, counts, results, out)
        goals += bench.parallel_targets(inputs, labels, counts, results,
                                        cpus, memory_only=[noise])

    if goals or peaks:
        out += ["", "### Targets", ""] + header(
            ["target", "worst case", "figure", "met"]) + goals
    for decompressing, work, bound in ((False, "compressing", 2.5),
                                       (True, "decompressing",
                                        4.0 if bench.isal else 3.0)):
        mine = [p for p in peaks if p[3] == decompressing and p[1]]
        if not mine:
            continue
        kib, block, part, _ = max(mine)
        out.append(row([
            "peak RSS ≤ %.1f MiB %s, every mode and size" % (bound, work),
            "%s, %s %s" % (part, os.path.basename(block[0]), block[1]),
            "%.3f" % (kib / 1024), "yes" if kib <= bound * 1024 else
            "no, by %.1f%%" % (100 * (kib / 1024 - bound) / bound)]))
    if args.charts:
        charts = write_charts(bench, args.charts, shape, parallel)
        if charts:
            out += ["", "Charts: %s." % ", ".join(
                "`%s`" % c for c in charts)]
    out += ["", "Finished in %.0f s; load average at the end: %s." % (
        time.perf_counter() - started, load())]
    out += [""] + ["- " + n for n in bench.notes] if bench.notes else []
    report = "\n".join(out) + "\n"
    sys.stdout.write(report)
    if args.output:
        with open(args.output, "w") as f:
            f.write(report)
    if args.smoke:
        # The smoke run is a CTest test: what it could not try here shows
        # as the test suites' skips do. Its parts: the sections and the
        # three peers.
        sys.path.insert(0, os.path.join(os.path.dirname(
            os.path.abspath(__file__)), os.pardir, "tests"))
        import skips
        # Each chart a section asked for, and each one an SVG document.
        if args.charts and not any("charts were skipped" in n
                                   for n in bench.skipped):
            import xml.etree.ElementTree as ET
            for name in ["threads-%s.svg" % labels[s].split(":")[0]
                         for s in (parallel[0] if parallel else [])] + (
                    ["cost-per-byte.svg"] if shape else []):
                path = os.path.join(args.charts, name)
                if not os.path.exists(path) or not ET.parse(
                        path).getroot().tag.endswith("svg"):
                    sys.exit("no SVG chart at %s" % path)
        sys.exit(skips.verdict(len(args.sections) + 3 + bool(args.charts),
                               bench.skipped, what="parts"))


if __name__ == "__main__":
    main()
