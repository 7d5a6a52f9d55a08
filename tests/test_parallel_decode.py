"""Decompressing on many threads (GZC_THREADS from 2 up, a regular file as
input) against the single stream: the same output, messages and status, byte
for byte, whoever wrote the input and however it is damaged, cut or
followed. Also that the threads really do the work on a large input, and
that standard output, when a pipe, is grown."""

import fcntl
import glob
import os
import random
import shutil
import signal
import subprocess
import termios
import time
import unittest
import zlib

from harness import GZC, GzcTestCase, run

SANITIZED = os.environ.get("GZC_SANITIZED") == "1"
# Fewer under the sanitizers, whose runs take ten times as long.
THREADS = ["4"] if SANITIZED else ["2", "4", "15"]
F_GETPIPE_SZ = 1032


def words_text(size, seed):
    """Text of made-up words: several chunks once compressed."""
    rng = random.Random(seed)
    vocabulary = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz")
                        for _ in range(rng.randint(2, 9)))
                  for _ in range(4000)]
    out = []
    length = 0
    while length < size:
        line = b" ".join(rng.choice(vocabulary)
                         for _ in range(rng.randint(3, 14))) + b"\n"
        out.append(line)
        length += len(line)
    return b"".join(out)[:size]


def binary_data(size, seed):
    """Random runs between repeats of what came before, as in programs."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if out and rng.random() < 0.6:
            start = rng.randrange(max(1, len(out) - 30000), len(out))
            out += out[start:start + rng.randint(4, 300)]
        else:
            out += rng.randbytes(rng.randint(1, 200))
    return bytes(out[:size])


def log_lines(count):
    """Lines that differ in a few digits: compressed fifteen times, so
    that the chunks are made shorter than those of text."""
    return b"".join(b"%08d INFO worker-%d request served status=200 "
                    b"bytes=%d\n" % (i // 9, i % 4, (i * 7919) % 97)
                    for i in range(count))


# Each over the 2 MiB that threads take, and several chunks, once
# compressed, whatever the writer.
TEXT = words_text(6 << 20, 1)
BINARY = binary_data(3 << 20, 2)
LOGS = log_lines(620000)
MANY_LENGTH = 300 * 20000


def deflate_member(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, 31, 9, strategy)
    return c.compress(data) + c.flush()


def program(argv, data):
    r = subprocess.run(argv, input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
    return r.stdout


def gzc_threaded(data):
    r = run("gzc", ["-6"], "/", stdin=data, env={"GZC_THREADS": "4"})
    assert r.returncode == 0, r.stderr
    return r.stdout


def flip(data, at, mask=0x10):
    return data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]


def inputs():
    """The rows: (label, compressed input). Peers missing here are left
    out, and said so by the test that needs them."""
    text6 = program(["gzip", "-6", "-n"], TEXT)
    rows = [
        ("gzip -1 text", program(["gzip", "-1", "-n"], TEXT)),
        ("gzip -6 text", text6),
        ("gzip -9 binary", program(["gzip", "-9", "-n"], BINARY)),
        ("gzc threaded", gzc_threaded(TEXT)),
        ("stored blocks", deflate_member(BINARY, 0)),
        ("fixed Huffman", deflate_member(TEXT, 6, zlib.Z_FIXED)),
        ("Huffman only", deflate_member(TEXT, 6, zlib.Z_HUFFMAN_ONLY)),
        ("run-length", deflate_member(BINARY, 6, zlib.Z_RLE)),
        ("log lines", deflate_member(LOGS)),
    ]
    if shutil.which("pigz"):
        rows.append(("pigz", program(["pigz", "-6", "-n"], TEXT)))
    if shutil.which("bgzip"):
        rows.append(("bgzip", program(["bgzip", "-c"], TEXT)))
    pieces = [deflate_member(TEXT[i:i + 20000]) for i in
              range(0, MANY_LENGTH, 20000)]
    empty = deflate_member(b"")
    rows += [
        ("many members", b"".join(pieces)),
        ("empty members between", empty + empty.join(pieces) + empty),
        ("two large members", text6[:] + deflate_member(BINARY)),
        ("trailing zeros", text6 + bytes(5000)),
        ("trailing garbage", text6 + b"\0\0garbage"),
        ("a lone byte after", text6 + b"\x1f"),
        ("a header cut after", text6 + b"\x1f\x8b\x08\x00"),
        ("cut in the middle", text6[:len(text6) // 2]),
        ("cut in the trailer", text6[:-3]),
        ("flipped bit early", flip(text6, 600)),
        ("flipped bit late", flip(text6, len(text6) * 9 // 10)),
        ("wrong CRC", flip(text6, len(text6) - 6, 1)),
        ("wrong length", flip(text6, len(text6) - 2, 1)),
        ("damaged second member",
         deflate_member(BINARY) + flip(text6, len(text6) // 3)),
    ]
    return rows


ROWS = inputs()


class Differential(GzcTestCase):
    """Each row in each way of reading a file, at each thread count, against
    GZC_THREADS unset."""

    def ways(self, data):
        """(way, what it left): stdout, stderr, status and, in place, the
        files after."""
        root = self.scratch()

        def in_dir(args, threads, stdin=None):
            env = dict(os.environ)
            env.pop("GZC_THREADS", None)
            if threads:
                env["GZC_THREADS"] = threads
            with open(os.path.join(root, "a.gz"), "wb") as f:
                f.write(data)
            for name in ("a",):
                if os.path.exists(os.path.join(root, name)):
                    os.unlink(os.path.join(root, name))
            source = open(os.path.join(root, "a.gz") if stdin
                          else os.devnull, "rb")
            with source:
                r = subprocess.run([GZC] + args, cwd=root, stdin=source,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, check=False,
                                   env=env, timeout=600)
            left = {}
            for name in sorted(os.listdir(root)):
                with open(os.path.join(root, name), "rb") as f:
                    left[name] = f.read()
            return r.stdout, r.stderr, r.returncode, left

        return {
            "operand -c": lambda t: in_dir(["-d", "-c", "a.gz"], t),
            "file on stdin": lambda t: in_dir(["-d"], t, stdin=True),
            "in place": lambda t: in_dir(["-d", "a.gz"], t),
        }

    def test_threads_say_what_the_single_stream_says(self):
        for label, data in ROWS:
            for way, call in self.ways(data).items():
                single = call(None)
                for threads in THREADS:
                    with self.subTest(label, way=way, threads=threads):
                        got = call(threads)
                        for part, a, b in zip(
                                ("stdout", "stderr", "status", "files"),
                                single, got):
                            self.assertTrue(a == b, "%s differs from the "
                                            "single stream's: %s" % (
                                                part, differ(a, b)))

    def test_sound_rows_decode_to_their_data(self):
        # The single stream the table holds to, held to the data itself.
        want = {"gzip -6 text": TEXT, "gzip -9 binary": BINARY,
                "gzc threaded": TEXT, "pigz": TEXT,
                "stored blocks": BINARY, "log lines": LOGS,
                "many members": TEXT[:MANY_LENGTH]}
        for label, data in ROWS:
            if label not in want:
                continue
            with self.subTest(label):
                r = run("gzc", ["-d"], "/", stdin=data,
                        env={"GZC_THREADS": "4"})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout == want[label])

    def test_every_peer_is_here(self):
        """Each peer's members are in the table where the peer is
        installed; one that is not shows here as a skip, not as rows that
        silently went missing."""
        labels = [label for label, _ in ROWS]
        for peer in ("pigz", "bgzip"):
            with self.subTest(peer):
                if not shutil.which(peer):
                    self.skipTest("%s is not installed" % peer)
                self.assertIn(peer, labels)


def differ(a, b):
    if isinstance(a, bytes):
        at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y),
                  min(len(a), len(b)))
        return "%d and %d bytes, first difference at %d" % (len(a), len(b),
                                                             at)
    if isinstance(a, dict):
        return "%s and %s" % ({k: len(v) for k, v in a.items()},
                              {k: len(v) for k, v in b.items()})
    return "%r and %r" % (a, b)


def read_from_input(trace, fd, call="read"):
    """Bytes that calls of call (read or pread64) on descriptor fd returned,
    from strace's files of each thread, trace.TID."""
    total = 0
    head = "%s(%d," % (call, fd)
    for name in glob.glob(trace + ".*"):
        with open(name) as f:
            lines = f.read().splitlines()
        for line in lines:
            if line.startswith(head) and "= " in line:
                value = line.rsplit("= ", 1)[1].split()[0]
                if value.isdigit():
                    total += int(value)
    return total


