"""Runs broken for real: a file system that fills up in the middle of an
in-place conversion, a disk that fails once the data is written back to it
(where the sync finds it), a rename that a sticky directory refuses, a
standard output that is full, closed, or a pipe whose reader goes away, and
operands that are directories, missing or reached through a regular file. /dev/full and closed standard output in filter and
to-standard-output mode are pinned in test_filter.py and test_to_stdout.py;
here they meet in-place mode, which must not need standard output at all."""

import base64
import contextlib
import os
import random
import resource
import shutil
import signal
import subprocess
import unittest

import harness
from harness import (CLOSED, DIR, FULL, GZC, Case, Gz, GzcTestCase,
                     TEXT, gz, gzip_member, make_tree, mismatch,
                     parallel_member, piece_size, read_tree, run)
from promise import PROG, broken_promises, run_and_judge, way

NOISE = random.Random(5).randbytes(1 << 20)
# The threads' piece at the default level; more than two of them.
PIECE = piece_size(6)
PIECES_NOISE = random.Random(6).randbytes(2 * PIECE + 400000)
FS_SIZE = 64 * 1024


@contextlib.contextmanager
def small_file_system(test, size):
    """A tmpfs of size bytes mounted for the duration, or the test skipped
    where mounting is not allowed."""
    root = test.scratch()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size,
                        "tmpfs", root], capture_output=True, check=False)
    if r.returncode != 0:
        # The same reason for every case, so that the skip report adds
        # them up: mount's first line, without the scratch path.
        why = r.stderr.decode().replace(root, "DIR").splitlines()
        test.skipTest("cannot mount a tmpfs: %s" % (
            why[0] if why else "status %d" % r.returncode))
    try:
        yield root
    finally:
        subprocess.run(["umount", root], check=True)


def checked(test, argv, what):
    """Runs a set-up command; the test is skipped where it cannot run."""
    r = subprocess.run(argv, capture_output=True, check=False, text=True)
    if r.returncode != 0:
        why = r.stderr.splitlines()
        test.skipTest("cannot %s: %s" % (what, why[0] if why else
                                          "status %d" % r.returncode))
    return r.stdout.strip()


@contextlib.contextmanager
def disk_that_fails_when_written(test, room):
    """An ext4 file system on a loop device whose image lies on a tmpfs of
    room bytes: writes go into the page cache as usual, and fail only when
    they are written back to the disk, as on a failing disk. What was synced
    before the run is safe on the image."""
    with small_file_system(test, room) as back:
        image = os.path.join(back, "disk")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        checked(test, ["mkfs.ext4", "-q", "-F", "-O", "^has_journal", image],
                "make a file system")
        device = checked(test, ["losetup", "--find", "--show", image],
                         "set up a loop device")
        try:
            root = test.scratch()
            checked(test, ["mount", "-o", "errors=continue", device, root],
                    "mount a loop device")
            try:
                yield root
            finally:
                subprocess.run(["umount", root], check=True)
        finally:
            subprocess.run(["losetup", "--detach", device], check=True)


