"""Faults injected with libfiu: every failure point a run goes through fails
once, at its first, middle and last call, in each of the six ways to run the
tool, and each run must keep the promise (see promise.py) and report the
failure with the message pinned here.

libfiu's wrappers are preloaded, so they see only the calls the program and
zlib make through the dynamic linker. Calls that the C library makes inside
itself do not pass through them: the read behind fread, the write behind
fwrite and fclose, the open behind fopen and the close behind fclose never
fail here. Those are broken for real instead, with a full file system,
/dev/full and closed descriptors (test_real_faults.py).

The stdio wrappers set the stream's error indicator when they fail, as a real
failure does, so no injected failure here is one that could not happen for
real. Some failures are not reported, on purpose: the removal of the source,
whether its move aside or its unlink fails (the output is complete and in
place; the source stays), and the closing of the source and of its directory
once everything is done (they were only read).
"""

import base64
import errno
import os
import random
import subprocess
import tempfile
import unittest

import harness
from harness import (BLOCK, GZC, GzcTestCase, gz, make_tree,
                     parallel_member, piece_size, read_tree)
from promise import broken_promises, way

PRELOAD = os.environ.get("GZC_FAULT_PRELOAD", "")
# A sanitizer runtime has to come before the wrappers, and it keeps its own
# allocator, which libfiu's malloc wrapper never reaches.
SANITIZED = os.environ.get("GZC_SANITIZED") == "1"

