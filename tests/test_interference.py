"""In-place runs that something else interferes with: a signal in the
middle, a second run on the same file, a source that grows while it is read,
and another process that keeps swapping the names around. Whatever happens,
no data may be lost, nothing outside the operand may change, and at most a
killed run may leave its one temporary file behind."""

import ctypes
import os
import random
import re
import signal
import stat
import subprocess
import threading
import time
import zlib

import harness
from harness import GZC, TEXT, GzcTestCase, Link, gz, make_tree, read_tree, \
    split_members

PENDING = re.compile(r"^\.(.*)\.gzc-tmp-[a-z2-7]{6}$")


def words(size, seed=1):
    """Text that compresses slowly: random letters and blanks."""
    table = bytes(b"abcdefghijklmnop "[i % 17] for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


def start(args, root, **kw):
    argv0 = "gunzip" if "-d" in args else "gzc"
    return subprocess.Popen([argv0] + args, executable=GZC, cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            **kw)


def finish(p):
    try:
        _, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise
    return p.returncode, err.decode().splitlines()


def wait_for_pending(root, p):
    """Waits until the run's new file exists and holds data."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and p.poll() is None:
        for name in os.listdir(root):
            if PENDING.match(name) and \
                    os.path.getsize(os.path.join(root, name)) > 0:
                return
        time.sleep(0.001)
    raise AssertionError("the run never wrote its new file")


def decodes_to(data):
    try:
        return b"".join(split_members(data))
    except (zlib.error, ValueError):
        return None


BIG = words(12 << 20)
BIG_GZ = zlib.compress(BIG, 1, wbits=31)
HUGE = BIG * 4
HUGE_GZ = zlib.compress(HUGE, 1, wbits=31)

# args, source name, its content, output name, what the output must hold
COMPRESS = (["-9", "x"], "x", BIG, "x.gz", BIG)
DECOMPRESS = (["-d", "x.gz"], "x.gz", HUGE_GZ, "x", HUGE)


# Every signal that ends a process by default and can be caught, but for
# those a fault raises; the real-time ones by their first and last.
ENDING = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
          signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
          signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPIPE,
          signal.SIGRTMIN, signal.SIGRTMAX]


class Interrupted(GzcTestCase):
    """A run ended by a signal removes its new file and ends by that very
    signal; the source and an existing output stay exactly as they were."""

    def interrupt(self, way, number, ignored=False):
        args, source, data, output, _ = way
        root = self.scratch()
        make_tree(root, {source: data, output: b"the old output"})
        before = read_tree(root)

        # Whatever the suite itself was started with (nohup).
        def child():
            if number != signal.SIGKILL:
                signal.signal(number, signal.SIG_IGN if ignored
                              else signal.SIG_DFL)
        p = start(args, root, preexec_fn=child)
        wait_for_pending(root, p)
        # Stopped first, so that the signal lands while the data is
        # still being written.
        p.send_signal(signal.SIGSTOP)
        p.send_signal(number)
        p.send_signal(signal.SIGCONT)
        return finish(p), before, read_tree(root)

    def test_ending_signals(self):
        for way in (COMPRESS, DECOMPRESS):
            for number in ENDING:
                with self.subTest(args=way[0], signal=number):
                    (status, err), before, after = self.interrupt(way,
                                                                  number)
                    self.assertEqual((status, err), (-number, []))
                    self.assertEqual(after, before)

    def test_ignored_by_the_parent_stays_ignored(self):
        args, source, _, output, content = COMPRESS
        for number in (signal.SIGHUP, signal.SIGUSR1, signal.SIGPIPE):
            with self.subTest(signal=number):
                (status, err), _, after = self.interrupt(COMPRESS, number,
                                                         ignored=True)
                self.assertEqual((status, err), (0, []))
                self.assertEqual(sorted(after), [output])
                self.assertEqual(decodes_to(after[output]), content)

    def test_killed_leaves_one_named_temporary_file(self):
        for way in (COMPRESS, DECOMPRESS):
            args, source, data, output, _ = way
            with self.subTest(args=args):
                (status, _), before, after = self.interrupt(way,
                                                            signal.SIGKILL)
                self.assertEqual(status, -signal.SIGKILL)
                extra = sorted(set(after) - set(before))
                self.assertEqual(len(extra), 1, extra)
                self.assertEqual(PENDING.match(extra[0]).group(1), output)
                del after[extra[0]]
                self.assertEqual(after, before)


class GrowingSource(GzcTestCase):
    """A source written to while it is read is kept, with everything
    written to it, and the run says so; the output stays in place."""

    def test_appended_and_rewritten(self):
        appended = b"a line added while the file was read\n" * 1000
        table = [
            ("append", COMPRESS, lambda f: f.write(appended)),
            ("rewrite", COMPRESS, lambda f: f.write(b"changed")),
            ("append a member", DECOMPRESS, lambda f: f.write(gz(TEXT))),
        ]
        for label, way, change in table:
            args, source, data, output, _ = way
            with self.subTest(label, args=args):
                root = self.scratch()
                make_tree(root, {source: data})
                path = os.path.join(root, source)
                # Far enough in the past that any change shows in the
                # modification time, however coarse its clock.
                os.utime(path, (1e9, 1e9))
                with open(path, "ab" if "append" in label else "r+b") as f:
                    p = start(args, root)
                    wait_for_pending(root, p)
                    change(f)
                status, err = finish(p)
                self.assertEqual((status, err), (1, [
                    "%s: %s: changed while being read; not removed" % (
                        "gunzip" if "-d" in args else "gzc", source)]))
                after = read_tree(root)
                self.assertEqual(sorted(after), sorted([source, output]))
                with open(path, "rb") as f:
                    now = f.read()
                self.assertNotEqual(now, data)
                self.assertEqual(after[source], now)
                result = after[output] if "-d" in args else \
                    decodes_to(after[output])
                self.assertIsNotNone(result)
                if "-d" not in args:
                    self.assertTrue(now.startswith(result) or
                                    data.startswith(result), label)
                    self.assertGreaterEqual(len(result), len(data))


class TwoRunsAtOnce(GzcTestCase):
    """Two runs on one file at the same time: each either converts it or
    finds it gone; the result is always one complete output."""

    def test_repeated(self):
        data = TEXT * 10
        table = [(["-1", "x"], ["-9", "x"], "x", data, "x.gz"),
                 (["-d", "x.gz"], ["-d", "x"], "x.gz", gz(data), "x")]
        for first, second, source, content, output in table:
            outcomes = set()
            for attempt in range(20):
                with self.subTest(args=first, attempt=attempt):
                    root = self.scratch()
                    make_tree(root, {source: content})
                    runs = [start(first, root), start(second, root)]
                    results = [finish(p) for p in runs]
                    for status, err in results:
                        outcomes.add(status)
                        self.assertIn((status, err), [
                            (0, []), (1, ["%s: No such file or directory" %
                                          source]),
                            (1, ["gunzip: can't gzopen %s" % source])])
                    self.assertIn(0, [status for status, _ in results])
                    after = read_tree(root)
                    self.assertEqual(sorted(after), [output])
                    got = after[output] if "-d" in first else \
                        decodes_to(after[output])
                    self.assertEqual(got, data)


LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


class Swapper:
    """Swaps two names back and forth, as fast as it can, until stopped."""

    def __init__(self, a, b):
        self.names = (a.encode(), b.encode())
        self.swaps = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop)

    def loop(self):
        a, b = self.names
        while not self.stopping.is_set():
            if LIBC.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
                self.swaps += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


class SwappedNames(GzcTestCase):
    """While a conversion runs, another process keeps exchanging the
    output name with a hard link to a file elsewhere, and the source name
    with a symbolic link to yet another. The files elsewhere must never
    change, the operand's data must never be lost, no file may grant more
    than the source, and no temporary file may stay."""

    SECONDS = 3
    RUNS = 20

    def test_swapping_in_a_loop(self):
        data = TEXT
        victims = {"outside/link-target": b"behind the symlink\n",
                   "outside/hard-linked": b"hard linked elsewhere\n",
                   "outside/read-through": b"read through a link\n"}
        for label, args, source, content, output in [
                ("compress", ["x"], "x", data, "x.gz"),
                ("decompress", ["-d", "x.gz"], "x.gz", gz(data), "x")]:
            runs = swaps = 0
            deadline = time.monotonic() + self.SECONDS
            # At least so many runs however slow each is (under a
            # sanitizer), and as many more as the time allows.
            while runs < self.RUNS or time.monotonic() < deadline:
                root = self.scratch()
                make_tree(root, victims)
                for name in victims:
                    os.chmod(os.path.join(root, name), 0o600)
                os.mkdir(os.path.join(root, "work"))
                os.link(os.path.join(root, "outside/hard-linked"),
                        os.path.join(root, "work/trap"))
                make_tree(root, {
                    "work/" + source: content,
                    "work/" + output: Link("../outside/link-target"),
                    "work/other": Link("../outside/read-through")})
                os.chmod(os.path.join(root, "work", source), 0o600)
                work = os.path.join(root, "work")
                with Swapper(os.path.join(work, output),
                             os.path.join(work, "trap")) as a, \
                        Swapper(os.path.join(work, source),
                                os.path.join(work, "other")) as b:
                    status, err = finish(start(args, work))
                swaps += a.swaps + b.swaps
                runs += 1
                self.check_after(label, root, status, err, source, data,
                                 victims)
            self.assertGreater(swaps, 1000, label)

    def check_after(self, label, root, status, err, source, data, victims):
        where = "%s, run ended %d %r" % (label, status, err)
        prog = "gunzip" if label == "decompress" else "gzc"
        self.assertIn(status, (0, 1), where)
        if status == 1:
            # The source name was a symbolic link when it was opened.
            self.assertIn(err, [["%s: %s: %s" % (prog, source, m)] for m in [
                "changed while being read; not removed",
                "is a symbolic link; not converted"]], where)
        else:
            self.assertEqual(err, [], where)
        after = read_tree(root)
        for name, content in victims.items():
            self.assertEqual(after[name], content, where)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(
                root, name)).st_mode), 0o600, where)
        self.assertEqual(sorted(k for k in after if k.startswith("outside")),
                         sorted(victims), where)
        files = {k: v for k, v in after.items() if k.startswith("work/")}
        self.assertFalse([k for k in files if ".gzc-" in k], where)
        recovered = [k for k, v in files.items() if isinstance(v, bytes) and
                     (v == data or decodes_to(v) == data)]
        self.assertTrue(recovered, "%s: data lost, left %r" % (
            where, sorted(files)))
        for name, value in files.items():
            if isinstance(value, bytes):
                mode = os.lstat(os.path.join(root, name)).st_mode
                self.assertEqual(stat.S_IMODE(mode) & 0o077, 0, where)


if __name__ == "__main__":
    harness.main()