class FullFileSystem(GzcTestCase):
    """The source and its output share a 64 KiB file system; the sizes move
    the moment it fills from the first write to the trailer, and past it."""

    def convert_on_small_fs(self, w, data, expected_status, messages,
                            existing=None):
        with small_file_system(self, FS_SIZE) as root:
            r, _, problems = run_and_judge(w, data, root, existing)
        label = "%s, %d bytes%s" % (w.name, len(data),
                                    ", over an old output" if existing
                                    else "")
        self.assertEqual(problems, [], label)
        self.assertEqual(r.returncode, expected_status, label)
        lines = r.stderr.decode().splitlines()
        self.assertTrue(len(lines) == expected_status and set(lines) <=
                        {m.format(prog=w.argv0) for m in messages},
                        "%s: %r" % (label, lines))

    def test_compressing_in_place(self):
        # Random bytes do not compress: the output is as large as the source.
        messages = ["{prog}: a.gz: No space left on device",
                    "{prog}: failed gzclose"]
        for size, status in [(20000, 0), (32000, 0), (32760, 1), (36000, 1),
                             (48000, 1), (60000, 1)]:
            with self.subTest(size=size):
                self.convert_on_small_fs(way("compress in place"),
                                         NOISE[:size], status, messages)
        # An old output takes room too, and must survive the failure.
        for size, status in [(20000, 0), (32000, 1), (48000, 1)]:
            with self.subTest(size=size, existing=True):
                self.convert_on_small_fs(way("compress in place"),
                                         NOISE[:size], status, messages,
                                         existing=NOISE[-4000:])

    def test_decompressing_in_place(self):
        messages = ["{prog}: failed fwrite", "{prog}: failed fclose"]
        # Repeats within the library's window: the source takes one page.
        plain = TEXT[:8192] * 1000
        for size, status in [(20000, 0), (56000, 0), (62000, 1), (100000, 1),
                             (5 << 20, 1)]:
            with self.subTest(size=size):
                self.convert_on_small_fs(way("decompress in place"),
                                         gz(plain[:size]), status, messages)
        for size, status in [(20000, 0), (60000, 1), (100000, 1)]:
            with self.subTest(size=size, existing=True):
                self.convert_on_small_fs(way("decompress in place"),
                                         gz(plain[:size]), status, messages,
                                         existing=NOISE[:4000])


class FailingDisk(GzcTestCase):
    """The new output's data cannot reach the disk: the sync of the file
    reports it, the new file goes, and the source and the old output,
    synced before the run, stay as they were."""

    def test_both_directions(self):
        table = [(way("compress in place"),
                  random.Random(6).randbytes(3500000), "a.gz"),
                 (way("decompress in place"), gz(TEXT[:8192] * 1000), "a")]
        for w, data, output in table:
            with self.subTest(w.name), \
                    disk_that_fails_when_written(self, 6 << 20) as root:
                files, _ = w.setup(data, existing=b"the old output\n")
                make_tree(root, files)
                os.sync()
                before = read_tree(root)
                r = run(w.argv0, w.args, root)
                after = read_tree(root)
                self.assertEqual(broken_promises(w, r, before, after, data),
                                 [])
                self.assertEqual(r.returncode, 1)
                self.assertIn(r.stderr.decode(), [
                    "%s: %s: %s\n" % (w.argv0, output, e)
                    for e in ("No space left on device",
                              "Input/output error")])


    def test_several_files_in_a_group(self):
        """The group's data is made durable before anything is renamed:
        the failing file is named, and no operand is converted."""
        noise = random.Random(7)
        data = {n: noise.randbytes(900000) for n in ("a", "b", "c", "d")}
        for label, args, files, outputs in [
                ("compress", sorted(data), data,
                 {n + ".gz": n for n in data}),
                ("decompress", ["-d"] + [n + ".gz" for n in sorted(data)],
                 {n + ".gz": gz(v) for n, v in data.items()},
                 {n: n + ".gz" for n in data})]:
            with self.subTest(label), \
                    disk_that_fails_when_written(self, 6 << 20) as root:
                make_tree(root, {"small": b"a small file\n", **files})
                os.sync()
                before = read_tree(root)
                r = run("gunzip" if "-d" in args else PROG,
                        ["small"] + args if "-d" not in args else args,
                        root)
                after = read_tree(root)
                self.assertEqual(r.returncode, 1)
                self.assertIn(r.stderr.decode(), [
                    "%s: %s: %s\n" % ("gunzip" if "-d" in args else PROG,
                                      o, e) for o in
                    list(outputs) + ["small.gz"]
                    for e in ("No space left on device",
                              "Input/output error")])
                self.assertEqual(after, before)


