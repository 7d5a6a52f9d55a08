"""Measuring: the inputs, the timed commands and the untimed checks.

Commands that do the same work (one input, one level, or decompressing) form
a block. Each repetition runs every block once, the blocks and the commands
within each block in a new order, so that the commands of a block run back
to back and a slow spell of the machine falls on all of them alike.

What a block measures is kept as plain data for the run's JSON document:
blocks[block][tool] = {"s": [seconds, one per repetition],
                       "kib": [peak resident set, one per repetition]}.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

MIB = 1 << 20

# The reference command of a block runs a second time under this suffix,
# as a separate command: how far the two medians differ is the noise that
# the report judges its targets against.
AGAIN = ", again"


def note(message):
    print(message, file=sys.stderr, flush=True)


# --- inputs ---------------------------------------------------------------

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


def random_file(path, size):
    """Random bytes do not compress: every output buffer is full, the worst
    case for the memory that compressing holds."""
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.write(random.Random(9).randbytes(size))


# --- checks ---------------------------------------------------------------

def fresh_copy(source, scratch, settle, then=None):
    """What prepares each in-place run: scratch made again as a copy of
    source; the copy written out first where settle says ("all": sync
    the machine; "copy": only the copy, so that another writer's dirty
    data stays as it is; None: not at all, since nothing is timed); and
    then called last."""
    def prepare():
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(source, scratch)
        # What the copy left to write is not the run's to wait for.
        if settle == "all":
            os.sync()
        elif settle == "copy":
            for name in os.listdir(scratch) + [os.curdir]:
                fd = os.open(os.path.join(scratch, name), os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
        if then:
            then()
    return prepare


def same_content(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MIB), fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def decodes_to(packed, source):
    """Whether the gzip file packed decodes, all its members, to exactly
    source: checked by Python's zlib, which no tool timed here shares."""
    with open(packed, "rb") as fp, open(source, "rb") as fs:
        data = fp.read()
        while data:
            d = zlib.decompressobj(31)
            plain = d.decompress(data)
            if not d.eof or plain != fs.read(len(plain)):
                return False
            data = d.unused_data
        return not fs.read(1)


# --- running --------------------------------------------------------------

class Runner:
    """Starts commands through the build's measure program, which reports
    each one's wall time and peak resident set."""

    def __init__(self, measure):
        self.measure = measure

    def spawn(self, argv, stdin="/dev/null", stdout="/dev/null", cwd=".",
              env=None, cpus=None):
        """Runs argv with the given files as standard input and output, env
        added to the environment and, with cpus, on those CPUs only;
        returns the wall seconds and the peak resident set in KiB. A
        command that fails ends the run."""
        report = os.path.join(tempfile.gettempdir(),
                              "gzc-bench-%d" % os.getpid())
        with open(stdin, "rb") as fin, open(stdout, "wb") as fout, \
                tempfile.TemporaryFile() as err:
            status = subprocess.run(
                [self.measure, report] + argv, stdin=fin, stdout=fout,
                stderr=err, cwd=cwd, env={**os.environ, **(env or {})},
                preexec_fn=(lambda: os.sched_setaffinity(0, cpus))
                if cpus else None).returncode
            err.seek(0)
            message = err.read().decode(errors="replace")
        fields = {}
        if os.path.exists(report):
            fields = key_values(report)
            os.remove(report)
        if status != 0:
            sys.exit("failed with status %d: %s\n%s" % (
                status, " ".join(argv), message))
        return fields["seconds"], int(fields["maxrss_kib"])


def key_values(path):
    with open(path) as f:
        return {k: float(v) for k, v in
                (w.split("=") for w in f.read().split())}


class Job:
    """One command of a block. prepare() runs untimed before each run. With
    reports, the command prints its own times (the limit program): reports
    maps each tool it stands for to the field that holds its time. cpus,
    a set or a function that gives one when the command starts, is where
    it may run."""

    def __init__(self, block, tool, argv, stdin="/dev/null", cwd=".",
                 prepare=None, stdout="/dev/null", reports=None, env=None,
                 cpus=None):
        self.block = block
        self.tool = tool
        self.argv = argv
        self.stdin = stdin
        self.stdout = stdout
        self.cwd = cwd
        self.prepare = prepare
        self.reports = reports
        self.env = env
        self.cpus = cpus

    def again(self):
        """The same command as a tool of its own: the block's noise."""
        twin = Job(self.block, self.tool + AGAIN, self.argv, self.stdin,
                   self.cwd, self.prepare, self.stdout, None, self.env,
                   self.cpus)
        return twin

    def run(self, runner, blocks):
        if self.prepare:
            self.prepare()
        cpus = self.cpus() if callable(self.cpus) else self.cpus
        seconds, peak = runner.spawn(self.argv, self.stdin, self.stdout,
                                     self.cwd, self.env, cpus)
        if self.reports:
            fields = key_values(self.stdout)
            for tool, field in self.reports.items():
                add(blocks, self.block, tool, fields[field], peak)
        else:
            add(blocks, self.block, self.tool, seconds, peak)


