#!/usr/bin/env python3
"""Times gzc against the limit program (zlib alone, data in memory) and the
gzip tools installed here, side by side, and prints a Markdown report.

    cmake -B build && cmake --build build
    python3 bench/run.py              # the full run, about a quarter hour
    python3 bench/run.py --quick      # smaller inputs, fewer repetitions

Every repetition runs every command once, in a shuffled order, so that a
slow spell of the machine falls on all of them alike; the report gives
medians. Before anything is timed, each gzc output is compared byte for byte
with the limit program's, so both rows are the same work, and every
decompressed output with its original.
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

MIB = 1 << 20
LEVELS = (1, 6, 9)
# gzc's option and the limit program's letter for each strategy.
STRATEGIES = (("", ""), ("-f", "f"), ("-h", "h"), ("-r", "R"))
TEXT_ROOTS = ("/usr/include", "/usr/lib/python3", "/usr/share")
BINARY_ROOTS = ("/usr/lib", "/usr/bin", "/usr/sbin")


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
    files went in and how often the whole set was repeated."""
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


def prefix_file(source, path, size):
    with open(source, "rb") as f, open(path, "wb") as out:
        out.write(f.read(size))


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


def spawn(argv, stdin, stdout, cwd):
    """Runs argv through the measure program with the given files as
    standard input and output; returns the wall seconds and peak resident
    set (KiB) that it reports."""
    report = os.path.join(tempfile.gettempdir(), "gzc-bench-%d" % os.getpid())
    with open(stdin, "rb") as fin, open(stdout, "wb") as fout, \
            tempfile.TemporaryFile() as err:
        status = subprocess.run([MEASURE, report] + argv, stdin=fin,
                                stdout=fout, stderr=err, cwd=cwd).returncode
        err.seek(0)
        message = err.read().decode(errors="replace")
    if status != 0:
        sys.exit("failed with status %d: %s\n%s" % (status, " ".join(argv),
                                                      message))
    with open(report) as f:
        fields = dict(w.split("=") for w in f.read().split())
    os.remove(report)
    return float(fields["seconds"]), int(fields["maxrss_kib"])


class Job:
    """One command of a repetition. prepare() runs untimed before it;
    result() turns a run into the seconds to record (the limit program
    reports its own)."""

    def __init__(self, key, argv, stdin="/dev/null", cwd=".",
                 prepare=None, stdout="/dev/null"):
        self.key = key
        self.argv = argv
        self.stdin = stdin
        self.stdout = stdout
        self.cwd = cwd
        self.prepare = prepare
        self.times = {}
        self.peaks = []

    def run(self):
        if self.prepare:
            self.prepare()
        seconds, peak = spawn(self.argv, self.stdin, self.stdout, self.cwd)
        self.peaks.append(peak)
        if self.argv[0].endswith("/limit"):
            with open(self.stdout) as f:
                fields = dict(w.split("=") for w in f.read().split())
            self.record(self.key, float(fields["deflate_s"]))
            # The level 6 member is the one every tool decompresses.
            if self.key[1] == work_name(6):
                self.record((self.key[0], "decompress", "limit"),
                            float(fields["inflate_s"]))
        else:
            self.record(self.key, seconds)

    def record(self, key, seconds):
        self.times.setdefault(key, []).append(seconds)


def run_rounds(jobs, reps, label):
    """Every job once per repetition, in a new order each time."""
    order = list(jobs)
    for rep in range(reps):
        random.Random(rep).shuffle(order)
        started = time.perf_counter()
        for job in order:
            job.run()
        note("%s: repetition %d of %d, %.0f s" % (
            label, rep + 1, reps, time.perf_counter() - started))
    times, peaks = {}, {}
    for job in jobs:
        for key, values in job.times.items():
            times[key] = statistics.median(values)
            peaks[key] = max(job.peaks)
    return times, peaks


# --- the commands -----------------------------------------------------------

def gzc_args(level, option):
    return ["-%d" % level] + ([option] if option else [])