class RenameRefused(GzcTestCase):
    """In a sticky directory, an ordinary user may not replace another
    user's file: the rename fails for real, after all the work, and must
    leave everything as it was."""

    @unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
    def test_sticky_directory(self):
        nobody = 65534
        bindir = self.scratch()
        os.chmod(bindir, 0o755)
        program = shutil.copy(GZC, bindir)
        for w, data, output in [(way("compress in place"), TEXT, "a.gz"),
                                (way("decompress in place"), gz(TEXT), "a")]:
            with self.subTest(w.name):
                root = self.scratch()
                os.chmod(root, 0o1777)
                files, _ = w.setup(data, existing=b"root's own\n")
                make_tree(root, files)
                os.chown(os.path.join(root, w.source), nobody, nobody)
                before = read_tree(root)
                r = run(w.argv0, w.args, root, uid=nobody, executable=program)
                after = read_tree(root)
                self.assertEqual(broken_promises(w, r, before, after, data),
                                 [])
                self.assertEqual(r.stderr.decode(), "%s: %s: %s\n" % (
                    w.argv0, output, "Operation not permitted"))


class FileSizeLimit(GzcTestCase):
    """Under ulimit -f, the write past the limit fails with EFBIG and is
    reported as any failed write: its new file goes, the operands before it
    end converted and those after it untouched."""

    def limit(self):
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    def test_both_directions(self):
        for label, args, files, message in [
                ("compress", ["a"], {"a": PIECES_NOISE},
                 "gzc: a.gz: File too large"),
                ("decompress", ["-d", "a.gz"],
                 {"a.gz": gz(TEXT * 20), "a": b"old"}, "gzc: failed fwrite")]:
            with self.subTest(label):
                root = self.scratch()
                make_tree(root, files)
                before = read_tree(root)
                r = subprocess.run([PROG] + args, executable=GZC, cwd=root,
                                   capture_output=True, preexec_fn=self.limit,
                                   timeout=60, check=False)
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, message + "\n"))
                self.assertEqual(read_tree(root), before)

    def test_30_operands_before_and_50_after(self):
        small = {"a%02d" % i: TEXT[:3000 + i] for i in range(30)}
        later = {"z%02d" % i: TEXT[:2000 + i] for i in range(50)}
        for label, args, files, big, after, message in [
                ("compress", sorted(small) + ["big"] + sorted(later),
                 {**small, "big": PIECES_NOISE, **later},
                 {"big": PIECES_NOISE},
                 {**{k + ".gz": Gz(v) for k, v in small.items()}, **later},
                 "gzc: big.gz: File too large"),
                ("decompress", ["-d"] + [k + ".gz" for k in sorted(small)] +
                 ["big.gz"] + [k + ".gz" for k in sorted(later)],
                 {**{k + ".gz": gz(v) for k, v in small.items()},
                  "big.gz": gz(TEXT * 20),
                  **{k + ".gz": gz(v) for k, v in later.items()}},
                 {"big.gz": gz(TEXT * 20)},
                 {**small, **{k + ".gz": gz(v) for k, v in later.items()}},
                 "gzc: failed fwrite")]:
            with self.subTest(label):
                root = self.scratch()
                make_tree(root, files)
                r = subprocess.run([PROG] + args, executable=GZC, cwd=root,
                                   capture_output=True, preexec_fn=self.limit,
                                   timeout=60, check=False)
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, message + "\n"))
                want = {**after, **big}
                now = read_tree(root)
                self.assertEqual(sorted(now), sorted(want))
                for name, value in want.items():
                    self.assertIsNone(mismatch(value, now[name]), name)


    def test_filter_and_to_standard_output(self):
        """Standard output on a file past the limit: the write fails as in
        place, never SIGXFSZ's status 153, at every thread count; what was
        written is the start of the whole output."""
        source_dir = self.scratch()
        whole = {False: parallel_member(PIECES_NOISE), True: TEXT * 20}
        compressed = gz(TEXT * 20)
        for name, args, stdin, message in [
                ("filter", [], PIECES_NOISE,
                 "{prog}: <fd:1>: File too large"),
                ("to stdout", ["-c", "a"], b"",
                 "{prog}: <fd:4>: File too large"),
                ("filter, decompressing", ["-d"], compressed,
                 "{prog}: failed fwrite"),
                ("to stdout, decompressing", ["-d", "-c", "a.gz"], b"",
                 "{prog}: failed fwrite")]:
            for threads in ["1", "2", "4", "15"]:
                with self.subTest(name, threads=threads):
                    make_tree(source_dir,
                              {"a": PIECES_NOISE, "a.gz": compressed})
                    out = os.path.join(self.scratch(), "out")
                    with open(out, "wb") as f:
                        r = subprocess.run(
                            [PROG] + args, executable=GZC, cwd=source_dir,
                            input=stdin, stdout=f, stderr=subprocess.PIPE, preexec_fn=self.limit,
                            timeout=60, check=False,
                            env={**os.environ, "GZC_THREADS": threads})
                    self.assertEqual((r.returncode, r.stderr.decode()
                                      .splitlines()),
                                     (1, [message.format(prog=PROG)]))
                    with open(out, "rb") as f:
                        written = f.read()
                    self.assertEqual(len(written), 65536)
                    if "-d" in args:
                        self.assertTrue(whole[True].startswith(written))
                    elif threads == "1":
                        self.assertTrue(gzip_member(PIECES_NOISE).startswith(
                            written))
                    else:
                        self.assertTrue(whole[False].startswith(written))


