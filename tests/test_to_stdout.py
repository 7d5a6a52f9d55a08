"""Operands written to standard output: nothing created, nothing removed."""

import os
import select
import subprocess
import zlib

import harness
from harness import GZC, CLOSED, DIR, FULL, Case, Gz, GzcTestCase, TEXT, gz

A = b"first operand\n" * 50
B = TEXT


class Compressing(GzcTestCase):
    def test_each_operand_is_a_member_of_its_own(self):
        files = {"a": A, "b": B, "empty": b""}
        self.check_cases([
            Case("one", args=["-c", "a"], files=files,
                 stdout=Gz(A, level=6)),
            Case("two, in operand order", args=["-c", "b", "a"], files=files,
                 stdout=Gz(B, A, level=6)),
            Case("an empty operand is an empty member",
                 args=["-c", "a", "empty", "a"], files=files,
                 stdout=Gz(A, b"", A, level=6)),
            Case("level and strategy apply to every member",
                 args=["-9", "-h", "-c", "a", "b"], files=files,
                 stdout=Gz(A, B, level=9, strategy="h")),
            Case("the same file twice", args=["-c", "a", "a"], files=files,
                 stdout=Gz(A, A, level=6)),
        ])

    def test_operands_that_cannot_be_opened_are_skipped(self):
        # The run goes on, and its status says that output is missing.
        files = {"a": A, "f": b"regular"}
        self.check_cases([
            Case("missing first", args=["-c", "missing", "a"], files=files,
                 stdout=Gz(A, level=6), status=1,
                 stderr=["missing: No such file or directory"]),
            Case("missing last", args=["-c", "a", "missing"], files=files,
                 stdout=Gz(A, level=6), status=1,
                 stderr=["missing: No such file or directory"]),
            Case("all missing", args=["-c", "x", "f/y"], files=files,
                 status=1, stderr=["x: No such file or directory",
                                   "f/y: Not a directory"]),
        ])

    def test_a_directory_is_a_read_error(self):
        self.check_case(Case("directory", args=["-c", "d", "a"],
                             files={"d": DIR, "a": A}, stdout=b"",
                             stderr=["fread: Is a directory"], status=1))

    def test_full_standard_output(self):
        # More than one of the threads' pieces, whose first write fails.
        files = {"a": A, "big": TEXT * 50}
        self.check_cases([
            Case("small member, flushed at close", args=["-c", "a"],
                 files=files, stdout=FULL,
                 stderr=["{prog}: failed gzclose"], status=1),
            Case("small member, last operand skipped",
                 args=["-c", "a", "missing"], files=files, stdout=FULL,
                 stderr=["{prog}: failed gzclose"], status=1),
            Case("large member fails while writing", args=["-c", "big"],
                 files=files, stdout=FULL, status=1,
                 stderr=["{prog}: <fd:4>: No space left on device"]),
        ])

    def test_closed_standard_output(self):
        files = {"a": A}
        self.check_cases([
            Case("one operand", args=["-c", "a"], files=files, stdout=CLOSED,
                 status=1, stderr=["{prog}: failed gzclose"]),
            Case("every operand skipped", args=["-c", "missing"],
                 files=files, stdout=CLOSED, status=1,
                 stderr=["missing: No such file or directory",
                         "{prog}: failed fclose"]),
        ])