def work_name(level=None, option=""):
    if level is None:
        return "decompress"
    return " ".join(["compress"] + gzc_args(level, option))


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        build = os.path.abspath(args.build)
        self.gzc = [("gzc", os.path.join(build, "gzc"))] + args.variant
        self.limit = os.path.join(build, "bench", "limit")
        global MEASURE
        MEASURE = os.path.join(build, "bench", "measure")
        for name, path in self.gzc + [("limit", self.limit),
                                      ("measure", MEASURE)]:
            if not os.access(path, os.X_OK):
                sys.exit("%s not found at %s: build first" % (name, path))
        self.peers = []
        gzip = shutil.which("gzip")
        if gzip:
            self.peers.append(("gzip", [gzip]))
        pigz = shutil.which("pigz")
        if pigz:
            self.peers.append(("pigz -p 1", [pigz, "-p", "1"]))
        self.notes = []
        if not pigz:
            self.notes.append("pigz is not installed here: its rows are "
                              "left out.")
        self.sizes = {}

    def path(self, name):
        return os.path.join(self.work, name)

    # Untimed: the same work, byte for byte, and every round trip exact.
    def check_compressed(self, source, level, option, letter):
        reference = self.path("limit.gz")
        subprocess.run([self.limit, source, "%d%s" % (level, letter),
                        reference], check=True, stdout=subprocess.DEVNULL)
        self.sizes[(source, work_name(level, option), "limit")] = \
            os.path.getsize(reference)
        for name, gzc in self.gzc:
            out = self.path("%s.%d%s.gz" % (os.path.basename(source), level,
                                            letter))
            spawn([gzc] + gzc_args(level, option), source, out, ".")
            if not same_content(out, reference):
                sys.exit("%s %s writes other bytes than zlib itself" % (
                    name, " ".join(gzc_args(level, option))))
            self.sizes[(source, work_name(level, option), name)] = \
                os.path.getsize(out)
            if (level, option) != (6, "") or name != "gzc":
                os.remove(out)
        os.remove(reference)

    def check_peer(self, source, level, name, peer):
        out = self.path("peer.gz")
        spawn(peer + ["-%d" % level], source, out, ".")
        self.sizes[(source, work_name(level), name)] = os.path.getsize(out)
        os.remove(out)

    def check_decompressed(self, source, argv):
        out = self.path("round-trip")
        spawn(argv + ["-d"], source + ".6.gz", out, ".")
        if not same_content(out, source):
            sys.exit("%s -d does not give back %s" % (argv[0], source))
        os.remove(out)

    def compress_jobs(self, source, level, option, letter):
        jobs = [Job((source, work_name(level, option), name),
                    [gzc] + gzc_args(level, option), source)
                for name, gzc in self.gzc]
        jobs.append(Job((source, work_name(level, option), "limit"),
                        [self.limit, source, "%d%s" % (level, letter)],
                        stdout=self.path("limit.out")))
        return jobs

    def decompress_jobs(self, source, peers=()):
        return [Job((source, "decompress", name), argv + ["-d"],
                    source + ".6.gz")
                for name, argv in [(n, [g]) for n, g in self.gzc] +
                list(peers)]

    # --- the main table ---------------------------------------------------

    def main_table(self, inputs):
        jobs = []
        for source in inputs:
            note("checking %s" % source)
            for level in LEVELS:
                for option, letter in STRATEGIES:
                    self.check_compressed(source, level, option, letter)
                    jobs += self.compress_jobs(source, level, option, letter)
                for name, peer in self.peers:
                    self.check_peer(source, level, name, peer)
                    jobs.append(Job((source, work_name(level), name),
                                    peer + ["-%d" % level], source))
            for name, argv in [(n, [g]) for n, g in self.gzc] + self.peers:
                self.check_decompressed(source, argv)
            jobs += self.decompress_jobs(source, self.peers)
        times, peaks = run_rounds(jobs, self.args.reps, "main table")
        return times, peaks

    def print_main(self, inputs, labels, times, peaks, out):
        peer_names = [name for name, _ in self.peers]
        head = ["tool", "work", "median s", "MB/s", "× limit"] + \
            ["%s ÷ this" % p for p in peer_names] + \
            ["size %", "peak RSS MiB"]
        for source in inputs:
            size = os.path.getsize(source)
            out.append("\n### %s\n" % labels[source])
            out.append("| " + " | ".join(head) + " |")
            out.append("|" + "---|" * len(head))
            works = [work_name(l, o) for l in LEVELS for o, _ in STRATEGIES]
            works.append("decompress")
            for work in works:
                level = None if work == "decompress" else \
                    int(work.split()[1][1:])
                for tool in [n for n, _ in self.gzc] + ["limit"] + peer_names:
                    key = (source, work, tool)
                    if key not in times:
                        continue
                    t = times[key]
                    limit = times.get((source, work, "limit"))
                    row = [tool, work, "%.3f" % t, "%.0f" % (size / t / 1e6),
                           "—" if tool == "limit" else "%.3f" % (t / limit)]
                    for p in peer_names:
                        # gzip has no strategies: compare with its level.
                        peer = times.get((source, work_name(level) if level
                                          else work, p))
                        row.append("—" if tool in peer_names or not peer
                                   else "%.2f" % (peer / t))
                    packed = self.sizes.get(key)
                    row.append("%.1f" % (100 * packed / size) if packed
                               else "")
                    row.append("" if tool == "limit" and work ==
                               "decompress" else "%.2f" % (peaks[key] / 1024))
                    out.append("| " + " | ".join(row) + " |")

    # --- shape of cost ----------------------------------------------------

    def shape(self, text, sizes):
        jobs, sources = [], []
        for mib in sizes:
            source = self.path("text-%dMiB" % mib)
            prefix_file(text, source, mib * MIB)
            sources.append(source)
            self.check_compressed(source, 6, "", "")
            jobs += self.compress_jobs(source, 6, "", "")
            jobs += self.decompress_jobs(source)
        times, peaks = run_rounds(jobs, self.args.reps, "shape of cost")
        return sources, times, peaks

    def print_shape(self, sources, times, peaks, out):
        head = ["input", "tool", "compress -6 ns/B", "× limit",
                "decompress ns/B", "× limit", "peak RSS MiB -6",
                "peak RSS MiB -d"]
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---|" * len(head))
        c, d = work_name(6), "decompress"
        for source in sources:
            size = os.path.getsize(source)
            for tool in [n for n, _ in self.gzc] + ["limit"]:
                tc, td = times[(source, c, tool)], times[(source, d, tool)]
                lc, ld = times[(source, c, "limit")], times[(source, d,
                                                             "limit")]
                lim = tool == "limit"
                out.append("| %d MiB | %s | %.2f | %s | %.2f | %s | %s | %s |"
                           % (size // MIB, tool, tc * 1e9 / size,
                              "—" if lim else "%.3f" % (tc / lc),
                              td * 1e9 / size,
                              "—" if lim else "%.3f" % (td / ld),
                              "%.2f" % (peaks[(source, c, tool)] / 1024),
                              "" if lim else "%.2f" % (
                                  peaks[(source, d, tool)] / 1024)))

    # --- many small files -------------------------------------------------

    def small_files(self, text, count):
        master = self.path("small")
        packed = self.path("small-gz")
        for d in (master, packed):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        names = ["f%04d" % i for i in range(count)]
        with open(text, "rb") as f:
            for name in names:
                data = f.read(4096)
                with open(os.path.join(master, name), "wb") as out:
                    out.write(data)
                with open(os.path.join(packed, name + ".gz"), "wb") as out:
                    out.write(self.gzip_member(data))
        scratch = self.path("small-run")

        def fresh(source):
            def prepare():
                shutil.rmtree(scratch, ignore_errors=True)
                shutil.copytree(source, scratch)
            return prepare

        gz_names = [n + ".gz" for n in names]
        jobs = []
        tools = [(n, [g]) for n, g in self.gzc] + self.peers
        for name, argv in tools:
            jobs += [
                Job(("small", "in place, compress", name), argv + names,
                    cwd=scratch, prepare=fresh(master)),
                Job(("small", "in place, decompress", name),
                    argv + ["-d"] + gz_names, cwd=scratch,
                    prepare=fresh(packed)),
                Job(("small", "-c, compress", name), argv + ["-c"] + names,
                    cwd=master),
                Job(("small", "-c -d, decompress", name),
                    argv + ["-c", "-d"] + gz_names, cwd=packed),
            ]
        # One untimed pass that the in-place runs did what they say.
        for job in jobs:
            job.run()
            _, mode, tool = job.key
            if mode.startswith("in place"):
                want = gz_names if mode == "in place, compress" else names
                if sorted(os.listdir(scratch)) != want:
                    sys.exit("%s, %s: other files than expected" % (
                        tool, mode))
            job.times, job.peaks = {}, []
        times, peaks = run_rounds(jobs, self.args.reps, "small files")
        shutil.rmtree(scratch, ignore_errors=True)
        return [n for n, _ in tools], times, peaks

    @staticmethod
    def gzip_member(data):
        import zlib
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        return c.compress(data) + c.flush()

    def print_small(self, tools, times, peaks, count, out):
        peer_names = [name for name, _ in self.peers]
        head = ["mode", "tool", "µs per file"] + \
            ["%s ÷ this" % p for p in peer_names] + ["peak RSS MiB"]
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---|" * len(head))
        for mode in ("in place, compress", "in place, decompress",
                     "-c, compress", "-c -d, decompress"):
            for tool in tools:
                t = times[("small", mode, tool)]
                row = [mode, tool, "%.1f" % (t * 1e6 / count)]
                for p in peer_names:
                    row.append("—" if tool in peer_names else
                               "%.2f" % (times[("small", mode, p)] / t))
                row.append("%.2f" % (peaks[("small", mode, tool)] / 1024))
                out.append("| " + " | ".join(row) + " |")

    # --- system calls ------------------------------------------------------

    def syscalls(self, text, out):
        strace = shutil.which("strace")
        if not strace:
            self.notes.append("strace is not installed: no system call "
                              "counts.")
            return
        out.append("| tool | work | calls per MiB | read | write |")
        out.append("|---|---|---|---|---|")
        mib = os.path.getsize(text) / MIB
        tools = [(n, [g]) for n, g in self.gzc] + self.peers
        for work, stdin, extra in ((work_name(6), text, ["-6"]),
                                   ("decompress", text + ".6.gz", ["-d"])):
            for name, argv in tools:
                report = self.path("strace.txt")
                spawn([strace, "-c", "-o", report] + argv + extra, stdin,
                      "/dev/null", ".")
                counts = strace_counts(report)
                out.append("| %s | %s | %.1f | %.1f | %.1f |" % (
                    name, work, counts.get("total", 0) / mib,
                    counts.get("read", 0) / mib,
                    counts.get("write", 0) / mib))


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
        rows = [l.split() for l in f if l.startswith("cpu")
                and l[3].isdigit()]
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


