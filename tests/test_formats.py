"""What gzc writes is read by other programs, and what they write gzc reads:
Python's gzip module and the system's gzip are the independent peers."""

import os
import shutil
import subprocess
import unittest
import zlib

import harness
from harness import (FCOMMENT, FEXTRA, FHCRC, FNAME, FTEXT, Case, Gz,
                     GzcTestCase, TEXT, gz, member, run)

EVERY_FIELD = member(TEXT, FTEXT | FHCRC | FEXTRA | FNAME | FCOMMENT,
                     name=b"report.txt", comment=b"made by hand",
                     extra=b"AB\x04\0wxyz")


def system_gzip(*args, data):
    return subprocess.run(["gzip"] + list(args), input=data,
                          capture_output=True, check=True).stdout


@unittest.skipUnless(shutil.which("gzip"), "the system's gzip is missing")
class ReadByOthers(GzcTestCase):
    def test_every_setting_is_accepted_by_gzip(self):
        for args in [[], ["-1"], ["-9"], ["-f"], ["-h"], ["-r"], ["-9", "-r"]]:
            with self.subTest(args):
                r = run("gzc", args, self.scratch(), stdin=TEXT)
                self.assertEqual(r.returncode, 0)
                subprocess.run(["gzip", "-t"], input=r.stdout, check=True)
                self.assertEqual(system_gzip("-dc", data=r.stdout), TEXT)

    def test_members_back_to_back_are_accepted_by_gzip(self):
        root = self.scratch()
        for name, data in [("a", TEXT), ("b", b""), ("c", b"c\n")]:
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        r = run("gzc", ["-c", "a", "b", "c"], root)
        self.assertEqual(system_gzip("-dc", data=r.stdout), TEXT + b"c\n")

    def test_in_place_output_is_accepted_by_gzip(self):
        root = self.scratch()
        with open(os.path.join(root, "t"), "wb") as f:
            f.write(TEXT)
        self.assertEqual(run("gzc", ["-9", "t"], root).returncode, 0)
        out = subprocess.run(["gzip", "-dc", "t.gz"], cwd=root,
                             capture_output=True, check=True)
        self.assertEqual(out.stdout, TEXT)


class WrittenByOthers(GzcTestCase):
    def test_header_fields_are_skipped(self):
        self.assertEqual(zlib.decompress(EVERY_FIELD, 31), TEXT)
        self.check_cases([
            Case("every optional field, filter", argv0="gunzip",
                 stdin=EVERY_FIELD, stdout=TEXT),
            Case("every optional field, in place", argv0="gunzip",
                 args=["r.gz"], files={"r.gz": EVERY_FIELD},
                 files_after={"r": TEXT}),
            Case("name only", argv0="gunzip",
                 stdin=member(TEXT, FNAME, name=b"x" * 300), stdout=TEXT),
            Case("comment only", argv0="zcat",
                 stdin=member(b"hi\n", FCOMMENT, comment=b"c"), stdout=b"hi\n"),
            Case("empty extra field", argv0="zcat",
                 stdin=member(b"hi\n", FEXTRA), stdout=b"hi\n"),
            Case("Python's gzip at level 1", argv0="zcat",
                 stdin=gz(TEXT, compresslevel=1), stdout=TEXT),
        ])

    def test_wrong_header_crc_is_an_error(self):
        self.check_case(Case(
            "header crc", argv0="gunzip",
            stdin=member(TEXT, FHCRC | FNAME, name=b"n", bad_hcrc=True),
            stdout=b"", stderr=["{prog}: <fd:0>: header crc mismatch"],
            status=1))

    def test_several_members_and_trailing_bytes(self):
        mixed = gz(b"one\n") + EVERY_FIELD + member(b"", FNAME, name=b"e") + \
            gz(b"two\n")
        self.check_cases([
            Case("members from several writers", argv0="gunzip",
                 stdin=mixed, stdout=b"one\n" + TEXT + b"two\n"),
            Case("zeros after the last member are ignored", argv0="gunzip",
                 stdin=gz(TEXT) + bytes(512), stdout=TEXT),
            Case("other bytes after a member are reported", argv0="gunzip",
                 stdin=gz(TEXT) + b"trailing garbage\n", stdout=TEXT,
                 stderr=["{prog}: <fd:0>: trailing garbage after the last "
                         "member"], status=1),
            Case("trailing bytes in place: output in place, source kept",
                 argv0="gunzip", args=["t.gz"],
                 files={"t.gz": gz(b"t\n") + gz(b"u\n") + b"\0\0junk"},
                 files_after={"t": b"t\nu\n",
                              "t.gz": gz(b"t\n") + gz(b"u\n") + b"\0\0junk"},
                 stderr=["{prog}: t.gz: trailing garbage after the last "
                         "member; not removed"], status=1),
            Case("the run goes on after trailing bytes", argv0="gunzip",
                 args=["t.gz", "v.gz"],
                 files={"t.gz": gz(b"t\n") + b"junk", "v.gz": gz(b"v\n")},
                 files_after={"t": b"t\n", "t.gz": gz(b"t\n") + b"junk",
                              "v": b"v\n"},
                 stderr=["{prog}: t.gz: trailing garbage after the last "
                         "member; not removed"], status=1),
            Case("the run goes on after trailing bytes, to stdout",
                 argv0="zcat", args=["t.gz", "v.gz"],
                 files={"t.gz": gz(b"t\n") + b"junk", "v.gz": gz(b"v\n")},
                 stdout=b"t\nv\n",
                 stderr=["{prog}: t.gz: trailing garbage after the last "
                         "member"], status=1),
        ])

    @unittest.skipUnless(shutil.which("gzip"), "the system's gzip is missing")
    def test_system_gzip_output(self):
        root = self.scratch()
        with open(os.path.join(root, "named"), "wb") as f:
            f.write(TEXT)
        # gzip keeps the file name in the header when it compresses a file.
        subprocess.run(["gzip", "-9", "named"], cwd=root, check=True)
        with open(os.path.join(root, "named.gz"), "rb") as f:
            named = f.read()
        self.assertTrue(named[3] & FNAME)
        self.check_cases([
            Case("gzip -9 with a name, in place", argv0="gunzip",
                 args=["named.gz"], files={"named.gz": named},
                 files_after={"named": TEXT}),
            Case("gzip -1 from a pipe", argv0="gunzip",
                 stdin=system_gzip("-1", data=TEXT), stdout=TEXT),
            Case("two members from gzip", argv0="zcat",
                 stdin=named + system_gzip(data=b"x\n"), stdout=TEXT + b"x\n"),
        ])


if __name__ == "__main__":
    harness.main()