class Decompressing(GzcTestCase):
    FILES = {"a.gz": gz(A), "b.gz": gz(B), "ab.gz": gz(A) + gz(B),
             "plain": b"not compressed\n", "d": DIR}

    def test_operands_in_order(self):
        f = self.FILES
        self.check_cases([
            Case("zcat one", argv0="zcat", args=["a.gz"], files=f, stdout=A),
            Case("zcat two", argv0="zcat", args=["b.gz", "a.gz"], files=f,
                 stdout=B + A),
            Case("-c -d", args=["-c", "-d", "a.gz", "b.gz"], files=f,
                 stdout=A + B),
            Case("several members in one file", argv0="zcat",
                 args=["ab.gz", "a.gz"], files=f, stdout=A + B + A),
            Case("the name is used as given, no suffix added", argv0="zcat",
                 args=["plain"], files=f, stdout=b"not compressed\n"),
        ])

    def test_operands_that_cannot_be_opened_are_skipped(self):
        f = self.FILES
        self.check_cases([
            Case("zcat missing good", argv0="zcat",
                 args=["missing.gz", "b.gz"], files=f, stdout=B, status=1,
                 stderr=["{prog}: can't gzopen missing.gz"]),
            Case("-c -d missing good", args=["-c", "-d", "missing.gz", "b.gz"],
                 files=f, stdout=B, status=1,
                 stderr=["{prog}: can't gzopen missing.gz"]),
            Case("good missing", argv0="zcat", args=["a.gz", "a"], files=f,
                 stdout=A, status=1, stderr=["{prog}: can't gzopen a"]),
        ])

    def test_a_directory_is_a_read_error(self):
        self.check_case(Case("directory", argv0="zcat", args=["a.gz", "d"],
                             files=self.FILES, stdout=A,
                             stderr=["{prog}: d: Is a directory"], status=1))

    def test_full_standard_output(self):
        f = {"a.gz": gz(A), "big.gz": gz(TEXT * 20)}
        self.check_cases([
            Case("small, caught at close", argv0="zcat", args=["a.gz"],
                 files=f, stdout=FULL, stderr=["{prog}: failed fclose"],
                 status=1),
            Case("small, last operand skipped", argv0="zcat",
                 args=["a.gz", "missing.gz"], files=f, stdout=FULL,
                 stderr=["{prog}: failed fclose"], status=1),
            Case("large, caught while writing", argv0="zcat",
                 args=["big.gz"], files=f, stdout=FULL,
                 stderr=["{prog}: failed fwrite"], status=1),
        ])

    def test_closed_standard_output(self):
        # The input takes the free descriptor 1, so standard output can't
        # be written through it.
        f = {"a.gz": gz(A)}
        self.check_cases([
            Case("one operand", argv0="zcat", args=["a.gz"], files=f,
                 stdout=CLOSED, status=1,
                 stderr=["{prog}: can't fdopen stdout"]),
            Case("every operand skipped", argv0="zcat", args=["missing.gz"],
                 files=f, stdout=CLOSED, status=1,
                 stderr=["{prog}: can't gzopen missing.gz",
                         "{prog}: failed fclose"]),
        ])


class FifoOperand(GzcTestCase):
    """A FIFO whose writer waits for the output before it: opened only at
    its turn, once every earlier operand's output is written, as the single
    stream does, at every thread count."""

    def test_opened_at_its_turn(self):
        for name, args, first, later, want in [
                ("compressing", ["-c", "a", "p"], A, b"x\n", A + b"x\n"),
                ("decompressing", ["-d", "-c", "a.gz", "p"], gz(A), gz(B),
                 A + B)]:
            for threads in ["1", "2", "4", "15"]:
                with self.subTest(name, threads=threads):
                    root = self.scratch()
                    with open(os.path.join(root, "a.gz" if "-d" in args
                                           else "a"), "wb") as f:
                        f.write(first)
                    fifo = os.path.join(root, "p")
                    os.mkfifo(fifo)
                    p = subprocess.Popen(
                        [GZC] + args, cwd=root, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        env={**os.environ, "GZC_THREADS": threads})
                    self.addCleanup(p.wait)
                    self.addCleanup(p.kill)
                    got = b""
                    # The first operand's output, before the FIFO has a
                    # writer; here a hang is a failure.
                    whole = zlib.compress(A, 6, 31) if "-d" not in args \
                        else A
                    while len(got) < min(len(whole), 20):
                        ready, _, _ = select.select([p.stdout], [], [], 20)
                        self.assertTrue(ready, "nothing before the FIFO")
                        piece = os.read(p.stdout.fileno(), 65536)
                        self.assertTrue(piece, "output ended early")
                        got += piece
                    with open(fifo, "wb") as f:
                        f.write(later)
                    out, err = p.communicate(timeout=60)
                    got += out
                    self.assertEqual((p.returncode, err), (0, b""))
                    if "-d" in args:
                        self.assertEqual(got, want)
                    else:
                        self.assertEqual(harness.split_members(got),
                                         [A, b"x\n"])


if __name__ == "__main__":
    harness.main()