# Large enough for a few dozen reads and writes, so that the middle call is
# neither the first nor the last.
DATA = base64.encodebytes(random.Random(3).randbytes(200000))
# With threads, three of their pieces at the default level, so that a write
# in the middle is neither the first nor the last.
PIECE = piece_size(6)
THREADED_DATA = DATA * (2 * PIECE // len(DATA) + 1)

OK = None
ENOSPC = "No space left on device"
EIO = "Input/output error"


class LATE(str):
    """A failure that comes once the output is complete and in place (the
    sync of its directory): status 1, the new output stays, and so does the
    source."""


# The failure points through which the removal of the source fails: the
# conversion succeeds and the source stays.
REMOVAL = {"gzc/renameat", "gzc/unlinkat"}

# way, failure point, errno, then what the first, middle and last call's
# failure gives: OK for status 0 with the right output, else the one line
# on standard error with status 1. A ("skipped", line) pair is an operand
# that could not be opened in to-standard-output mode: reported and skipped,
# and the run ends with status 1. The gzc/ points are the program's own
# calls that libfiu does not wrap (fail_nth.cpp).
TABLE = [
    ("compress in place", "posix/io/rw/write", errno.ENOSPC,
     ["{prog}: a.gz: " + ENOSPC] * 2 + ["{prog}: failed gzclose"]),
    ("compress in place", "posix/io/rw/write/reduce", 0, [OK] * 3),
    ("compress in place", "posix/io/oc/open", errno.EMFILE,
     ["a: Too many open files"] * 3),
    ("compress in place", "gzc/openat", errno.EMFILE,
     ["a: Too many open files"] * 2 + ["{prog}: can't gzopen a.gz"]),
    ("compress in place", "posix/io/oc/close", errno.EIO,
     ["{prog}: failed gzclose", "{prog}: a.gz: " + EIO, OK]),
    ("compress in place", "posix/stdio/rw/fread", errno.EIO,
     ["fread: " + EIO] * 3),
    ("compress in place", "posix/stdio/oc/fdopen", errno.EMFILE,
     ["a: Too many open files"] * 3),
    ("compress in place", "libc/mm/malloc", errno.ENOMEM,
     ["{prog}: can't gzopen a.gz"] + ["{prog}: out of memory"] * 2),
    ("compress in place", "gzc/fchown", errno.EIO, ["{prog}: a.gz: " + EIO] * 3),
    ("compress in place", "gzc/fchmod", errno.EIO, ["{prog}: a.gz: " + EIO] * 3),
    ("compress in place", "posix/io/sync/fsync", errno.EIO,
     ["{prog}: a.gz: " + EIO] * 2 + [LATE("{prog}: a.gz: " + EIO)]),
    ("compress in place", "linux/io/sync_file_range", errno.EIO,
     ["{prog}: a.gz: " + EIO] * 3),
    ("compress in place", "gzc/renameat", errno.ENOSPC,
     ["{prog}: a.gz: " + ENOSPC] * 2 + [OK]),
    ("compress in place", "gzc/unlinkat", errno.EBUSY, [OK] * 3),

    ("decompress in place", "posix/io/rw/read", errno.EIO,
     ["{prog}: a.gz: " + EIO] * 3),
    ("decompress in place", "posix/io/rw/read/reduce", 0, [OK] * 3),
    ("decompress in place", "posix/io/oc/open", errno.EMFILE,
     ["{prog}: can't gzopen a.gz"] * 3),
    ("decompress in place", "gzc/openat", errno.EMFILE,
     ["{prog}: can't gzopen a.gz"] * 2 + ["a.gz: Too many open files"]),
    ("decompress in place", "posix/io/oc/close", errno.EIO,
     ["{prog}: failed gzclose", "{prog}: a: " + EIO, OK]),
    ("decompress in place", "posix/stdio/rw/fwrite", errno.ENOSPC,
     ["{prog}: failed fwrite"] * 3),
    ("decompress in place", "posix/stdio/oc/fdopen", errno.EMFILE,
     ["a.gz: Too many open files"] * 3),
    ("decompress in place", "libc/mm/malloc", errno.ENOMEM,
     ["{prog}: out of memory"] * 3),
    ("decompress in place", "gzc/fchown", errno.EIO, ["{prog}: a: " + EIO] * 3),
    ("decompress in place", "gzc/fchmod", errno.EIO, ["{prog}: a: " + EIO] * 3),
    ("decompress in place", "posix/io/sync/fsync", errno.EIO,
     ["{prog}: a: " + EIO] * 2 + [LATE("{prog}: a: " + EIO)]),
    ("decompress in place", "linux/io/sync_file_range", errno.EIO,
     ["{prog}: a: " + EIO] * 3),
    ("decompress in place", "gzc/renameat", errno.ENOSPC,
     ["{prog}: a: " + ENOSPC] * 2 + [OK]),
    ("decompress in place", "gzc/unlinkat", errno.EBUSY, [OK] * 3),

    ("compress filter", "posix/io/rw/write", errno.ENOSPC,
     ["{prog}: <fd:1>: " + ENOSPC] * 2 + ["{prog}: failed gzclose"]),
    ("compress filter", "posix/io/rw/write/reduce", 0, [OK] * 3),
    ("compress filter", "posix/io/oc/close", errno.EIO,
     ["{prog}: failed gzclose"] * 3),
    ("compress filter", "posix/stdio/rw/fread", errno.EIO,
     ["fread: Input/output error"] * 3),
    ("compress filter", "libc/mm/malloc", errno.ENOMEM,
     ["{prog}: can't gzdopen stdout"] + ["{prog}: out of memory"] * 2),

    ("decompress filter", "posix/io/rw/read", errno.EIO,
     ["{prog}: <fd:0>: Input/output error"] * 3),
    ("decompress filter", "posix/io/rw/read/reduce", 0, [OK] * 3),
    ("decompress filter", "posix/io/oc/close", errno.EIO,
     ["{prog}: failed gzclose"] * 3),
    ("decompress filter", "posix/stdio/rw/fwrite", errno.ENOSPC,
     ["{prog}: failed fwrite"] * 3),
    ("decompress filter", "libc/mm/malloc", errno.ENOMEM,
     ["{prog}: out of memory"] * 3),

    ("compress to stdout", "posix/io/rw/write", errno.ENOSPC,
     ["{prog}: <fd:4>: " + ENOSPC] * 2 + ["{prog}: failed gzclose"]),
    ("compress to stdout", "posix/io/rw/write/reduce", 0, [OK] * 3),
    ("compress to stdout", "posix/io/oc/close", errno.EIO,
     ["{prog}: failed gzclose"] * 3),
    ("compress to stdout", "posix/stdio/rw/fread", errno.EIO,
     ["fread: Input/output error"] * 3),
    ("compress to stdout", "posix/io/oc/open", errno.EMFILE,
     [("skipped", "a: Too many open files")] * 3),
    ("compress to stdout", "posix/stdio/oc/fdopen", errno.EMFILE,
     [("skipped", "a: Too many open files")] * 3),
    ("compress to stdout", "libc/mm/malloc", errno.ENOMEM,
     ["{prog}: can't gzdopen stdout"] + ["{prog}: out of memory"] * 2),

    ("decompress to stdout", "posix/io/rw/read", errno.EIO,
     ["{prog}: a.gz: Input/output error"] * 3),
    ("decompress to stdout", "posix/io/rw/read/reduce", 0, [OK] * 3),
    ("decompress to stdout", "posix/io/oc/open", errno.EMFILE,
     [("skipped", "{prog}: can't gzopen a.gz")] * 3),
    ("decompress to stdout", "posix/io/oc/close", errno.EIO,
     ["{prog}: failed gzclose"] * 3),
    ("decompress to stdout", "posix/stdio/rw/fwrite", errno.ENOSPC,
     ["{prog}: failed fwrite"] * 3),
    ("decompress to stdout", "posix/stdio/oc/fdopen", errno.EMFILE,
     ["{prog}: can't fdopen stdout"] * 3),
    ("decompress to stdout", "libc/mm/malloc", errno.ENOMEM,
     ["{prog}: out of memory"] * 3),
]

# The same compressing ways with GZC_THREADS=4, where the pool of workers and
# buffers is made before any file is opened: every allocation that can fail
# is made there. A worker that cannot be started changes nothing, and nor
# does a failure to close the descriptor that grew the descriptor table, nor
# an allocation of the pool's failing: the work goes to fewer workers, with
# the same bytes.
COMPRESSING = ["compress in place", "compress filter", "compress to stdout"]
THREADED = [
    (name, point, error,
     [OK] * 3 if point == "libc/mm/malloc" else outcomes)
    for name, point, error, outcomes in TABLE if name in COMPRESSING] + [
    (name, "gzc/pthread_create", errno.EAGAIN, [OK] * 3)
    for name in COMPRESSING] + [
    # The descriptor that grows the table before the workers start.
    (name, "gzc/close_range", errno.EIO, [OK] * 3) for name in COMPRESSING]


@unittest.skipUnless(PRELOAD, "built without libfiu: install libfiu-dev "
                     "and configure again")
class InjectedFaults(GzcTestCase):
    def injected_run(self, w, point, error, at, threads=None, through=None):
        """Runs way w with the at-th call through point failing (0: none
        fails), up to the through-th if given, and GZC_THREADS set to
        threads if given; returns the run, the trees before and after, the
        input and how many calls went through the point."""
        root = self.scratch()
        data = DATA if threads is None else THREADED_DATA
        data = data if w.compressing else gz(data)
        # An old output beside the source, which a failure must leave.
        files, stdin = w.setup(data, existing=b"the old output\n")
        make_tree(root, files)
        before = read_tree(root)
        count = root + ".count"
        self.addCleanup(os.unlink, count)
        # From a pipe, reads would come in whatever pieces the writer's
        # timing gives, and the calls would not line up between runs.
        env = {**os.environ, "LD_PRELOAD": PRELOAD, "GZC_FAIL_POINT": point,
               "GZC_FAIL_AT": str(at), "GZC_FAIL_ERRNO": str(error),
               "GZC_FAIL_COUNT": count}
        if threads is not None:
            env["GZC_THREADS"] = threads
        if through is not None:
            env["GZC_FAIL_THROUGH"] = str(through)
        with tempfile.TemporaryFile() as f:
            f.write(stdin)
            f.seek(0)
            r = subprocess.run([w.argv0] + w.args, executable=GZC, cwd=root,
                               stdin=f, capture_output=True, timeout=60,
                               env=env)
        with open(count) as f:
            calls = int(f.read())
        return r, before, read_tree(root), data, calls

    def test_each_call_fails_once(self):
        """The single stream; the compressing ways say so explicitly, since
        the environment may ask for threads."""
        self.each_call_fails_once(TABLE, lambda name: "1" if name in
                                  COMPRESSING else None)

    def test_each_call_fails_once_with_threads(self):
        self.each_call_fails_once(THREADED, lambda name: "4")

    def each_call_fails_once(self, table, threads_for):
        for name, point, error, outcomes in table:
            w = way(name)
            threads = threads_for(name)
            # Left out, not skipped: a sanitized run never reaches these
            # points (see SANITIZED); the plain build, which CI runs too,
            # tries them.
            if SANITIZED and point.startswith("libc/mm/"):
                continue
            with self.subTest(way=name, point=point, threads=threads):
                calls = self.injected_run(w, point, error, 0, threads)[4]
                self.assertGreater(calls, 0, "the point is never reached")
                for at, outcome in zip([1, (calls + 1) // 2, calls],
                                       outcomes):
                    r, before, after, data, _ = self.injected_run(
                        w, point, error, at, threads)
                    where = "call %d of %d" % (at, calls)
                    skipped = isinstance(outcome, tuple)
                    if skipped:
                        # Reported and skipped, as any operand that cannot
                        # be opened: nothing written for it.
                        self.assertEqual((r.stdout, after), (b"", before),
                                         where)
                    else:
                        self.assertEqual(broken_promises(
                            w, r, before, after, data,
                            source_may_stay=point in REMOVAL,
                            late_failure=isinstance(outcome, LATE)), [],
                            where)
                    line = outcome[1] if skipped else outcome
                    want = [] if line is OK else [line.format(prog=w.argv0)]
                    self.assertEqual(r.stderr.decode().splitlines(), want,
                                     where)
                    self.assertEqual(r.returncode, 0 if line is OK else 1,
                                     where)

    def test_workers_that_cannot_start_change_no_byte(self):
        """The first, a middle, the last or every worker failing to start:
        the same member, byte for byte, as when all of them run."""
        self.assertGreater(len(THREADED_DATA), 2 * PIECE)
        want = parallel_member(THREADED_DATA)
        for name in ["compress filter", "compress to stdout"]:
            w = way(name)
            calls = self.injected_run(w, "gzc/pthread_create", 0, 0, "4")[4]
            # A sanitizer's runtime may start a thread of its own.
            self.assertGreaterEqual(calls, 4, name)
            middle = (calls + 1) // 2
            for at, through in [(1, 1), (middle, middle), (calls, calls),
                                (1, calls - 1), (1, calls)]:
                with self.subTest(way=name, failing=(at, through)):
                    r = self.injected_run(w, "gzc/pthread_create", 0, at, "4",
                                          through)[0]
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertTrue(r.stdout == want, "other bytes")


# A /proc/meminfo, how long each fsync takes, and whether the kernel's
# asynchronous I/O is there, for each way a group is made durable: one
# syncfs while little else is dirty; the fsyncs of all its files at once
# while a syncfs would wait for gigabytes; without asynchronous I/O, an
# fsync of each file in turn; and fsyncs that come to cost more than the
# syncfs which 16 MiB of dirty data foretells, so that the first file is
# fsynced and the others get a syncfs.
NINE_GB = "MemTotal: 1000000 kB\nDirty: 9000000 kB\nWriteback: 0 kB\n"
MEMINFO = {"syncfs": ("MemTotal: 1000000 kB\nDirty: 0 kB\nWriteback: 0 kB\n",
                      0, True),
           "fsync together": (NINE_GB, 0, True),
           "fsync each": (NINE_GB, 0, False),
           "fsync, then syncfs": ("MemTotal: 1000000 kB\nDirty: 16384 kB\n"
                                  "Writeback: 0 kB\n", 20, False)}
# The fsyncs (files, then the two directories), syncfs calls, asynchronous
# fsyncs and their submissions that each way makes on that group, which
# lies on one file system.
CALLS = {"syncfs": {"posix/io/sync/fsync": 2, "gzc/syncfs": 1,
                    "gzc/io_setup": 0, "gzc/aio_fsync": 0},
         "fsync together": {"posix/io/sync/fsync": 2, "gzc/syncfs": 0,
                            "gzc/io_setup": 1, "gzc/io_submit": 1,
                            "gzc/aio_fsync": 3},
         "fsync each": {"posix/io/sync/fsync": 5, "gzc/syncfs": 0,
                        "gzc/io_setup": 0, "gzc/aio_fsync": 0},
         "fsync, then syncfs": {"posix/io/sync/fsync": 3, "gzc/syncfs": 1,
                                "gzc/io_setup": 0, "gzc/aio_fsync": 0}}
AIO_AFTER_SETUP = {"gzc/io_submit", "gzc/io_getevents", "gzc/aio_fsync"}
GROUP = {"a": DATA, "sub/b": DATA[:50000], "c": DATA[:3000]}


@unittest.skipUnless(PRELOAD, "built without libfiu: install libfiu-dev "
                     "and configure again")
class GroupFaults(GzcTestCase):
    """A group of three conversions in two directories, with the calls of
    its commit failing at the first, a middle and the last call: the
    write-back start, each sync, each rename, the directory syncs. Every
    operand ends converted or untouched; one whose output was renamed
    before the failure keeps its source beside it; no new file stays. An
    asynchronous I/O that cannot be set up or submitted leaves the files to
    the plain fsyncs, and the run succeeds."""

    TABLE = [
        ("linux/io/sync_file_range", errno.EIO),
        ("posix/io/sync/fsync", errno.EIO),
        ("gzc/syncfs", errno.EIO),
        ("gzc/renameat", errno.ENOSPC),
        ("gzc/io_setup", errno.EAGAIN),
        ("gzc/io_submit", errno.EAGAIN),
        ("gzc/io_getevents", errno.EINVAL),
        ("gzc/aio_fsync", errno.EIO),
    ]

    def group_run(self, compressing, durable, point, error, at):
        root = self.scratch()
        files = GROUP if compressing else {k + ".gz": gz(v)
                                           for k, v in GROUP.items()}
        make_tree(root, files)
        count, meminfo = root + ".count", root + ".meminfo"
        self.addCleanup(os.unlink, count)
        self.addCleanup(os.unlink, meminfo)
        text, delay, aio = MEMINFO[durable]
        with open(meminfo, "w") as f:
            f.write(text)
        env = {**os.environ, "LD_PRELOAD": PRELOAD, "GZC_FAIL_POINT": point,
               "GZC_FAIL_AT": str(at), "GZC_FAIL_ERRNO": str(error),
               "GZC_FAIL_COUNT": count, "GZC_MEMINFO": meminfo,
               "GZC_FSYNC_DELAY_MS": str(delay)}
        if not aio:
            env["GZC_NO_AIO"] = "1"
        argv0 = "gzc" if compressing else "gunzip"
        r = subprocess.run([argv0] + sorted(files), executable=GZC, cwd=root,
                           capture_output=True, timeout=60, env=env)
        with open(count) as f:
            return r, read_tree(root), int(f.read())

    def test_each_call_of_the_commit_fails(self):
        for compressing in (True, False):
            for durable in MEMINFO:
                for point, error in self.TABLE:
                    # Where no asynchronous I/O is set up, its other calls
                    # have nothing to fail: io_setup's count shows it.
                    if point in AIO_AFTER_SETUP and \
                            CALLS[durable]["gzc/io_setup"] == 0:
                        continue
                    with self.subTest(compressing=compressing,
                                      durable=durable, point=point):
                        self.fail_each(compressing, durable, point, error)

    def fail_each(self, compressing, durable, point, error):
        calls = self.group_run(compressing, durable, point, error, 0)[2]
        if point in CALLS[durable]:
            self.assertEqual(calls, CALLS[durable][point],
                             "not the way meant")
        if calls == 0:
            return
        self.assertGreater(calls, 0, "the point is never reached")
        for at in sorted({1, (calls + 1) // 2, calls}):
            r, after, _ = self.group_run(compressing, durable, point, error,
                                         at)
            where = "call %d of %d" % (at, calls)
            self.assertEqual([k for k in after if ".gzc-" in k], [], where)
            states = []
            for name, data in sorted(GROUP.items()):
                source, output = (name, name + ".gz") if compressing else \
                    (name + ".gz", name)
                packed = gz(data)
                kept = after.get(source) == (data if compressing else packed)
                out = after.get(output)
                right = out is not None and (
                    harness.split_members(out) == [data] if compressing
                    else out == data)
                self.assertTrue(kept or right, "%s: %s lost" % (where, name))
                if out is not None:
                    self.assertTrue(right, "%s: %s wrong" % (where, output))
                states.append("both" if kept and right else
                              "converted" if right else "untouched")
            err = r.stderr.decode().splitlines()
            prog = "gzc" if compressing else "gunzip"
            outputs = [n + ".gz" if compressing else n for n in GROUP]
            if r.returncode == 0:
                self.assertEqual(err, [], where)
                # Only a failed move aside of a source leaves it.
                self.assertTrue(point == "gzc/renameat" or
                                "both" not in states, where)
                self.assertNotIn("untouched", states, where)
            else:
                self.assertEqual(r.returncode, 1, where)
                self.assertIn(err, [["%s: %s: %s" % (
                    prog, o, os.strerror(error))] for o in outputs], where)
                # The write-back starts as each copy ends: a failure there
                # is that operand's, and those before it end converted.
                self.assertEqual(states, ["converted"] * (at - 1) + [
                    "untouched"] * (3 - at + 1) if point.startswith(
                        "linux/") else [s for s in states
                                        if s != "converted"], where)


@unittest.skipUnless(PRELOAD, "built without libfiu: install libfiu-dev "
                     "and configure again")
class ManyOperandFaults(GzcTestCase):
    """Eight operands in place on four threads, where several are in flight
    at once and each is read from its own descriptor: a call failing at
    its first, a middle and its last time. The failure's one message, the
    operands before the failing one converted, it and the later ones
    untouched, no new file left."""

    FILES = {"f%d" % i: DATA[:i * 9000] for i in range(8)}
    # point, errno, the message
    TABLE = [
        ("posix/io/rw/read", errno.EIO, r"^fread: Input/output error$"),
        ("gzc/openat", errno.EMFILE,
         r"^(f\d: Too many open files|gzc: can't gzopen f\d\.gz)$"),
        ("posix/io/rw/write", errno.ENOSPC,
         r"^gzc: (f\d\.gz: No space left on device|failed gzclose)$"),
    ]

    def run_at(self, point, error, at):
        root = self.scratch()
        make_tree(root, self.FILES)
        count = root + ".count"
        self.addCleanup(os.unlink, count)
        env = {**os.environ, "LD_PRELOAD": PRELOAD, "GZC_FAIL_POINT": point,
               "GZC_FAIL_AT": str(at), "GZC_FAIL_ERRNO": str(error),
               "GZC_FAIL_COUNT": count, "GZC_THREADS": "4"}
        r = subprocess.run(["gzc"] + sorted(self.FILES), executable=GZC,
                           cwd=root, capture_output=True, timeout=60, env=env)
        with open(count) as f:
            return r, read_tree(root), int(f.read())

    def test_table(self):
        for point, error, message in self.TABLE:
            with self.subTest(point=point):
                calls = self.run_at(point, error, 0)[2]
                self.assertGreater(calls, 0, "the point is never reached")
                for at in sorted({1, (calls + 1) // 2, calls}):
                    r, after, _ = self.run_at(point, error, at)
                    where = "call %d of %d" % (at, calls)
                    states = []
                    for name, data in sorted(self.FILES.items()):
                        out = after.get(name + ".gz")
                        if name in after:
                            self.assertEqual(after[name], data, where)
                            self.assertIsNone(out, where)
                            states.append("untouched")
                        else:
                            self.assertEqual(harness.split_members(out),
                                             [data], where)
                            states.append("converted")
                    self.assertEqual([k for k in after if ".gzc-" in k], [],
                                     where)
                    if r.returncode == 0:
                        # The read that finds the end of an input, or the
                        # meminfo of the commit, may fail unseen.
                        self.assertEqual(r.stderr, b"", where)
                        self.assertNotIn("untouched", states, where)
                        continue
                    self.assertEqual(r.returncode, 1, where)
                    lines = r.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, where)
                    self.assertRegex(lines[0], message, where)
                    # One after another: a run of converted, then the rest.
                    self.assertEqual(states, sorted(states), where)
                    self.assertIn("untouched", states, where)


if __name__ == "__main__":
    harness.main()
