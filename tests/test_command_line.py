"""Invocation names, the option scan and the write mode, seen from outside."""

import harness
from harness import Case, Gz, GzcTestCase, TEXT, gz

GZ_TEXT = gz(TEXT)


class InvocationNames(GzcTestCase):
    def test_base_name_decides_direction(self):
        decompressing = ["gunzip", "zcat", "/usr/local/bin/gunzip",
                         "./zcat", "bin/gunzip", "/x/y/zcat"]
        compressing = ["gzc", "gunzip2", "GUNZIP", "Zcat", "xgunzip",
                       "zcat.exe", "gunzip/", "/usr/bin/gzc", ""]
        self.check_cases(
            [Case("decompress as " + n, argv0=n, stdin=GZ_TEXT, stdout=TEXT)
             for n in decompressing] +
            [Case("compress as " + repr(n), argv0=n, stdin=TEXT,
                  stdout=Gz(TEXT, level=6)) for n in compressing])

    def test_messages_begin_with_the_word_as_typed(self):
        self.check_cases([
            Case("full path", argv0="/usr/local/bin/gunzip", args=["x.gz"],
                 stderr=["{prog}: can't gzopen x.gz"], status=1),
            Case("relative path", argv0="./tools/gzc", args=["-c", "nope"],
                 stdout=b"", stderr=["nope: No such file or directory"],
                 status=1),
            Case("fatal", argv0="../zcat", stdin=b"\x1f\x8b\x08\0\0\0\0\0\0\3\7",
                 args=[], stderr=["{prog}: <fd:0>: invalid block type"],
                 status=1),
        ])

    def test_full_path_gunzip_converts_in_place(self):
        self.check_case(Case(
            "in place", argv0="/usr/local/bin/gunzip", args=["x.gz"],
            files={"x.gz": GZ_TEXT}, files_after={"x": TEXT}))

    def test_zcat_and_dash_c_dash_d_agree(self):
        files = {"a.gz": GZ_TEXT}
        for argv0, args in [("zcat", ["a.gz"]), ("gzc", ["-c", "-d", "a.gz"]),
                            ("gzc", ["-d", "-c", "a.gz"]),
                            ("gunzip", ["-c", "a.gz"])]:
            self.check_case(Case(" ".join([argv0] + args), argv0=argv0,
                                 args=args, files=files, stdout=TEXT))

    def test_dash_d_and_gunzip_agree(self):
        for argv0, args in [("gunzip", ["a.gz"]), ("gzc", ["-d", "a.gz"]),
                            ("gzc", ["-9", "-d", "a"])]:
            self.check_case(Case(" ".join([argv0] + args), argv0=argv0,
                                 args=args, files={"a.gz": GZ_TEXT},
                                 files_after={"a": TEXT}))


class OptionScan(GzcTestCase):
    def test_words_that_are_not_options_are_file_names(self):
        words = ["--", "-", "-0", "-10", "-cd", "-dc", "-x", "-C", "-D",
                 "-R", "-9c", "--9", "x"]
        self.check_cases([
            Case("operand " + w, args=[w], files={w: TEXT},
                 files_after={w + ".gz": Gz(TEXT, level=6)}) for w in words])

    def test_first_operand_ends_the_scan(self):
        self.check_cases([
            Case("file -d", args=["file", "-d"],
                 files={"file": TEXT, "-d": b"dash d"},
                 files_after={"file.gz": Gz(TEXT, level=6),
                              "-d.gz": Gz(b"dash d", level=6)}),
            Case("-9 x -1", args=["-9", "x", "-1"],
                 files={"x": TEXT, "-1": b"one"},
                 files_after={"x.gz": Gz(TEXT, level=9),
                              "-1.gz": Gz(b"one", level=9)}),
            Case("-cd is a file, -c after it too", args=["-cd", "-c"],
                 files={"-cd": b"cd", "-c": b"c"},
                 files_after={"-cd.gz": Gz(b"cd"), "-c.gz": Gz(b"c")}),
        ])

    def test_level_and_strategy_reach_the_library(self):
        table = [
            ([], 6, ""), (["-1"], 1, ""), (["-9"], 9, ""), (["-5"], 5, ""),
            (["-9", "-1"], 1, ""), (["-f"], 6, "f"), (["-h"], 6, "h"),
            (["-r"], 6, "R"), (["-f", "-h"], 6, "h"), (["-h", "-r"], 6, "R"),
            (["-f", "-9"], 9, "f"), (["-9", "-f"], 9, "f"),
            (["-1", "-h"], 1, "h"), (["-c"], 6, ""), (["-c", "-3", "-r"], 3, "R"),
        ]
        self.check_cases([
            Case("filter " + " ".join(args), args=args, stdin=TEXT,
                 stdout=Gz(TEXT, level=level, strategy=strategy))
            for args, level, strategy in table])
        self.check_case(Case("in place -2 -r", args=["-2", "-r", "t"],
                             files={"t": TEXT},
                             files_after={"t.gz": Gz(TEXT, level=2,
                                                     strategy="R")}))
        self.check_case(Case("to stdout -8 -f", args=["-c", "-8", "-f", "t"],
                             files={"t": TEXT},
                             stdout=Gz(TEXT, level=8, strategy="f")))

    def test_level_and_strategy_do_not_disturb_reading(self):
        self.check_cases([
            Case("-d " + " ".join(a), args=["-d"] + a, stdin=GZ_TEXT,
                 stdout=TEXT) for a in [["-9"], ["-1", "-h"], ["-r"], ["-f"]]])


if __name__ == "__main__":
    harness.main()