class PoolsShort(GzcTestCase):
    """A pool that cannot get its memory (ulimit -v) or its threads
    (ulimit -u) leaves its inputs to the single stream or to fewer
    threads: the single stream's output, words and end state, never "out
    of memory"."""

    def test_memory_and_threads(self):
        data = base64.b64encode(random.Random(7).randbytes(3 << 20))
        big = gz(data)
        small = gz(b"small\n")
        nobody = 65534

        def address_space(kib):
            return lambda: resource.setrlimit(
                resource.RLIMIT_AS, (kib << 10, kib << 10))

        def processes():
            os.setgroups([])
            os.setgid(nobody)
            os.setuid(nobody)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        for name, args, files, limit, stdout, after in [
                ("-d -c, ulimit -v 40000", ["-d", "-c", "big.gz"],
                 {"big.gz": big}, address_space(40000), data, None),
                ("-c, ulimit -v 40000", ["-c", "a"], {"a": data},
                 address_space(40000), None, None),
                ("several in place, ulimit -v 100000",
                 ["-d", "s1.gz", "s2.gz", "x.gz", "s3.gz"],
                 {"s1.gz": big, "s2.gz": big, "x.gz": small, "s3.gz": big},
                 address_space(100000), b"",
                 {"s1": data, "s2": data, "x": b"small\n", "s3": data}),
                ("-d -c, ulimit -u 1", ["-d", "-c", "s1.gz", "x.gz"],
                 {"s1.gz": big, "x.gz": small}, processes,
                 data + b"small\n", None),
                ("in place, ulimit -u 1", ["a", "b"],
                 {"a": data, "b": b"small\n"}, processes, b"",
                 {"a.gz": Gz(data), "b.gz": Gz(b"small\n")})]:
            for threads in ["1", "2", "4", "15"]:
                with self.subTest(name, threads=threads):
                    root = self.scratch()
                    os.chmod(root, 0o777)
                    # Where nobody can run it: the program under test may
                    # lie in a directory only root can search (the package's
                    # tree in check-package).
                    place = self.scratch()
                    os.chmod(place, 0o755)
                    program = os.path.join(place, "gzc")
                    shutil.copy(GZC, program)
                    make_tree(root, files)
                    for entry in files:
                        os.chown(os.path.join(root, entry), nobody, nobody)
                    r = subprocess.run(
                        [PROG] + args, executable=program, cwd=root,
                        capture_output=True, preexec_fn=limit, timeout=120,
                        check=False, env={**os.environ,
                                          "GZC_THREADS": threads})
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    if stdout is None:
                        self.assertEqual(harness.split_members(r.stdout),
                                         [data])
                    else:
                        self.assertTrue(r.stdout == stdout, "other output")
                    if after is not None:
                        now = read_tree(root)
                        self.assertEqual(sorted(now), sorted(after))
                        for entry, value in after.items():
                            self.assertIsNone(mismatch(value, now[entry]),
                                              entry)


