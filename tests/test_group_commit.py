"""Group commit of in-place conversions, seen from outside: the order of
every operand's calls in a many-file run (from strace), signals that land
while a group is pending, during its renames and during a source's removal,
a directory that cannot be read, and a run under a small descriptor limit."""

import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from harness import GZC, TEXT, Gz, GzcTestCase, gz, make_tree, mismatch, \
    read_tree

STRACE = shutil.which("strace")
NOBODY = 65534
CALL = re.compile(r'^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+)')


def strace(test, args, root, extra=(), user=None, preexec_fn=None):
    """Runs gzc under strace in root; returns the run and the trace."""
    if not STRACE:
        test.skipTest("strace is not installed")
    log = tempfile.mktemp(prefix="gzc-trace-")
    test.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
    argv0 = "gunzip" if "-d" in args else "gzc"
    program = GZC
    if user is not None:
        # The build tree may be out of the ordinary user's reach.
        bindir = test.scratch()
        os.chmod(bindir, 0o755)
        program = shutil.copy(GZC, bindir)
    command = [STRACE, "-f", "-s", "256", "-o", log] + list(extra) + \
        (["-u", "nobody"] if user is not None else []) + \
        ["--", program] + list(args)
    # argv0 through a link of that name beside the program.
    link = os.path.join(os.path.dirname(program), argv0)
    if argv0 != "gzc":
        if not os.path.exists(link):
            os.symlink(program, link)
        command[command.index(program)] = link
    r = subprocess.run(command, cwd=root, capture_output=True, timeout=120,
                       preexec_fn=preexec_fn, check=False)
    with open(log) as f:
        return r, f.read().splitlines()


def killed_by(trace):
    """The signal that ended the traced program, or None."""
    for line in trace:
        m = re.search(r"\+\+\+ killed by (SIG\w+)", line)
        if m:
            return m.group(1)
    return None


def order_problems(trace, operands):
    """Every operand (directory, source, output) whose calls are out of
    order: its new file's data synced after its last write and before its
    rename, its directory synced after the rename and before its source is
    moved aside for removal."""
    fds = {}          # descriptor -> ("dir", path) / ("new", name) / other
    new_in = {}       # (directory, output) -> new file's name
    last_write, renamed, removed, syncs = {}, {}, {}, []
    for i, line in enumerate(trace):
        m = CALL.match(line)
        if not m:
            continue
        call, args, result = m.group(1), m.group(2), int(m.group(3))
        words = [w.strip() for w in args.split(",")]
        names = re.findall(r'"([^"]*)"', args)
        if call == "openat" and result >= 0:
            where = fds.get(words[0], ("dir", ""))[1] \
                if words[0] != "AT_FDCWD" else ""
            if "O_DIRECTORY" in args:
                fds[str(result)] = ("dir", os.path.normpath(
                    os.path.join(where, names[0])))
            elif ".gzc-tmp-" in names[0]:
                fds[str(result)] = ("new", names[0])
            else:
                fds[str(result)] = ("other", names[0])
        elif call == "dup" and result >= 0 and words[0] in fds:
            fds[str(result)] = fds[words[0]]
        elif call == "close":
            fds.pop(words[0], None)
        elif call == "write" and fds.get(words[0], ("",))[0] == "new":
            last_write[fds[words[0]][1]] = i
        elif call in ("fsync", "syncfs") and result == 0:
            syncs.append((i, call, fds.get(words[0])))
        elif call == "renameat" and result == 0:
            directory = fds[words[0]][1]
            if ".gzc-tmp-" in names[0]:
                new_in[(directory, names[1])] = names[0]
                renamed[names[0]] = i
            elif ".gzc-rm-" in names[1]:
                removed[(directory, names[0])] = i
    problems = []
    for directory, source, output in operands:
        new = new_in.get((directory, output))
        gone = removed.get((directory, source))
        if new is None or gone is None:
            problems.append("%s/%s: not renamed or not removed" % (
                directory, source))
            continue
        wrote, put = last_write.get(new, -1), renamed[new]
        if not any(wrote < at < put and (call == "syncfs" or
                                         what == ("new", new))
                   for at, call, what in syncs):
            problems.append("%s/%s: no sync of its data between its last "
                            "write and its rename" % (directory, source))
        if not any(put < at < gone and (call == "syncfs" or
                                        what == ("dir", directory))
                   for at, call, what in syncs):
            problems.append("%s/%s: no sync of its directory between the "
                            "rename and the removal" % (directory, source))
    return problems


class Order(GzcTestCase):
    def test_every_operand_of_a_run_across_three_directories(self):
        """150 operands, so more than two groups, in three directories."""
        for args, pack in [([], False), (["-d"], True)]:
            with self.subTest(args=args):
                root = self.scratch()
                files, operands, names = {}, [], []
                for i in range(150):
                    directory = ["one", "two/deep", "three"][i % 3]
                    plain = "%s/f%03d" % (directory, i)
                    data = TEXT[:1000 + i]
                    files[plain + (".gz" if pack else "")] = \
                        gz(data) if pack else data
                    names.append(plain + (".gz" if pack else ""))
                    base = os.path.basename(plain)
                    operands.append((directory, base + ".gz", base) if pack
                                    else (directory, base, base + ".gz"))
                make_tree(root, files)
                r, trace = strace(self, args + names, root, [
                    "-e", "trace=openat,dup,close,write,fsync,syncfs,"
                    "renameat"])
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(order_problems(trace, operands), [])
                self.assertEqual(len(read_tree(root)), 150)


