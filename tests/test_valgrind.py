"""A few runs under valgrind's memcheck, through the success paths and the
failure paths of each mode: no invalid read or write, no use of an
uninitialised value, in the program or in what it hands the library."""

import shutil
import subprocess
import unittest

import harness
from harness import DIR, GZC, TEXT, GzcTestCase, gz, make_tree, run

VALGRIND = shutil.which("valgrind")
ERRORS = 99


@unittest.skipUnless(VALGRIND, "valgrind is not installed")
class Memcheck(GzcTestCase):
    def test_runs(self):
        files = {"a": TEXT, "b.gz": gz(TEXT), "t.gz": gz(TEXT)[:-20],
                 "big": TEXT * 4}
        table = [
            # arguments, standard input, expected status, GZC_THREADS
            ([], TEXT, 0, None),
            (["-d"], gz(TEXT), 0, None),
            (["-d"], gz(TEXT)[:-20], 1, None),
            (["-9", "-r", "a"], b"", 0, None),
            (["-d", "b.gz"], b"", 0, None),
            (["-d", "t.gz"], b"", 1, None),
            (["-c", "a", "missing", "a"], b"", 1, None),
            (["-c", "-d", "b.gz", "missing.gz", "t.gz"], b"", 1, None),
            # The workers, and the main thread alone for one block.
            ([], TEXT * 4, 0, "3"),
            (["-1", "-c", "a", "big", "missing", "d"], b"", 1, "2"),
        ]
        for args, stdin, status, threads in table:
            with self.subTest(args=args, threads=threads):
                root = self.scratch()
                make_tree(root, {**files, "d": DIR})
                r = run(VALGRIND, ["--error-exitcode=%d" % ERRORS, "-q",
                                   GZC] + args, root, stdin=stdin,
                        executable=VALGRIND, timeout=120,
                        env={"GZC_THREADS": threads or ""})
                self.assertEqual(r.returncode, status, r.stderr.decode())

    def test_full_output(self):
        root = self.scratch()
        with open("/dev/full", "wb") as full:
            r = subprocess.run([VALGRIND, "--error-exitcode=%d" % ERRORS,
                                "-q", GZC, "-d"], input=gz(TEXT * 4),
                               stdout=full, stderr=subprocess.PIPE, cwd=root,
                               timeout=120, check=False)
        self.assertEqual((r.returncode, r.stderr.decode().splitlines()),
                         (1, ["%s: failed fwrite" % GZC]))


if __name__ == "__main__":
    harness.main()