def add(blocks, block, tool, seconds, kib):
    runs = blocks.setdefault(block, {}).setdefault(tool, {"s": [],
                                                          "kib": []})
    runs["s"].append(seconds)
    runs["kib"].append(kib)


def run_blocks(runner, jobs, reps, label, before_block=None):
    """Every job reps times, block by block in a shuffled order, calling
    before_block before each; returns the blocks' measurements."""
    grouped = {}
    for job in jobs:
        grouped.setdefault(job.block, []).append(job)
    order = list(grouped)
    blocks = {}
    for rep in range(reps):
        shuffle = random.Random(rep)
        shuffle.shuffle(order)
        started = time.perf_counter()
        for block in order:
            if before_block:
                before_block()
            members = list(grouped[block])
            shuffle.shuffle(members)
            for job in members:
                job.run(runner, blocks)
        note("%s: repetition %d of %d, %.0f s" % (
            label, rep + 1, reps, time.perf_counter() - started))
    return blocks


class Writer:
    """Another process that keeps about mib MiB of the work directory's file
    system dirty: it rewrites one file of that size in place, over and over,
    so that its pages stay dirty until a writeback takes them, and are
    dirtied again at once. One that truncates its file would drop them
    unwritten at every pass. /proc/meminfo's Dirty is sampled meanwhile,
    to show what it held."""

    def __init__(self, directory, mib):
        self.path = os.path.join(directory, "writer")
        self.mib = mib
        self.process = subprocess.Popen(
            ["sh", "-c", "while :; do dd if=/dev/zero of=\"$0\" bs=1M "
             "count=%d conv=notrunc status=none; done" % mib, self.path],
            start_new_session=True)
        # Its first pass makes the file: only then is it all dirty.
        while not os.path.exists(self.path) or \
                os.path.getsize(self.path) < mib * MIB:
            if self.process.poll() is not None:
                sys.exit("the writer ended with status %d" %
                         self.process.returncode)
            time.sleep(0.1)
        self.dirty_kib = []
        self.sampling = threading.Event()
        self.sampler = threading.Thread(target=self.sample)
        self.sampler.start()

    def wait_dirty(self):
        """Waits, for up to ten seconds, until the machine holds dirty
        again nine tenths of what the writer keeps: a sync just wrote it
        out."""
        for _ in range(100):
            if meminfo("Dirty") >= 0.9 * self.mib * 1024:
                return
            time.sleep(0.1)

    def sample(self):
        while not self.sampling.wait(0.5):
            self.dirty_kib.append(meminfo("Dirty"))

    def stop(self):
        """Ends the writer; returns the Dirty samples, in KiB."""
        self.sampling.set()
        self.sampler.join()
        os.killpg(self.process.pid, 9)
        self.process.wait()
        if os.path.exists(self.path):
            os.remove(self.path)
        return self.dirty_kib


def meminfo(field):
    """A field of /proc/meminfo, in KiB."""
    with open("/proc/meminfo") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == field:
                return int(value.split()[0])
    return 0


def callgrind(valgrind, options, argv, stdin="/dev/null"):
    """Instructions in user space that callgrind counts for argv."""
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


# --- the machine ----------------------------------------------------------

def cpu_idle():
    with open("/proc/stat") as f:
        rows = [line.split() for line in f
                if line.startswith("cpu") and line[3].isdigit()]
    return {int(r[0][3:]): int(r[4]) + int(r[5]) for r in rows}


def least_busy(allowed, seconds):
    """The CPU of allowed that was idle longest over the next seconds."""
    before = cpu_idle()
    time.sleep(seconds)
    after = cpu_idle()
    return max(sorted(allowed),
               key=lambda c: after.get(c, 0) - before.get(c, 0))


def load():
    """The load average over the last minute."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class LoadSampler:
    """The load average read every few seconds while a section runs, so
    that the report can say how busy the machine was over that section
    alone, not only at its ends."""

    def __init__(self, seconds=2.0):
        self.samples = [load()]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, args=(seconds,),
                                       daemon=True)
        self.thread.start()

    def sample(self, seconds):
        while not self.done.wait(seconds):
            self.samples.append(load())

    def stop(self):
        """The start, end, lowest and highest of the readings."""
        self.done.set()
        self.thread.join()
        self.samples.append(load())
        return {"start": self.samples[0], "end": self.samples[-1],
                "min": min(self.samples), "max": max(self.samples),
                "samples": len(self.samples)}


def cache_value(build, name):
    """A setting of a build, as CMake's cache holds it; "" if none."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return ""


def first_line(argv):
    """The first line a command prints, on either stream: a version."""
    try:
        r = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return "?"
    lines = (r.stdout or r.stderr).splitlines()
    return lines[0].strip() if lines else "?"
