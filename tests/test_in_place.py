"""In-place conversion: names, replacement, removal, limits and failures."""

import os
import shutil
import stat
import threading
import unittest

import harness
from harness import (GZC, DIR, FIFO, NULL_DEVICE, SOCKET, Case, Gz,
                     GzcTestCase, HardLink, Link, Mode, TEXT, gz, make_tree,
                     mismatch, run)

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
        ])

    def test_failures(self):
        self.check_cases([
            Case("missing source", args=["missing"], status=1,
                 stderr=["missing: No such file or directory"],
                 files_after={}),
            Case("path through a regular file", args=["f/x"],
                 files={"f": b"file"}, status=1,
                 stderr=["f/x: Not a directory"]),
            Case("a directory is refused before anything is created",
                 args=["d"], files={"d": DIR}, status=1,
                 stderr=["fread: Is a directory"]),
            Case("a directory beside an archive of its name leaves it",
                 args=["d"], files={"d": DIR, "d.gz": GZ_TEXT}, status=1,
                 stderr=["fread: Is a directory"]),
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
            Case("truncated input leaves no output, an old one intact",
                 argv0="gunzip", args=["t.gz"],
                 files={"t.gz": GZ_TEXT[:-4], "t": b"old"}, status=1,
                 stderr=["{prog}: failed gzclose"]),
            Case("damaged input names the file", argv0="gunzip",
                 args=["b.gz"], files={"b.gz": b"\x1f\x8b\x08\0\0\0\0\0\0\3\7"},
                 status=1, stderr=["{prog}: b.gz: invalid block type"]),
            Case("a directory as the input", argv0="gunzip", args=["d.gz"],
                 files={"d.gz": DIR, "d": b"old"}, status=1,
                 stderr=["{prog}: d.gz: Is a directory"]),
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

    def test_longest_component(self):
        """The new file's own name fits however long the output's is; an
        output name longer than the file system takes is refused first."""
        longest = "n" * 252
        self.check_cases([
            Case("compress to a 255-byte name", args=[longest],
                 files={longest: TEXT},
                 files_after={longest + ".gz": Gz(TEXT)}),
            Case("decompress a 255-byte name", argv0="gunzip",
                 args=[longest + ".gz"], files={longest + ".gz": GZ_TEXT},
                 files_after={longest: TEXT}),
            Case("compress to a 256-byte name", args=[longest + "n"],
                 files={longest + "n": TEXT}, status=1,
                 stderr=["{prog}: can't gzopen %sn.gz" % longest]),
        ])


class SameFile(GzcTestCase):
    """An output name that leads back to the input, through a symbolic or a
    hard link, is refused before anything is written: the result would take
    the place of its own input."""

    def test_refused_untouched(self):
        same = "{prog}: %s is the same file as %s"
        self.check_cases([
            Case("compress, output is a symlink to the input", args=["x"],
                 files={"x": TEXT, "x.gz": Link("x")}, status=1,
                 stderr=[same % ("x.gz", "x")]),
            Case("compress, output is a hard link to the input", args=["x"],
                 files={"x": TEXT, "x.gz": HardLink("x")}, status=1,
                 stderr=[same % ("x.gz", "x")]),
            Case("decompress, output is a symlink to the input",
                 argv0="gunzip", args=["x.gz"],
                 files={"x.gz": GZ_TEXT, "x": Link("x.gz")}, status=1,
                 stderr=[same % ("x", "x.gz")]),
            Case("decompress named without suffix", argv0="gunzip",
                 args=["x"], files={"x.gz": GZ_TEXT, "x": Link("x.gz")},
                 status=1, stderr=[same % ("x", "x.gz")]),
            Case("decompress, output is a hard link to the input",
                 argv0="gunzip", args=["x.gz"],
                 files={"x.gz": GZ_TEXT, "x": HardLink("x.gz")}, status=1,
                 stderr=[same % ("x", "x.gz")]),
            Case("decompress, output a link to a third file the input "
                 "is a hard link of", argv0="gunzip", args=["x.gz"],
                 files={"real": GZ_TEXT, "x.gz": HardLink("real"),
                        "x": Link("real")}, status=1,
                 stderr=[same % ("x", "x.gz")]),
        ])


class OutputName(GzcTestCase):
    """Whatever stands at the output name is replaced by a new file, never
    opened, written through or changed: a link's target, a hard link's other
    name, a FIFO with no reader and a device all stay as they were."""

    VICTIM = Mode(b"someone else's data\n", 0o600)

    def cases(self, kinds):
        cases = []
        for kind, value in kinds:
            untouched = {"victim": self.VICTIM.content}
            if value == DIR:
                untouched = {}
            for label, argv0, args, source, output, result in [
                    ("compress", "gzc", ["x"], {"x": TEXT}, "x.gz",
                     Gz(TEXT, level=6)),
                    ("decompress", "gunzip", ["x.gz"], {"x.gz": GZ_TEXT},
                     "x", TEXT)]:
                files = {"victim": self.VICTIM, "dir": DIR, **source,
                         output: value}
                after = {**untouched, "dir": DIR, output: result}
                cases.append(Case("%s over %s" % (label, kind), argv0=argv0,
                                  args=args, files=files, files_after=after,
                                  modes={"victim": 0o600}))
        return cases

    def test_links_and_fifos(self):
        self.check_cases(self.cases([
            ("a symlink to another file", Link("victim")),
            ("a hard link to another file", HardLink("victim")),
            ("a dangling symlink", Link("created")),
            ("a symlink to a directory", Link("dir")),
            ("a FIFO", FIFO),
            ("a socket", SOCKET),
        ]))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a device")
    def test_device(self):
        self.check_cases(self.cases([("a device", NULL_DEVICE)]))


class SourceKinds(GzcTestCase):
    """In place, the source must be a regular file: anything else is
    refused before anything is created, changed or removed, and a FIFO with
    no writer must not make the run wait."""

    def cases(self, kind, value):
        return [
            Case("compress " + kind, args=["x"],
                 files={"x": value, "x.gz": b"old"}, status=1,
                 stderr=["{prog}: x: not a regular file"]),
            Case("decompress " + kind, argv0="gunzip", args=["x.gz"],
                 files={"x.gz": value, "x": b"old"}, status=1,
                 stderr=["{prog}: x.gz: not a regular file"]),
        ]

    def test_fifo_and_socket(self):
        self.check_cases(self.cases("a FIFO", FIFO) +
                         self.cases("a socket", SOCKET))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a device")
    def test_device(self):
        self.check_cases(self.cases("a device", NULL_DEVICE))

    def test_other_modes_still_read_them(self):
        """Reading a FIFO or a device is the job of -c and of the filter."""
        root = self.scratch()
        make_tree(root, {"fifo": FIFO})
        writer = threading.Thread(target=write_to_fifo,
                                  args=(os.path.join(root, "fifo"), TEXT))
        writer.start()
        r = run("gzc", ["-c", "fifo"], root)
        writer.join()
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIsNone(mismatch(Gz(TEXT, level=6), r.stdout))
        r = run("gzc", ["-c", "/dev/null"], root)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIsNone(mismatch(Gz(b"", level=6), r.stdout))
        self.assertTrue(os.path.exists("/dev/null"))


def write_to_fifo(path, data):
    with open(path, "wb") as f:
        f.write(data)


class SymbolicLinkSource(GzcTestCase):
    """In place, a source whose own name is a symbolic link is refused
    before anything is created: its target may be a file the caller could
    not read, and the result would be readable in the link's directory.
    Links in the directory part are followed; -c reads through links."""

    def test_refused(self):
        refused = "{prog}: %s: is a symbolic link; not converted"
        self.check_cases([
            Case("compress a link to a file", args=["log"],
                 files={"secret": Mode(TEXT, 0o600), "log": Link("secret")},
                 status=1, stderr=[refused % "log"]),
            Case("compress a link to the output", args=["x"],
                 files={"x.gz": TEXT, "x": Link("x.gz")}, status=1,
                 stderr=[refused % "x"]),
            Case("compress a dangling link", args=["x"],
                 files={"x": Link("gone")}, status=1,
                 stderr=[refused % "x"]),
            Case("compress a link to a directory", args=["x"],
                 files={"d": DIR, "x": Link("d")}, status=1,
                 stderr=[refused % "x"]),
            Case("decompress a link", argv0="gunzip", args=["arch.gz"],
                 files={"real.gz": GZ_TEXT, "arch.gz": Link("real.gz")},
                 status=1, stderr=[refused % "arch.gz"]),
            Case("decompress named without suffix", argv0="gunzip",
                 args=["arch"],
                 files={"real.gz": GZ_TEXT, "arch.gz": Link("real.gz")},
                 status=1, stderr=[refused % "arch.gz"]),
            Case("a link after a converted operand", args=["a", "l", "b"],
                 files={"a": TEXT, "l": Link("a"), "b": b"b"}, status=1,
                 stderr=[refused % "l"],
                 files_after={"a.gz": Gz(TEXT), "l": Link("a"), "b": b"b"}),
            Case("a link in the directory part is followed",
                 args=["via/x"], files={"d/x": TEXT, "via": Link("d")},
                 files_after={"d/x.gz": Gz(TEXT), "via": Link("d")}),
            Case("-c reads through a link", args=["-c", "l"],
                 files={"x": TEXT, "l": Link("x")}, stdout=Gz(TEXT)),
            Case("-c -d reads through a link", argv0="zcat", args=["l"],
                 files={"x.gz": GZ_TEXT, "l": Link("x.gz")}, stdout=TEXT),
        ])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a device")
    def test_link_to_device(self):
        self.check_cases([
            Case("compress a link to a device", args=["x"],
                 files={"nul": NULL_DEVICE, "x": Link("nul")}, status=1,
                 stderr=["{prog}: x: is a symbolic link; not converted"]),
        ])


class EndState(GzcTestCase):
    """Several operands in one run end as if converted one after another,
    though their sources go only when their group is committed."""

    def test_table(self):
        bad = b"\x1f\x8b\x08\0\0\0\0\0\0\3\7"
        self.check_cases([
            Case("the same operand twice", args=["x", "x"],
                 files={"x": TEXT}, status=1,
                 stderr=["x: No such file or directory"],
                 files_after={"x.gz": Gz(TEXT)}),
            Case("then its output", args=["x", "x.gz"], files={"x": TEXT},
                 files_after={"x.gz.gz": Gz(gz_of(TEXT))}),
            Case("an output, then its source", args=["x.gz", "x"],
                 files={"x": TEXT, "x.gz": b"old"},
                 files_after={"x.gz.gz": Gz(b"old"), "x.gz": Gz(TEXT)}),
            Case("the same operand by another name", args=["x", "./x"],
                 files={"x": TEXT}, status=1,
                 stderr=["./x: No such file or directory"],
                 files_after={"x.gz": Gz(TEXT)}),
            Case("through a link to its directory", args=["x", "d/x"],
                 files={"x": TEXT, "d": Link(".")}, status=1,
                 stderr=["d/x: No such file or directory"],
                 files_after={"x.gz": Gz(TEXT), "d": Link(".")}),
            Case("decompress, then by the other name", argv0="gunzip",
                 args=["x.gz", "x"], files={"x.gz": GZ_TEXT}, status=1,
                 stderr=["{prog}: can't gzopen x.gz"],
                 files_after={"x": TEXT}),
            Case("a symbolic link to a converted operand", args=["x", "l"],
                 files={"x": TEXT, "l": Link("x")}, status=1,
                 stderr=["{prog}: l: is a symbolic link; not converted"],
                 files_after={"x.gz": Gz(TEXT), "l": Link("x")}),
            Case("a hard link to a converted operand", args=["x", "h"],
                 files={"x": TEXT, "h": HardLink("x")},
                 files_after={"x.gz": Gz(TEXT), "h.gz": Gz(TEXT)}),
            Case("a missing operand in the middle", args=["a", "m", "b"],
                 files={"a": TEXT, "b": b"b"}, status=1,
                 stderr=["m: No such file or directory"],
                 files_after={"a.gz": Gz(TEXT), "b": b"b"}),
            Case("a damaged one in the middle", argv0="gunzip",
                 args=["a.gz", "bad.gz", "c.gz"],
                 files={"a.gz": GZ_TEXT, "bad.gz": bad, "c.gz": gz(b"c")},
                 status=1, stderr=["{prog}: bad.gz: invalid block type"],
                 files_after={"a": TEXT, "bad.gz": bad, "c.gz": gz(b"c")}),
            Case("a cut one after several", argv0="gunzip",
                 args=["a.gz", "b.gz", "cut.gz", "d.gz"],
                 files={"a.gz": GZ_TEXT, "b.gz": gz(b"b"),
                        "cut.gz": GZ_TEXT[:-4], "cut": b"old",
                        "d.gz": gz(b"d")}, status=1,
                 stderr=["{prog}: failed gzclose"],
                 files_after={"a": TEXT, "b": b"b", "cut.gz": GZ_TEXT[:-4],
                              "cut": b"old", "d.gz": gz(b"d")}),
            Case("three directories", args=["a", "s/a", "t/u/a"],
                 files={"a": TEXT, "s/a": b"s", "t/u/a": b"t"},
                 files_after={"a.gz": Gz(TEXT), "s/a.gz": Gz(b"s"),
                              "t/u/a.gz": Gz(b"t")}),
        ])

    def test_groups_of_64_and_16_mib(self):
        """Past a group's size the run goes on in the next group."""
        many = {"f%03d" % i: b"%d" % i for i in range(150)}
        large = {"l%d" % i: os.urandom(5 << 20) for i in range(5)}
        self.check_cases([
            Case("150 files", args=sorted(many), files=many,
                 files_after={k + ".gz": Gz(v) for k, v in many.items()}),
            Case("five of 5 MiB", args=sorted(large), files=large,
                 files_after={k + ".gz": Gz(v) for k, v in large.items()}),
        ])


def gz_of(data):
    """The member gzc writes for data in this suite's environment."""
    return harness.parallel_member(data) if harness.PARALLEL else \
        harness.gzip_member(data)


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


NOBODY = 65534


@unittest.skipUnless(os.geteuid() == 0, "needs root to own files as others")
class Owners(GzcTestCase):
    """The output takes the source's owner and group where the system
    allows it, before any data is in it; where the group cannot be carried
    over, the output gets no group permission bits."""

    TABLE = [
        # runner, source owner and group, source mode, output's
        (0, (NOBODY, NOBODY), 0o640, (NOBODY, NOBODY), 0o640),
        (0, (NOBODY, 0), 0o660, (NOBODY, 0), 0o640),
        (NOBODY, (NOBODY, NOBODY), 0o444, (NOBODY, NOBODY), 0o444),
        # Not a member of root's group: the group bits go.
        (NOBODY, (0, 0), 0o644, (NOBODY, NOBODY), 0o604),
        (NOBODY, (0, NOBODY), 0o640, (NOBODY, NOBODY), 0o640),
    ]

    def test_table(self):
        # The build tree may be out of the ordinary user's reach.
        bindir = self.scratch()
        os.chmod(bindir, 0o755)
        program = shutil.copy(GZC, bindir)
        for runner, owner, mode, want_owner, want_mode in self.TABLE:
            for args, source, data, output, result in [
                    (["x"], "x", TEXT, "x.gz", Gz(TEXT)),
                    (["-d", "x.gz"], "x.gz", GZ_TEXT, "x", TEXT)]:
                label = "%s by %d, source %d:%d %o" % (args[0], runner,
                                                        *owner, mode)
                with self.subTest(label):
                    root = self.scratch()
                    os.chown(root, NOBODY, NOBODY)
                    path = os.path.join(root, source)
                    with open(path, "wb") as f:
                        f.write(data)
                    os.chown(path, *owner)
                    os.chmod(path, mode)
                    r = run("gzc", args, root, umask=0o022,
                            uid=runner or None, executable=program)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(os.listdir(root), [output])
                    st = os.stat(os.path.join(root, output))
                    self.assertEqual(
                        (st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))),
                        (*want_owner, oct(want_mode)))
                    with open(os.path.join(root, output), "rb") as f:
                        self.assertIsNone(mismatch(result, f.read()))


if __name__ == "__main__":
    harness.main()
