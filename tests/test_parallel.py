"""Parallel compression (GZC_THREADS from 2 up): the bytes depend only on the
input, the level and the strategy; they are the scheme's, which
harness.parallel_member builds here on its own: at the default strategy
libdeflate's pieces, joined where zlib's inflate sees each one's final
block; at the other strategies zlib's blocks, one block or less the single
stream's member.
Other readers decode them. Also the setting itself, input from a pipe in
uneven pieces, and the memory a slow reader leaves the run."""

import itertools
import os
import random
import re
import shutil
import subprocess
import threading
import time
import unittest
import zlib

from harness import (BLOCK, DIR, GZC, PIECE, Case, Gz, GzcTestCase, Link,
                     Mode, TEXT, gzip_member, parallel_member, piece_size, run,
                     split_members)

SANITIZED = os.environ.get("GZC_SANITIZED") == "1"
# The benchmark's measure program: it starts the command itself, so the peak
# it reports is the command's own, not this interpreter's copy before exec.
MEASURE = os.environ.get("GZC_MEASURE")
NOISE = random.Random(11).randbytes(3 * BLOCK)
# Text that repeats across block boundaries, so the dictionary matters.
MANY = (TEXT * 7)[:5 * BLOCK + 12345]

INPUTS = [
    ("empty", b""),
    ("one byte", b"x"),
    ("a block less one", MANY[:BLOCK - 1]),
    ("one block", MANY[:BLOCK]),
    ("a block and one byte", MANY[:BLOCK + 1]),
    ("two blocks", MANY[:2 * BLOCK]),
    ("many blocks of text", MANY),
    ("random blocks", NOISE + b"tail"),
]
SETTINGS = [(1, ""), (6, ""), (7, ""), (9, ""), (6, "f"), (6, "h"),
            (6, "R"), (1, "h"), (9, "R")]
ZLIB_SETTINGS = [(level, strategy) for level, strategy in SETTINGS
                 if strategy]