def machine(cpus, pinning):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return ["- CPU: %s; `nproc`: %d" % (model, cpus),
            "- kernel: %s %s" % (platform.system(), platform.release()),
            "- load average at the start: %s" % load(),
            "- %s" % pinning]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def versions(bench):
    lines = []
    zlib = subprocess.run([bench.limit, "-V"], capture_output=True,
                          text=True).stdout.strip()
    if zlib:
        lines.append("- zlib: %s" % zlib)
    for name, argv in bench.peers:
        first = subprocess.run(argv[:1] + ["--version"], capture_output=True,
                               text=True).stdout.splitlines()
        lines.append("- %s: %s" % (name, first[0] if first else "?"))
    return lines


def variant(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError("NAME=PATH expected")
    return name, os.path.abspath(path)


def main():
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
                        "(binary: ELF files; text: the rest that is text)")
    parser.add_argument("--work", metavar="DIR",
                        help="keep inputs and scratch files here, and reuse "
                        "them (default: a temporary directory)")
    parser.add_argument("--cpu", default="auto",
                        help="CPU to pin to, 'auto' or 'none' (default auto)")
    parser.add_argument("--variant", type=variant, action="append",
                        default=[], metavar="NAME=PATH",
                        help="another gzc binary to time beside build/gzc")
    parser.add_argument("--sections", default="main,shape,small,syscalls",
                        help="which parts to run (default: all of "
                        "main,shape,small,syscalls)")
    parser.add_argument("--output", metavar="FILE",
                        help="also write the report to FILE")
    args = parser.parse_args()
    shape_sizes = [1, 16, 256]
    files = 1000
    if args.quick:
        args.size, args.reps, shape_sizes = 16, 3, [1, 16, 64]
    if args.smoke:
        args.size, args.reps, shape_sizes, files = 1, 1, [1, 2], 20
    sections = set(args.sections.split(","))

    command = " ".join(["python3", "bench/run.py"] + sys.argv[1:])
    cpus = len(os.sched_getaffinity(0))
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
    out += machine(cpus, pinning) + versions(bench)
    # The worst peak of gzc in each part, for the memory target.
    goals, worst = [], []

    text_roots = (args.corpus,) if args.corpus else TEXT_ROOTS
    binary_roots = (args.corpus,) if args.corpus else BINARY_ROOTS
    binary_kind = "files that are not text" if args.corpus else "ELF files"
    text_size = max([args.size] + (shape_sizes if "shape" in sections
                                   else [])) * MIB
    all_text = bench.path("text-all")
    text = bench.path("text")
    binary = bench.path("binary")
    forget_other_inputs(bench.path("inputs"), [all_text, text, binary], (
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

    if "main" in sections:
        times, peaks = bench.main_table([text, binary])
        out += ["", "Median of %d runs each, every command run once per "
                "repetition in a shuffled order. `× limit`: this time over "
                "the limit program's for the same work (the limit program "
                "times zlib alone, on data in memory; it does not count "
                "process start, reading or writing). `gzip ÷ this`: how many "
                "times faster than the peer at the same level (the peer has "
                "no strategies, so strategy rows compare with its plain "
                "level). `size %%`: compressed size over input size. Peak "
                "RSS: the largest maximum resident set of any run, as the "
                "kernel reports it to bench/measure, which starts each "
                "command." %
                args.reps]
        bench.print_main([text, binary], labels, times, peaks, out)
        goals = targets(bench, [text, binary], labels, times)
        worst.append(worst_peak(peaks, "main table"))
    if "shape" in sections:
        sources, times, peaks = bench.shape(all_text, shape_sizes)
        out += ["", "### Shape of cost", "",
                "Text prefixes of each size; time per input byte (median "
                "of %d) and peak memory." % args.reps, ""]
        bench.print_shape(sources, times, peaks, out)
        worst.append(worst_peak(peaks, "shape of cost"))
    if "small" in sections:
        tools, times, peaks = bench.small_files(all_text, files)
        out += ["", "### Many small files", "",
                "%d files of 4 KiB each, all in one command; time per file "
                "(median of %d)." % (files, args.reps), ""]
        bench.print_small(tools, times, peaks, files, out)
        worst.append(worst_peak(peaks, "small files"))
    if "syscalls" in sections:
        out += ["", "### System calls", "", "`strace -c` over one run on "
                "the text input, per MiB of uncompressed data.", ""]
        bench.syscalls(text, out)

    if goals or worst:
        out += ["", "### Targets", "", "| target | worst case | figure | "
                "met |", "|---|---|---|---|"] + goals
    if worst:
        kib, where = max(worst)
        out.append("| peak RSS ≤ 2.5 MiB, every mode and size | %s | %.3f "
                   "| %s |" % (where, kib / 1024, "yes" if kib <= 2.5 * 1024
                               else "no, by %.1f%%" % (
                                   100 * (kib / 1024 - 2.5) / 2.5)))
    out += ["", "Finished in %.0f s; load average at the end: %s." % (
        time.perf_counter() - started, load())]
    if bench.notes:
        out += [""] + ["- " + n for n in bench.notes]
    report = "\n".join(out) + "\n"
    sys.stdout.write(report)
    if args.output:
        with open(args.output, "w") as f:
            f.write(report)


def worst_peak(peaks, part):
    kib, key = max((v, k) for k, v in peaks.items() if k[2] == "gzc")
    return kib, "%s, %s" % (part, " ".join(
        os.path.basename(k) if k.startswith("/") else k for k in key[:2]))


def targets(bench, inputs, labels, times):
    """The issue's targets, each with the figure it was judged on."""
    lines = []

    def row(target, source, case, figure, limit, below=True):
        ok = figure <= limit if below else figure >= limit
        lines.append("| %s | %s, %s | %.3f | %s |" % (
            target, labels[source].split(":")[0], case, figure,
            "yes" if ok else "no, by %.1f%%" % (
                100 * abs(figure - limit) / limit)))

    for source in inputs:
        ratios = [(times[(source, work_name(l, o), "gzc")] /
                   times[(source, work_name(l, o), "limit")], work_name(l, o))
                  for l in LEVELS for o, _ in STRATEGIES]
        plain = [r for r in ratios if len(r[1].split()) == 2]
        row("compress -1/-6/-9 ≤ 1.03 × limit", source, max(plain)[1],
            max(plain)[0], 1.03)
        row("compress, every strategy ≤ 1.03 × limit", source,
            max(ratios)[1], max(ratios)[0], 1.03)
        row("decompress ≤ 1.10 × limit", source, "decompress",
            times[(source, "decompress", "gzc")] /
            times[(source, "decompress", "limit")], 1.10)
        if any(n == "gzip" for n, _ in bench.peers):
            row("compress -6 ≥ 1.2 × faster than gzip -6", source,
                work_name(6), times[(source, work_name(6), "gzip")] /
                times[(source, work_name(6), "gzc")], 1.2, below=False)
            row("decompress ≥ 1.7 × faster than gzip -d", source,
                "decompress", times[(source, "decompress", "gzip")] /
                times[(source, "decompress", "gzc")], 1.7, below=False)
    return lines


if __name__ == "__main__":
    main()
