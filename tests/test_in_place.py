"""In-place conversion: names, replacement, removal, limits and failures."""

import os
import shutil
import stat
import unittest

import harness
from harness import GZC, DIR, Case, Gz, GzcTestCase, Link, Mode, TEXT, gz, mismatch, run

GZ_TEXT = gz(TEXT)


def long_name(length, ending):
    """A relative path of exactly length bytes that ends in ending, made of
    directory components short enough for the file system."""
    dirs, last = divmod(length - len(ending), 200)
    return "d" * 199 + "/" + long_name(length - 200, ending) if dirs else \
        "n" * last + ending


class Compress(GzcTestCase):
    def test_names(self):
        self.check_cases([
            Case("notes", args=["notes"], files={"notes": TEXT},
                 files_after={"notes.gz": Gz(TEXT, level=6)}),
            Case("a .gz name gets another suffix", args=["notes.gz"],
                 files={"notes.gz": GZ_TEXT},
                 files_after={"notes.gz.gz": Gz(GZ_TEXT, level=6)}),
            Case("several operands", args=["-1", "a", "sub/b"],
                 files={"a": TEXT, "sub/b": b"bee"},
                 files_after={"a.gz": Gz(TEXT, level=1),
                              "sub/b.gz": Gz(b"bee", level=1)}),
            Case("empty file", args=["e"], files={"e": b""},
                 files_after={"e.gz": Gz(b"", level=6)}),
            Case("existing output is replaced", args=["notes"],
                 files={"notes": TEXT, "notes.gz": b"old content"},
                 files_after={"notes.gz": Gz(TEXT, level=6)}),
            Case("an output link to another file writes through it",
                 args=["notes"],
                 files={"notes": TEXT, "notes.gz": Link("other"),
                        "other": b"old"},
                 files_after={"notes.gz": Link("other"),
                              "other": Gz(TEXT, level=6)}),
        ])

    def test_failures(self):
        self.check_cases([
            Case("missing source", args=["missing"], status=1,
                 stderr=["missing: No such file or directory"],
                 files_after={}),
            Case("path through a regular file", args=["f/x"],
                 files={"f": b"file"}, status=1,
                 stderr=["f/x: Not a directory"]),
            Case("a directory leaves an empty output", args=["d"],
                 files={"d": DIR}, status=1, stderr=["fread: Is a directory"],
                 files_after={"d": DIR, "d.gz": b""}),
            Case("output cannot be created", args=["notes"],
                 files={"notes": TEXT, "notes.gz": DIR}, status=1,
                 stderr=["{prog}: can't gzopen notes.gz"]),
            Case("the run stops at the first failure",
                 args=["a", "missing", "c"], files={"a": TEXT, "c": b"c"},
                 status=1, stderr=["missing: No such file or directory"],
                 files_after={"a.gz": Gz(TEXT), "c": b"c"}),
        ])