# A sanitizer reserves more address space than those limits leave: the
# plain build runs these cases, and CI runs that build too.
if os.environ.get("GZC_SANITIZED") == "1":
    del PoolsShort


class NearlyFullFileSystem(GzcTestCase):
    """Three logs of 1.85 MB on a 6 MiB tmpfs: converted one after
    another they fit, since each source goes before the next output is
    written; the conversions pending are committed first where the next
    output may not fit, in both directions and at every thread count."""

    def test_three_logs(self):
        rng = random.Random(3)

        def log():
            lines = b"".join(
                b"2027-01-03 12:%02d:%02d host%d sshd[%d]: %s from "
                b"10.0.%d.%d port %d\n" % (
                    i // 60 % 60, i % 60, rng.randrange(9),
                    rng.randrange(99999),
                    rng.choice([b"Accepted publickey", b"Failed password",
                                b"Connection closed"]),
                    rng.randrange(255), rng.randrange(255),
                    rng.randrange(65535)) for i in range(25000))
            return lines[:1850000]
        logs = {"log_%s" % n: log() for n in "abc"}
        packed = {n + ".gz": gz(c) for n, c in logs.items()}
        for name, args, files, after in [
                ("compress", sorted(logs), logs,
                 {n + ".gz": Gz(c) for n, c in logs.items()}),
                ("decompress", ["-d"] + sorted(packed), packed, logs)]:
            for threads in ["1", "2", "4", "15"]:
                with self.subTest(name, threads=threads), \
                        small_file_system(self, 6 << 20) as root:
                    make_tree(root, files)
                    r = run(PROG, args, root, env={"GZC_THREADS": threads})
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    now = read_tree(root)
                    self.assertEqual(sorted(now), sorted(after))
                    for entry, value in after.items():
                        self.assertIsNone(mismatch(value, now[entry]), entry)

    def test_trailer_understates_the_output(self):
        """Two archives of 1 MB that decode to 4 MB each, whose last member
        holds one byte: the trailer that the check before writing reads
        says little, so the second output runs out of room while the first
        conversion is pending. On 9 MiB both fit one after another: the
        first is committed and the second decoded again. On 7 MiB the
        second fits even alone no more, and that second failure is the
        one reported."""
        rng = random.Random(7)
        plain, packed = {}, {}
        for name in "ab":
            plain[name] = rng.randbytes(1000000) + bytes(3000000) + b"x"
            packed[name + ".gz"] = (gzip_member(plain[name][:-1]) +
                                    gzip_member(b"x"))
        for size, status, stderr, after in [
                (9 << 20, 0, [], plain),
                (7 << 20, 1, ["{prog}: failed fwrite"],
                 {"a": plain["a"], "b.gz": packed["b.gz"]})]:
            for threads in ["1", "2", "4", "15"]:
                with self.subTest(size=size, threads=threads), \
                        small_file_system(self, size) as root:
                    make_tree(root, packed)
                    r = run(PROG, ["-d", "a.gz", "b.gz"], root,
                            env={"GZC_THREADS": threads})
                    self.assertEqual(
                        (r.returncode, r.stderr.decode().splitlines()),
                        (status, [s.format(prog=PROG) for s in stderr]))
                    now = read_tree(root)
                    self.assertEqual(sorted(now), sorted(after))
                    for entry, value in after.items():
                        self.assertIsNone(mismatch(value, now[entry]), entry)