# Text as long as several pieces, that repeats across their joins.
LONG = (TEXT * (5 * PIECE // len(TEXT) + 1))[:5 * PIECE + 777]
PIECE_INPUTS = [
    ("empty", b""),
    ("one byte", b"x"),
    ("a piece less one", LONG[:PIECE - 1]),
    ("one piece", LONG[:PIECE]),
    ("a piece and one byte", LONG[:PIECE + 1]),
    ("a large piece less one", LONG[:2 * PIECE - 1]),
    ("a large piece and one byte", LONG[:2 * PIECE + 1]),
    ("many pieces", LONG),
    ("incompressible", random.Random(12).randbytes(2 * PIECE + 3)),
    ("all zeros", bytes(3 * PIECE + 5)),
]
OPTION = {"": [], "f": ["-f"], "h": ["-h"], "R": ["-r"]}
THREADS = ["2", "3", "4", "8", "0"]


def compress(data, level, strategy, threads, args=()):
    r = run("gzc", ["-%d" % level] + OPTION[strategy] + list(args), "/",
            stdin=data, env={"GZC_THREADS": threads})
    if r.returncode != 0 or r.stderr:
        raise AssertionError("status %d: %r" % (r.returncode, r.stderr))
    return r.stdout


class Determinism(GzcTestCase):
    def test_every_thread_count_writes_the_scheme(self):
        for label, data in INPUTS:
            for level, strategy in SETTINGS:
                want = parallel_member(data, level, strategy)
                with self.subTest(label, level=level, strategy=strategy):
                    for threads in THREADS:
                        got = compress(data, level, strategy, threads)
                        self.assertTrue(got == want, "GZC_THREADS=%s: %d "
                                        "bytes, not the %d of the scheme" %
                                        (threads, len(got), len(want)))

    def test_pieces_at_every_thread_count(self):
        """The same bytes at 2, 4 and 15 threads, the scheme's; one member
        that zlib reads back exactly, at a size within its bounds: random
        bytes stored with a few bytes a block, zeros at 800 to 1 or better
        (deflate's best is 1032), text no larger than zlib's own at that
        level but for 1 %, pieces and all."""
        single_text = {}
        for label, data in PIECE_INPUTS:
            for level in (1, 5, 6, 9):
                want = parallel_member(data, level)
                with self.subTest(label, level=level):
                    for threads in ("2", "4", "15"):
                        got = compress(data, level, "", threads)
                        self.assertTrue(got == want, "GZC_THREADS=%s: %d "
                                        "bytes, not the %d of the scheme" %
                                        (threads, len(got), len(want)))
                    self.assertTrue(split_members(want) == [data])
                    joins = len(data) // piece_size(level) + 1
                    if label == "incompressible":
                        self.assertLessEqual(len(want), len(data) +
                                             len(data) // 10000 +
                                             64 * joins)
                    if label == "all zeros":
                        self.assertLessEqual(len(want), len(data) // 800 +
                                             64 * joins)
                    if label == "many pieces":
                        if level not in single_text:
                            single_text[level] = len(compress(
                                data, level, "", "1"))
                        self.assertLessEqual(len(want),
                                             1.01 * single_text[level])

    @unittest.skipUnless(shutil.which("gzip"), "the system's gzip is missing")
    def test_pieces_pass_the_systems_gzip(self):
        for (label, data), level in itertools.product(PIECE_INPUTS, (6, 9)):
            with self.subTest(label, level=level):
                member = compress(data, level, "", "3")
                r = subprocess.run(["gzip", "-t"], input=member,
                                   capture_output=True, check=False)
                self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_one_block_is_the_single_stream(self):
        for label, data in INPUTS[:4]:
            for level, strategy in ZLIB_SETTINGS:
                with self.subTest(label, level=level, strategy=strategy):
                    single = compress(data, level, strategy, "1")
                    self.assertEqual(single, gzip_member(data, level,
                                                         strategy))
                    self.assertEqual(compress(data, level, strategy, "4"),
                                     single)

    def test_header_is_the_single_streams(self):
        for level in range(1, 10):
            for strategy in OPTION:
                with self.subTest(level=level, strategy=strategy):
                    single = compress(b"", level, strategy, "1")
                    many = compress(MANY[:3 * BLOCK], level, strategy, "3")
                    self.assertEqual(many[:10].hex(), single[:10].hex())


class Modes(GzcTestCase):
    def test_filter_and_to_standard_output(self):
        files = {"a": MANY, "b": b"small\n", "c": NOISE, "e": b"", "d": DIR}
        env = {"GZC_THREADS": "3"}
        self.check_cases([
            Case("filter", stdin=MANY, env=env, stdout=Gz(MANY, level=6)),
            Case("a member per operand, one pool for all",
                 args=["-9", "-c", "a", "b", "c", "e", "a"], files=files,
                 env=env, stdout=Gz(MANY, b"small\n", NOISE, b"", MANY,
                                    level=9)),
            Case("a missing operand is skipped", args=["-c", "missing", "a"],
                 files=files, env=env, stdout=Gz(MANY, level=6), status=1,
                 stderr=["missing: No such file or directory"]),
            Case("a directory is a read error", args=["-c", "a", "d", "b"],
                 files=files, env=env, stdout=Gz(MANY, level=6), status=1,
                 stderr=["fread: Is a directory"]),
        ])

    def test_in_place(self):
        """The new file of each conversion gets the scheme's bytes, one pool
        serves every operand, and every in-place guarantee holds as in the
        single stream."""
        env = {"GZC_THREADS": "3"}
        self.check_cases([
            Case("files of many blocks, one block and none",
                 args=["-1", "a", "b", "e", "c"],
                 files={"a": MANY, "b": b"small\n", "c": NOISE, "e": b""},
                 env=env,
                 files_after={"a.gz": Gz(MANY, level=1),
                              "b.gz": Gz(b"small\n", level=1),
                              "c.gz": Gz(NOISE, level=1),
                              "e.gz": Gz(b"", level=1)}),
            Case("permission bits as the single stream gives them",
                 args=["a"], files={"a": Mode(MANY, 0o600)}, env=env,
                 files_after={"a.gz": Gz(MANY, level=6)},
                 modes={"a.gz": 0o600}),
            Case("an old output is replaced, a link not followed",
                 args=["a", "c"],
                 files={"a": MANY, "a.gz": b"old", "c": NOISE,
                        "c.gz": Link("victim"), "victim": b"keep"},
                 env=env, files_after={"a.gz": Gz(MANY, level=6),
                                       "c.gz": Gz(NOISE, level=6),
                                       "victim": b"keep"}),
            Case("a failure leaves everything as it was",
                 args=["a", "d"], files={"a": MANY, "d": DIR}, env=env,
                 status=1, stderr=["fread: Is a directory"],
                 files_after={"a.gz": Gz(MANY, level=6), "d": DIR}),
        ])

    @unittest.skipUnless(shutil.which("gzip"), "the system's gzip is missing")
    def test_read_by_the_systems_gzip(self):
        for level, strategy in SETTINGS:
            with self.subTest(level=level, strategy=strategy):
                member = compress(MANY + NOISE, level, strategy, "4")
                r = subprocess.run(["gzip", "-dc"], input=member,
                                   capture_output=True, check=False)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(r.stdout == MANY + NOISE)
                self.assertEqual(split_members(member), [MANY + NOISE])


class Setting(GzcTestCase):
    """GZC_THREADS: read only when compressing, refused before anything is
    touched."""

    def test_values(self):
        data = MANY[:3 * BLOCK]
        single = gzip_member(data)
        parallel = parallel_member(data)
        cpus = len(os.sched_getaffinity(0))
        for value, want in [("", single), ("1", single), ("2", parallel),
                            ("256", parallel), ("04", parallel),
                            ("0", parallel if cpus > 1 else single)]:
            with self.subTest(value=value):
                self.assertTrue(compress(data, 6, "", value) == want)

    def test_zero_counts_the_processors_it_may_run_on(self):
        """GZC_THREADS=0 under taskset starts as many threads as the count
        of the processors allowed, set by hand; the single stream where one
        is. strace counts the threads each run starts: one more per worker,
        and, where no sanitizer adds one of its own, two for two."""
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("only one processor is allowed here")
        root = self.scratch()
        source = os.path.join(root, "data")
        with open(source, "wb") as f:
            f.write(MANY)

        def started(cpus, value):
            trace = os.path.join(root, "trace")
            argv = ["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o",
                    trace, "taskset", "-c", ",".join(map(str, cpus)), GZC]
            with open(source, "rb") as f:
                r = subprocess.run(argv, stdin=f, capture_output=True,
                                   timeout=60, check=False,
                                   env={**os.environ, "GZC_THREADS": value})
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertTrue(zlib.decompress(r.stdout, 31) == MANY)
            with open(trace) as f:
                return sum(1 for line in f
                           if re.search(r"clone3?\(|clone3? resumed>", line)
                           and re.search(r"= [1-9][0-9]*$", line))

        two = allowed[:2]
        self.assertEqual(started(two, "3") - started(two, "2"), 1)
        if not SANITIZED:
            self.assertEqual(started(two, "2") - started(two, "1"), 2)
        for cpus, same_as in [(allowed[:1], "1"), (two, "2"),
                              (allowed, str(min(len(allowed), 256)))]:
            with self.subTest(cpus=len(cpus)):
                self.assertEqual(started(cpus, "0"), started(cpus, same_as))

    def test_bad_values(self):
        files = {"a": TEXT, "b.gz": gzip_member(TEXT)}
        cases = []
        for value in ["abc", "-1", "999", "257", "4x", " 4", "4 ", "+4",
                      "0x4", "1.5"]:
            message = ["{prog}: GZC_THREADS: expected a number from 0 to "
                       "256, got '%s'" % value]
            env = {"GZC_THREADS": value}
            cases += [
                Case("filter, %r" % value, stdin=TEXT, env=env, status=1,
                     stderr=message),
                Case("in place, %r: nothing created or removed" % value,
                     args=["a", "b"], files=files, env=env, status=1,
                     stderr=message),
                Case("to stdout, %r" % value, args=["-c", "a"],
                     files=files, env=env, status=1, stderr=message),
                Case("decompressing in place, %r: nothing touched" % value,
                     argv0="gunzip", args=["b.gz"], files=files, env=env,
                     status=1, stderr=message),
                Case("decompressing a filter, %r" % value, args=["-d"],
                     stdin=files["b.gz"], env=env, status=1, stderr=message),
                Case("decompressing to stdout, %r" % value,
                     args=["-d", "-c", "b.gz"], files=files, env=env,
                     status=1, stderr=message),
            ]
        self.check_cases(cases)


class Pipe(GzcTestCase):
    def test_uneven_pieces_give_the_files_bytes(self):
        data = LONG[:2 * PIECE + 12345] + NOISE
        want = parallel_member(data)
        pieces = random.Random(4)
        p = subprocess.Popen([GZC], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={**os.environ, "GZC_THREADS": "4"})

        def feed():
            at = 0
            while at < len(data):
                n = pieces.choice([1, 7, 100, 4095, 4096, 4097, 65536,
                                   BLOCK - 1, BLOCK + 1, PIECE - 1,
                                   PIECE + 1])
                p.stdin.write(data[at:at + n])
                p.stdin.flush()
                at += n
                if pieces.random() < 0.05:
                    time.sleep(0.01)
            p.stdin.close()
        writer = threading.Thread(target=feed)
        writer.start()
        got = p.stdout.read()
        writer.join()
        err = p.stderr.read()
        p.stdout.close()
        p.stderr.close()
        self.assertEqual((p.wait(timeout=60), err), (0, b""))
        self.assertTrue(got == want, "other bytes from the pipe")


@unittest.skipIf(SANITIZED, "a sanitizer's own memory hides the program's")
@unittest.skipUnless(MEASURE, "GZC_MEASURE names no measure program")
class Memory(GzcTestCase):
    def test_a_slow_reader_holds_the_pool_at_its_size(self):
        """Random input keeps every output buffer full; a reader slower
        than the workers must stop the reading, not grow memory. zlib's
        blocks (-h, -f) at most 1 MiB per thread and 2 MiB; libdeflate's
        pieces at most 8 MiB per thread and 8 MiB."""
        root = self.scratch()
        source = os.path.join(root, "noise")
        with open(source, "wb") as f:
            f.write(random.Random(9).randbytes(24 << 20))
        report = os.path.join(root, "report")
        for threads, args, mib, more in [(2, ["-1", "-h"], 1, 2),
                                         (4, ["-1", "-h"], 1, 2),
                                         (15, ["-9", "-f"], 1, 2),
                                         (2, ["-1"], 8, 8), (4, ["-6"], 8, 8),
                                         (15, ["-6"], 8, 8),
                                         (15, ["-9"], 8, 8)]:
            with self.subTest(threads=threads, args=args), \
                    open(source, "rb") as f:
                p = subprocess.Popen([MEASURE, report, GZC] + args, stdin=f,
                                     stdout=subprocess.PIPE,
                                     env={**os.environ,
                                          "GZC_THREADS": str(threads)})
                got = 0
                while True:
                    chunk = p.stdout.read(1 << 16)
                    if not chunk:
                        break
                    got += len(chunk)
                    time.sleep(0.0005)
                p.stdout.close()
                self.assertEqual(p.wait(timeout=60), 0)
                with open(report) as r:
                    fields = dict(w.split("=") for w in r.read().split())
                self.assertGreater(got, 24 << 20)
                self.assertLessEqual(int(fields["maxrss_kib"]),
                                     (threads * mib + more) << 10)


if __name__ == "__main__":
    unittest.main()