class Decompress(GzcTestCase):
    def test_names(self):
        self.check_cases([
            Case("notes.gz", args=["-d", "notes.gz"],
                 files={"notes.gz": GZ_TEXT}, files_after={"notes": TEXT}),
            Case("notes without the suffix reads notes.gz",
                 args=["-d", "notes"], files={"notes.gz": GZ_TEXT},
                 files_after={"notes": TEXT}),
            Case("a name of just .gz has no suffix", argv0="gunzip",
                 args=[".gz"], files={".gz.gz": GZ_TEXT},
                 files_after={".gz": TEXT}),
            Case("a.gz has the suffix", argv0="gunzip", args=["a.gz"],
                 files={"a.gz": GZ_TEXT}, files_after={"a": TEXT}),
            Case("the suffix is case-sensitive", argv0="gunzip",
                 args=["x.GZ"], files={"x.GZ.gz": GZ_TEXT},
                 files_after={"x.GZ": TEXT}),
            Case("existing output is replaced", argv0="gunzip",
                 args=["notes.gz"],
                 files={"notes.gz": GZ_TEXT, "notes": b"old" * 10000},
                 files_after={"notes": TEXT}),
            Case("input that is not gzip is copied unchanged", argv0="gunzip",
                 args=["data.gz"], files={"data.gz": b"plain\n"},
                 files_after={"data": b"plain\n"}),
            Case("several members become one file", argv0="gunzip",
                 args=["m.gz"], files={"m.gz": gz(b"one") + gz(b"two")},
                 files_after={"m": b"onetwo"}),
        ])

    def test_failures(self):
        self.check_cases([
            Case("missing input", argv0="gunzip", args=["missing.gz"],
                 status=1, stderr=["{prog}: can't gzopen missing.gz"],
                 files_after={}),
            Case("missing input named without suffix", argv0="gunzip",
                 args=["missing"], status=1,
                 stderr=["{prog}: can't gzopen missing.gz"], files_after={}),
            Case("output cannot be created: the operand is named",
                 argv0="gunzip", args=["data.gz"],
                 files={"data.gz": GZ_TEXT, "data": DIR}, status=1,
                 stderr=["data.gz: Is a directory"]),
            Case("path through a regular file", argv0="gunzip", args=["f/x"],
                 files={"f": b"file"}, status=1,
                 stderr=["{prog}: can't gzopen f/x.gz"]),
            Case("truncated input keeps the source and the partial output",
                 argv0="gunzip", args=["t.gz"], files={"t.gz": GZ_TEXT[:-4]},
                 status=1, stderr=["{prog}: failed gzclose"],
                 files_after={"t.gz": GZ_TEXT[:-4], "t": TEXT}),
            Case("damaged input names the file", argv0="gunzip",
                 args=["b.gz"], files={"b.gz": b"\x1f\x8b\x08\0\0\0\0\0\0\3\7"},
                 status=1, stderr=["{prog}: b.gz: invalid block type"],
                 files_after={"b.gz": b"\x1f\x8b\x08\0\0\0\0\0\0\3\7",
                              "b": b""}),
            Case("the run stops at the first failure", argv0="gunzip",
                 args=["a.gz", "missing.gz", "c.gz"],
                 files={"a.gz": GZ_TEXT, "c.gz": gz(b"c")}, status=1,
                 stderr=["{prog}: can't gzopen missing.gz"],
                 files_after={"a": TEXT, "c.gz": gz(b"c")}),
        ])


class NameLimit(GzcTestCase):
    def test_1020_bytes_pass_and_1021_are_refused(self):
        cases = []
        for length, ok in [(1020, True), (1021, False), (1500, False)]:
            plain = long_name(length, "")
            suffixed = long_name(length, ".gz")
            self.assertEqual((len(plain), len(suffixed)), (length, length))
            refused = dict(status=1, stderr=["{prog}: filename too long"])
            cases += [
                Case("compress %d" % length, args=[plain],
                     files={plain: TEXT},
                     **({"files_after": {plain + ".gz": Gz(TEXT)}} if ok
                        else refused)),
                Case("decompress %d ending in .gz" % length, argv0="gunzip",
                     args=[suffixed], files={suffixed: GZ_TEXT},
                     **({"files_after": {suffixed[:-3]: TEXT}} if ok
                        else refused)),
                Case("decompress %d without suffix" % length, argv0="gunzip",
                     args=[plain], files={plain + ".gz": GZ_TEXT},
                     **({"files_after": {plain: TEXT}} if ok else refused)),
            ]
        self.check_cases(cases)