class Signals(GzcTestCase):
    """Signals sent by strace at a chosen call: every pending new file
    goes, renamed outputs stay, and a source being removed is never left
    under its hidden name."""

    THREE = {"a": TEXT, "b": TEXT[:5000], "c": b"c"}

    def test_table(self):
        three_after_two_renames = {"a": TEXT, "a.gz": Gz(TEXT),
                                   "b": TEXT[:5000], "b.gz": Gz(TEXT[:5000]),
                                   "c": b"c"}
        table = [
            # args, files, injection, signal ignored?, killed by, after
            ("while a group is pending", ["a", "b", "c"], self.THREE,
             "sync_file_range:when=3:signal=SIGTERM", False, "SIGTERM",
             None),
            ("an ignored signal while pending", ["a", "b", "c"], self.THREE,
             "sync_file_range:when=2:signal=SIGUSR1", True, None,
             {"a.gz": Gz(TEXT), "b.gz": Gz(TEXT[:5000]), "c.gz": Gz(b"c")}),
            ("between the renames of a group", ["a", "b", "c"], self.THREE,
             "renameat:when=2:signal=SIGINT", False, "SIGINT",
             three_after_two_renames),
            ("during the removal of a source", ["x"], {"x": TEXT},
             "renameat:when=2:signal=SIGTERM", False, "SIGTERM",
             {"x.gz": Gz(TEXT)}),
            ("during the removal, decompressing", ["-d", "x.gz"],
             {"x.gz": gz(TEXT)}, "renameat:when=2:signal=SIGHUP", False,
             "SIGHUP", {"x": TEXT}),
            ("during the second removal", ["a", "b", "c"], self.THREE,
             "unlinkat:when=2:signal=SIGQUIT", False, "SIGQUIT",
             {"a.gz": Gz(TEXT), "b.gz": Gz(TEXT[:5000]), "c": b"c",
              "c.gz": Gz(b"c")}),
        ]
        for label, args, files, inject, ignored, killed, after in table:
            with self.subTest(label):
                root = self.scratch()
                make_tree(root, files)
                before = read_tree(root)
                number = getattr(signal, inject.rsplit("=", 1)[1])

                # Whatever the suite itself was started with (nohup).
                def child(number=number, ignored=ignored):
                    signal.signal(number, signal.SIG_IGN if ignored
                                  else signal.SIG_DFL)
                _, trace = strace(self, args, root,
                                  ["-e", "inject=" + inject],
                                  preexec_fn=child)
                self.assertEqual(killed_by(trace), killed)
                now = read_tree(root)
                want = before if after is None else after
                self.assertEqual(sorted(now), sorted(want))
                for name, value in want.items():
                    self.assertIsNone(mismatch(value, now[name]), name)


@unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
class UnreadableDirectory(GzcTestCase):
    """A directory with write and search permission but no read
    permission (0333): the conversion works, its entries made durable with
    syncfs on the new file's file system, after the rename and before the
    source goes."""

    def test_both_directions_and_as_the_working_directory(self):
        for label, args, cwd, source, output, data, result in [
                ("compress", ["d/x"], "", "x", "x.gz", TEXT, Gz(TEXT)),
                ("decompress", ["-d", "d/x.gz"], "", "x.gz", "x", gz(TEXT),
                 TEXT),
                ("compress in it", ["x"], "d", "x", "x.gz", TEXT, Gz(TEXT))]:
            with self.subTest(label):
                root = self.scratch()
                os.chmod(root, 0o755)
                make_tree(root, {"d/" + source: data})
                os.chown(os.path.join(root, "d"), NOBODY, NOBODY)
                os.chown(os.path.join(root, "d", source), NOBODY, NOBODY)
                os.chmod(os.path.join(root, "d"), 0o333)
                r, trace = strace(self, args, os.path.join(root, cwd),
                                  ["-e", "trace=openat,dup,close,write,"
                                   "fsync,syncfs,renameat"],
                                  user=NOBODY)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                os.chmod(os.path.join(root, "d"), 0o755)
                self.assertEqual(sorted(os.listdir(os.path.join(root, "d"))),
                                 [output])
                with open(os.path.join(root, "d", output), "rb") as f:
                    self.assertIsNone(mismatch(result, f.read()))
                # In the trace the directory is known by the name it was
                # opened as a path, which the parser does not follow: the
                # check is that a syncfs comes between rename and removal.
                renames = [i for i, line in enumerate(trace)
                           if CALL.match(line) and "renameat(" in line]
                self.assertEqual(len(renames), 2, trace)
                self.assertTrue(any(
                    "syncfs(" in line for line in
                    trace[renames[0]:renames[1]]), trace)


class DescriptorLimit(GzcTestCase):
    def test_100_operands_under_ulimit_n_20(self):
        files = {"f%03d" % i: TEXT[:2000 + i] for i in range(100)}

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20))
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                root = self.scratch()
                make_tree(root, files)
                r = subprocess.run(["gzc"] + sorted(files), executable=GZC,
                                   cwd=root, capture_output=True,
                                   preexec_fn=limit, timeout=120,
                                   env={**os.environ,
                                        "GZC_THREADS": threads})
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                after = read_tree(root)
                self.assertEqual(sorted(after),
                                 sorted(k + ".gz" for k in files))
                for name, data in files.items():
                    self.assertIsNone(mismatch(Gz(data), after[name + ".gz"]))


if __name__ == "__main__":
    harness.main()