class FullFileSystemThreads(GzcTestCase):
    """Four threads write standard output to a file on the 64 KiB file
    system, the input coming from elsewhere. One piece or less is written
    at the end, as the single stream's last data is written at its close;
    of more, the first piece already fills the file system."""

    def test_filter_and_to_standard_output(self):
        source_dir = self.scratch()
        for name, args, fd in [("filter", [], 1), ("to stdout", ["-c"], 4)]:
            for size, message in [
                    (20000, None), (65000, None),
                    (65530, "{prog}: failed gzclose"),
                    (100000, "{prog}: failed gzclose"),
                    (PIECE, "{prog}: failed gzclose"),
                    (PIECE + 1,
                     "{prog}: <fd:%d>: No space left on device" % fd),
                    (2 * PIECE + 400000,
                     "{prog}: <fd:%d>: No space left on device" % fd)]:
                with self.subTest(name, size=size), \
                        small_file_system(self, FS_SIZE) as root:
                    source = os.path.join(source_dir, "a")
                    with open(source, "wb") as f:
                        f.write(PIECES_NOISE[:size])
                    out = os.path.join(root, "out")
                    with open(out, "wb") as f:
                        r = run(PROG, args + ([source] if args else []),
                                root,
                                stdin=PIECES_NOISE[:size] if not args else b"",
                                stdout=f, env={"GZC_THREADS": "4"})
                    with open(out, "rb") as f:
                        written = f.read()
                    want = [] if message is None else [message.format(
                        prog=PROG)]
                    self.assertEqual((r.returncode, r.stderr.decode()
                                      .splitlines()), (int(bool(message)),
                                                       want))
                    if message is None:
                        self.assertEqual(written, parallel_member(
                            PIECES_NOISE[:size]))


class StandardOutputUnusable(GzcTestCase):
    def test_in_place_does_not_need_it(self):
        data = TEXT * 4
        cases = []
        for out in (FULL, CLOSED):
            label = "full" if out is FULL else "closed"
            cases += [
                Case("compress in place, standard output " + label,
                     args=["a"], files={"a": data}, stdout=out,
                     files_after={"a.gz": Gz(data, level=6)}),
                Case("decompress in place, standard output " + label,
                     argv0="gunzip", args=["a.gz"], files={"a.gz": gz(data)},
                     stdout=out, files_after={"a": data}),
                Case("compress in place with threads, standard output " +
                     label, args=["a"], files={"a": data}, stdout=out,
                     env={"GZC_THREADS": "4"},
                     files_after={"a.gz": Gz(data, level=6)}),
            ]
        self.check_cases(cases)

    def test_threads_write_nothing_they_cannot(self):
        """Full or closed standard output under four threads: the message
        of the piece that could not be written, and nothing after it."""
        big = PIECES_NOISE
        env = {"GZC_THREADS": "4"}
        at_close = ["{prog}: failed gzclose"]
        self.check_cases([
            Case("filter, full, one block", stdin=TEXT, stdout=FULL,
                 env=env, status=1, stderr=at_close),
            Case("filter, full, blocks", stdin=big, stdout=FULL, env=env,
                 status=1, stderr=["{prog}: <fd:1>: No space left on device"]),
            Case("filter, closed, blocks", stdin=big, stdout=CLOSED, env=env,
                 status=1, stderr=["{prog}: <fd:1>: Bad file descriptor"]),
            Case("to stdout, full, blocks", args=["-c", "a"],
                 files={"a": big}, stdout=FULL, env=env, status=1,
                 stderr=["{prog}: <fd:4>: No space left on device"]),
            Case("to stdout, closed, one block", args=["-c", "a"],
                 files={"a": TEXT}, stdout=CLOSED, env=env, status=1,
                 stderr=at_close),
        ])