class SameFile(GzcTestCase):
    """An output name that leads back to the input must not destroy it."""

    def test_refused_before_anything_is_truncated(self):
        self.check_cases([
            Case("compress, output is a symlink to the input", args=["x"],
                 files={"x": TEXT, "x.gz": Link("x")}, status=1,
                 stderr=["{prog}: x.gz is the same file as x"]),
            Case("decompress, output is a symlink to the input",
                 argv0="gunzip", args=["x.gz"],
                 files={"x.gz": GZ_TEXT, "x": Link("x.gz")}, status=1,
                 stderr=["{prog}: x is the same file as x.gz"]),
            Case("decompress named without suffix", argv0="gunzip",
                 args=["x"], files={"x.gz": GZ_TEXT, "x": Link("x.gz")},
                 status=1, stderr=["{prog}: x is the same file as x.gz"]),
            Case("input is a symlink to the output", args=["x"],
                 files={"real.gz": TEXT, "x": Link("real.gz"),
                        "x.gz": Link("real.gz")}, status=1,
                 stderr=["{prog}: x.gz is the same file as x"]),
        ])

    def test_hard_links(self):
        for args, first, second, data in [(["x"], "x", "x.gz", TEXT),
                                           (["-d", "x.gz"], "x.gz", "x",
                                            GZ_TEXT)]:
            with self.subTest(args):
                root = self.scratch()
                with open(os.path.join(root, first), "wb") as f:
                    f.write(data)
                os.link(os.path.join(root, first), os.path.join(root, second))
                r = run("gzc", args, root)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(),
                                 "gzc: %s is the same file as %s\n" % (
                                     second, first))
                for name in (first, second):
                    with open(os.path.join(root, name), "rb") as f:
                        self.assertEqual(f.read(), data)


class Permissions(GzcTestCase):
    """Created and replaced files never grant more than the source did."""

    def test_modes(self):
        table = [
            # source mode, umask, existing output (mode or None), result
            (0o600, 0o022, None, 0o600),
            (0o644, 0o022, None, 0o644),
            (0o666, 0o022, None, 0o644),
            (0o644, 0o077, None, 0o600),
            (0o755, 0o022, None, 0o644),
            (0o640, 0o002, None, 0o640),
            (0o400, 0o022, None, 0o400),
            (0o600, 0o022, 0o666, 0o600),
            (0o644, 0o022, 0o600, 0o644),
        ]
        cases = []
        for src, mask, existing, result in table:
            label = "source %o umask %03o existing %s" % (
                src, mask, "%o" % existing if existing else "none")
            cfiles = {"s": Mode(TEXT, src)}
            dfiles = {"s.gz": Mode(GZ_TEXT, src)}
            if existing:
                cfiles["s.gz"] = Mode(b"old", existing)
                dfiles["s"] = Mode(b"old", existing)
            cases += [
                Case("compress, " + label, args=["s"], files=cfiles,
                     umask=mask, files_after={"s.gz": Gz(TEXT)},
                     modes={"s.gz": result}),
                Case("decompress, " + label, argv0="gunzip", args=["s.gz"],
                     files=dfiles, umask=mask, files_after={"s": TEXT},
                     modes={"s": result}),
            ]
        self.check_cases(cases)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
    def test_read_only_source_as_an_ordinary_user(self):
        nobody = 65534
        # The build tree may be out of that user's reach.
        bindir = self.scratch()
        os.chmod(bindir, 0o755)
        program = shutil.copy(GZC, bindir)
        for args, source, data, output, result in [
                (["x"], "x", TEXT, "x.gz", Gz(TEXT)),
                (["-d", "x.gz"], "x.gz", GZ_TEXT, "x", TEXT)]:
            with self.subTest(args):
                root = self.scratch()
                os.chown(root, nobody, nobody)
                path = os.path.join(root, source)
                with open(path, "wb") as f:
                    f.write(data)
                os.chown(path, nobody, nobody)
                os.chmod(path, 0o444)
                r = run("gzc", args, root, uid=nobody, umask=0o022,
                        executable=program)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(os.listdir(root), [output])
                st = os.stat(os.path.join(root, output))
                self.assertEqual((st.st_uid, oct(stat.S_IMODE(st.st_mode))),
                                 (nobody, oct(0o444)))
                with open(os.path.join(root, output), "rb") as f:
                    self.assertIsNone(mismatch(result, f.read()))


if __name__ == "__main__":
    harness.main()