class Engaged(GzcTestCase):
    def test_threads_decode_a_large_file(self):
        """With threads, the file is read in one block and the rest by the
        workers, each its own chunk; the single stream reads it all."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        root = self.scratch()
        path = os.path.join(root, "a.gz")
        data = dict(ROWS)["gzip -6 text"]
        with open(path, "wb") as f:
            f.write(data)
        for threads, whole in [("", True), ("4", False)]:
            with self.subTest(threads=threads):
                trace = os.path.join(root, "trace-%s" % (threads or "1"))
                env = dict(os.environ, GZC_THREADS=threads)
                r = subprocess.run(["strace", "-ff", "-e",
                                    "trace=read,pread64",
                                    "-o", trace, GZC, "-d", "-c", path],
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env,
                                   check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout == TEXT)
                # Counted from the program's start: the loader reads
                # its libraries on that descriptor too.
                taken = read_from_input(trace, 3)
                if whole:
                    self.assertGreaterEqual(taken, len(data))
                else:
                    self.assertLess(taken, len(data) // 4)
                    self.assertGreaterEqual(
                        read_from_input(trace, 3, "pread64"),
                        len(data) - taken)

    def test_workers_run_while_decoding(self):
        """Threads counted in /proc while the output waits to be read."""
        root = self.scratch()
        path = os.path.join(root, "a.gz")
        with open(path, "wb") as f:
            f.write(dict(ROWS)["gzip -6 text"])
        for threads, want in [("", 1), ("4", 5), ("2", 3)]:
            with self.subTest(threads=threads):
                p = subprocess.Popen([GZC, "-d", "-c", path],
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     env=dict(os.environ,
                                              GZC_THREADS=threads))
                p.stdout.read(1)
                # Until the pipe is full and the program waits on it.
                time.sleep(0.5)
                tasks = len(os.listdir("/proc/%d/task" % p.pid))
                size = fcntl.fcntl(p.stdout.fileno(), F_GETPIPE_SZ)
                rest = p.stdout.read()
                p.wait()
                self.assertEqual(p.returncode, 0)
                self.assertTrue(1 + len(rest) == len(TEXT))
                # A sanitizer's runtime may start a thread of its own.
                self.assertIn(tasks, [want, want + 1] if SANITIZED and
                              threads else [want])
                # Grown from the default 64 KiB, as far as allowed.
                self.assertGreater(size, 65536)


    def test_standard_input_is_left_at_its_end(self):
        """Standard input decoded on threads is left where the single
        stream leaves it, at its end, from wherever its offset stood: a
        reader after the program gets nothing more."""
        root = self.scratch()
        path = os.path.join(root, "a.gz")
        data = dict(ROWS)["gzip -6 text"]
        with open(path, "wb") as f:
            f.write(data)
        for threads in ["", "4"]:
            with self.subTest(threads=threads):
                r = subprocess.run(
                    ["sh", "-c", '{ "$0" -d >/dev/null; cat | wc -c; } < "$1"',
                     GZC, path],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, GZC_THREADS=threads), check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split(), [b"0"])
        prefix = b"not gzip"
        with open(path, "wb") as f:
            f.write(prefix + data)
        for threads in ["", "4"]:
            with self.subTest(threads=threads, offset=len(prefix)):
                with open(path, "rb") as f:
                    os.lseek(f.fileno(), len(prefix), os.SEEK_SET)
                    r = subprocess.run(
                        [GZC, "-d"], stdin=f, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        env=dict(os.environ, GZC_THREADS=threads),
                        check=False)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout == TEXT)
                    self.assertEqual(os.lseek(f.fileno(), 0, os.SEEK_CUR),
                                     len(prefix) + len(data))


def wait_until_full(pipe, limit=60):
    """Until the program writing into pipe waits for it to be read."""
    size = fcntl.fcntl(pipe.fileno(), F_GETPIPE_SZ)
    waiting = bytearray(4)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        fcntl.ioctl(pipe.fileno(), termios.FIONREAD, waiting)
        # It may have grown the pipe since size was read.
        size = fcntl.fcntl(pipe.fileno(), F_GETPIPE_SZ)
        if int.from_bytes(waiting, "little") >= size - 4096:
            return
        time.sleep(0.01)
    raise AssertionError("the pipe never filled")


class Shrinking(GzcTestCase):
    """The input cut short by another process while the threads decode it:
    the single stream's output, message and status for what is left, never
    a signal. Mapped, the pages past the new end would kill the program."""

    DATA = binary_data(16 << 20, 3)

    def single_on(self, root, args, stdin):
        env = dict(os.environ)
        env.pop("GZC_THREADS", None)
        with open(os.path.join(root, "a.gz") if stdin else os.devnull,
                  "rb") as source:
            return subprocess.run([GZC] + args, cwd=root, stdin=source,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env,
                                  check=False, timeout=600)

    def test_a_file_cut_while_its_output_waits(self):
        """The output pipe full, so the workers wait too; the file is cut
        to half, then read on."""
        data = deflate_member(self.DATA, 1)
        for way, args, stdin in [("operand -c", ["-d", "-c", "a.gz"], False),
                                 ("file on stdin", ["-d"], True)]:
            with self.subTest(way):
                root = self.scratch()
                path = os.path.join(root, "a.gz")
                with open(path, "wb") as f:
                    f.write(data)
                with open(path if stdin else os.devnull, "rb") as source:
                    p = subprocess.Popen(
                        [GZC] + args, cwd=root, stdin=source,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=dict(os.environ, GZC_THREADS="4"))
                    wait_until_full(p.stdout)
                    os.truncate(path, len(data) // 2)
                    out, err = p.communicate(timeout=600)
                single = self.single_on(root, args, stdin)
                self.assertEqual(p.returncode, 1, err)
                self.assertEqual(err, single.stderr)
                self.assertEqual(single.returncode, 1)
                self.assertTrue(out == single.stdout,
                                differ(out, single.stdout))

    def test_a_file_cut_while_decoded_in_place(self):
        """Stopped once its output is there, cut, and let go on: it fails
        as the single stream fails on what is left, and the source stays;
        or it was done before, and the output is whole."""
        data = deflate_member(self.DATA, 1)
        root = self.scratch()
        path = os.path.join(root, "a.gz")
        with open(path, "wb") as f:
            f.write(data)
        p = subprocess.Popen([GZC, "-d", "a.gz"], cwd=root,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, GZC_THREADS="4"))
        end = time.monotonic() + 60
        while p.poll() is None and time.monotonic() < end:
            names = os.listdir(root)
            if len(names) > 1 and any(
                    os.stat(os.path.join(root, n)).st_size > 0
                    for n in names if n != "a.gz"):
                break
        p.send_signal(signal.SIGSTOP)
        os.truncate(path, len(data) // 2)
        p.send_signal(signal.SIGCONT)
        _, err = p.communicate(timeout=600)
        left = sorted(os.listdir(root))
        if p.returncode == 0:
            self.assertEqual(left, ["a"])
            with open(os.path.join(root, "a"), "rb") as f:
                self.assertTrue(f.read() == self.DATA)
            return
        self.assertEqual(p.returncode, 1, err)
        self.assertEqual(left, ["a.gz"])
        self.assertEqual(err, self.single_on(root, ["-d", "a.gz"],
                                             False).stderr)


class Memory(GzcTestCase):
    def test_a_bomb_stays_within_its_threads_memory(self):
        """3 GiB of zeros in 3 MiB: each chunk's output is cut at its cap,
        and blocks that do not end within their room go to the single
        stream."""
        measure = os.environ.get("GZC_MEASURE")
        if not measure:
            self.skipTest("no measure program")
        root = self.scratch()
        path = os.path.join(root, "bomb.gz")
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        with open(path, "wb") as f:
            zeros = bytes(1 << 20)
            for _ in range(3 << 10):
                f.write(c.compress(zeros))
            f.write(c.flush())
        report = os.path.join(root, "report")
        for threads in ["2"] if SANITIZED else ["2", "4"]:
            with self.subTest(threads=threads):
                p = subprocess.Popen([measure, report, GZC, "-d", "-c",
                                      path], stdout=subprocess.PIPE,
                                     env=dict(os.environ,
                                              GZC_THREADS=threads))
                got = 0
                zeros = True
                while True:
                    piece = p.stdout.read(1 << 20)
                    if not piece:
                        break
                    got += len(piece)
                    zeros = zeros and piece.count(0) == len(piece)
                p.stdout.close()
                self.assertEqual(p.wait(), 0)
                self.assertTrue(zeros and got == 3 << 30, got)
                with open(report) as f:
                    fields = dict(w.split("=") for w in f.read().split())
                # A sanitizer's shadow memory is no part of the bound.
                if not SANITIZED:
                    self.assertLessEqual(int(fields["maxrss_kib"]),
                                         16 * 1024 * int(threads))


if __name__ == "__main__":
    import harness
    harness.main()