class ReaderGoesAway(GzcTestCase):
    """gzc -dc big.gz | head -c 10: the run must end at once, killed by
    SIGPIPE, or where SIGPIPE is ignored, with status 1 and a diagnostic."""

    BIG = base64.encodebytes(NOISE) * 16

    def read_ten_bytes_and_leave(self, w, sigpipe_ignored, env=None):
        root = self.scratch()
        data = self.BIG if w.compressing else gz(self.BIG)
        files, stdin = w.setup(data)
        make_tree(root, files)
        source = os.path.join(root, "stdin")
        with open(source, "wb") as f:
            f.write(stdin)
        with open(source, "rb") as f:
            p = subprocess.Popen([w.argv0] + w.args, executable=GZC, cwd=root,
                                 stdin=f, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE,
                                 restore_signals=not sigpipe_ignored,
                                 env={**os.environ, **(env or {})})
            self.assertEqual(len(p.stdout.read(10)), 10)
            p.stdout.close()
            try:
                status = p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                self.fail("%s: still running after its reader left" % w.name)
            finally:
                err = p.stderr.read()
                p.stderr.close()
        return status, err.decode()

    def test_every_way_that_writes_to_standard_output(self):
        for name, threads in [("compress filter", None),
                              ("compress filter", "4"),
                              ("decompress filter", None),
                              ("compress to stdout", None),
                              ("compress to stdout", "4"),
                              ("decompress to stdout", None)]:
            w = way(name)
            env = {"GZC_THREADS": threads} if threads else None
            with self.subTest(name, threads=threads, sigpipe="default"):
                status, err = self.read_ten_bytes_and_leave(w, False, env)
                self.assertEqual((status, err), (-signal.SIGPIPE, ""))
            with self.subTest(name, threads=threads, sigpipe="ignored"):
                status, err = self.read_ten_bytes_and_leave(w, True, env)
                self.assertEqual(status, 1)
                self.assertIn(err, ["%s: %s\n" % (w.argv0, m) for m in [
                    "failed fwrite", "<fd:1>: Broken pipe",
                    "<fd:4>: Broken pipe"]])


class UnusableOperands(GzcTestCase):
    """A directory, a missing path and a path through a regular file, in
    each way that takes operands; "good" after them shows whether the run
    went on."""

    def test_table(self):
        good = b"good\n"
        plain = {"dir": DIR, "file": b"regular", "good": good}
        packed = {"dir.gz": DIR, "file": b"regular", "good.gz": gz(good)}
        enoent = "No such file or directory"
        cases = [
            Case("compress in place, directory", args=["dir", "good"],
                 files=plain, status=1, stderr=["fread: Is a directory"]),
            Case("compress in place, missing", args=["missing", "good"],
                 files=plain, status=1, stderr=["missing: " + enoent]),
            Case("compress in place, through a file", args=["file/x", "good"],
                 files=plain, status=1, stderr=["file/x: Not a directory"]),
            Case("decompress in place, directory", argv0="gunzip",
                 args=["dir.gz", "good.gz"], files=packed, status=1,
                 stderr=["{prog}: dir.gz: Is a directory"]),
            Case("decompress in place, missing", argv0="gunzip",
                 args=["missing", "good.gz"], files=packed, status=1,
                 stderr=["{prog}: can't gzopen missing.gz"]),
            Case("decompress in place, through a file", argv0="gunzip",
                 args=["file/x.gz", "good.gz"], files=packed, status=1,
                 stderr=["{prog}: can't gzopen file/x.gz"]),
            Case("compress to stdout, directory", args=["-c", "dir", "good"],
                 files=plain, status=1, stderr=["fread: Is a directory"]),
            Case("compress to stdout, missing", args=["-c", "missing", "good"],
                 files=plain, stdout=Gz(good, level=6), status=1,
                 stderr=["missing: " + enoent]),
            Case("compress to stdout, through a file",
                 args=["-c", "file/x", "good"], files=plain,
                 stdout=Gz(good, level=6), status=1,
                 stderr=["file/x: Not a directory"]),
            Case("decompress to stdout, directory", argv0="zcat",
                 args=["dir.gz", "good.gz"], files=packed, status=1,
                 stderr=["{prog}: dir.gz: Is a directory"]),
            Case("decompress to stdout, missing", argv0="zcat",
                 args=["missing.gz", "good.gz"], files=packed, stdout=good,
                 status=1, stderr=["{prog}: can't gzopen missing.gz"]),
            Case("decompress to stdout, through a file", argv0="zcat",
                 args=["file/x.gz", "good.gz"], files=packed, stdout=good,
                 status=1, stderr=["{prog}: can't gzopen file/x.gz"]),
        ]
        self.check_cases(cases)


if __name__ == "__main__":
    harness.main()
