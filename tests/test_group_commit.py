"""Group commit of in-place conversions, seen from outside: the order of
every operand's calls in a many-file run (from strace), signals that land
while a group is pending, during its renames and during a source's removal
(the fault-class ones too, and from another process), the messages of a
commit before a failure, a directory that cannot be read, and runs under a
small descriptor limit, with descriptors inherited open."""

import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from unittest import mock

import harness
from harness import DIR, GZC, TEXT, Gz, GzcTestCase, gz, make_tree, \
    mismatch, read_tree

STRACE = shutil.which("strace")
NOBODY = 65534
CALL = re.compile(r'^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+)')
# A sanitizer's runtime handles these itself, before the program could.
SANITIZED = os.environ.get("GZC_SANITIZED") == "1"
FAULTS = [signal.SIGABRT, signal.SIGTRAP, signal.SIGILL] + (
    [] if SANITIZED else [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE])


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
        return r, joined(f.read().splitlines())


UNFINISHED = re.compile(r"^(\d+ +)(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def joined(lines):
    """strace's lines with each call that another thread's interrupted
    put back together, where it ended."""
    out, started = [], {}
    for line in lines:
        m = UNFINISHED.match(line)
        if m:
            started[m.group(1).strip()] = m.group(1) + m.group(2)
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in started:
            out.append(started.pop(m.group(1)) + m.group(2))
            continue
        out.append(line)
    return out


def nth_call(test, args, files, call, pattern):
    """Which call of its kind, counted from 1 as strace's when= counts, is
    the first one whose line matches pattern, in a run on files."""
    root = test.scratch()
    make_tree(root, files)
    _, trace = strace(test, args, root, ["-e", "trace=" + call])
    calls = [line for line in trace if CALL.match(line) and
             CALL.match(line).group(1) == call]
    for n, line in enumerate(calls, 1):
        if re.search(pattern, line):
            return n
    raise AssertionError("no %s matching %r in %r" % (call, pattern, calls))


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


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
    last_write, renamed, removed, syncs, in_flight = {}, {}, {}, [], {}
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
        elif call == "io_submit" and result > 0:
            # Each fsync submitted, by its tag, until an event answers it.
            for tag, fd in re.findall(r"aio_data=(\w+), aio_lio_opcode="
                                      r"IOCB_CMD_FSYNC, aio_fildes=(\d+)",
                                      args)[:result]:
                in_flight[int(tag, 0)] = fds.get(fd)
        elif call == "io_getevents" and result > 0:
            for tag, res in re.findall(r"data=(\w+), obj=\w+, res=(-?\d+)",
                                       args):
                if int(res) == 0:
                    syncs.append((i, "fsync", in_flight.pop(int(tag, 0))))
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


def descriptors_for_groups_of_17():
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))


class Order(GzcTestCase):
    def test_every_operand_of_a_run_across_three_directories(self):
        """150 operands in three directories, under a descriptor limit
        that makes groups of at most 17, so several of them."""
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
                    "renameat,io_submit,io_getevents"],
                    preexec_fn=descriptors_for_groups_of_17)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(order_problems(trace, operands), [])
                # Each group's renames come together, after its syncs.
                renames = [i for i, line in enumerate(trace)
                           if ".gzc-tmp-" in line and "renameat(" in line]
                groups = 1 + sum(b - a > 1 for a, b in zip(renames,
                                                          renames[1:]))
                self.assertGreaterEqual(groups, 150 // 17)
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
        # The opening of a later source: the ones before it are pending.
        source_c = "openat:when=%d:signal=SIGTERM" % nth_call(
            self, ["a", "b", "c"], self.THREE, "openat", r'openat\(\d+, "c"')
        source_b = "openat:when=%d:signal=SIGUSR1" % nth_call(
            self, ["a", "b", "c"], self.THREE, "openat", r'openat\(\d+, "b"')
        table = [
            # args, files, injection, signal ignored?, killed by, after
            ("while a group is pending", ["a", "b", "c"], self.THREE,
             source_c, False, "SIGTERM", None),
            ("an ignored signal while pending", ["a", "b", "c"], self.THREE,
             source_b, True, None,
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

    # Each window in which a file and its record come or go together: the
    # signal lands as the call that opens it returns.
    WINDOWS = [
        # window, args, files, call, its line, files after
        ("the new file's creation", ["x"], {"x": TEXT}, "openat",
         r"\.gzc-tmp-", {"x": TEXT}),
        ("its rename", ["x"], {"x": TEXT}, "renameat", r"\.gzc-tmp-",
         {"x": TEXT, "x.gz": Gz(TEXT)}),
        ("the source moved aside", ["x"], {"x": TEXT}, "renameat",
         r"\.gzc-rm-", {"x.gz": Gz(TEXT)}),
        ("the moved source checked", ["x"], {"x": TEXT}, "newfstatat",
         r"\.gzc-rm-", {"x.gz": Gz(TEXT)}),
        ("the source moved aside, decompressing", ["-d", "x.gz"],
         {"x.gz": gz(TEXT)}, "renameat", r"\.gzc-rm-", {"x": TEXT}),
    ]

    def test_fault_signals_in_each_window(self):
        """SIGABRT and the other signals a fault raises, sent from
        outside: held back like every other, so no hidden name stays."""
        for window, args, files, call, line, after in self.WINDOWS:
            when = nth_call(self, args, files, call, line)
            for number in FAULTS:
                with self.subTest(window, signal=number.name):
                    root = self.scratch()
                    make_tree(root, files)
                    _, trace = strace(self, args, root, [
                        "-e", "inject=%s:when=%d:signal=%s" % (
                            call, when, number.name)], preexec_fn=no_core)
                    self.assertEqual(killed_by(trace), number.name)
                    now = read_tree(root)
                    self.assertEqual(sorted(now), sorted(after))
                    for name, value in after.items():
                        self.assertIsNone(mismatch(value, now[name]), name)

    def test_abort_sent_by_another_process(self):
        """The window held open by strace while the test sends SIGABRT:
        the run ends by it, with its source or its output, and no hidden
        name."""
        for window, marker, call, line, after in [
                ("creation", ".gzc-tmp-", "openat", r"\.gzc-tmp-",
                 {"f0": TEXT, "f1": TEXT[:3000]}),
                ("removal", ".gzc-rm-", "renameat", r"\.gzc-rm-",
                 {"f0.gz": Gz(TEXT), "f1": TEXT[:3000],
                  "f1.gz": Gz(TEXT[:3000])})]:
            with self.subTest(window):
                files = {"f0": TEXT, "f1": TEXT[:3000]}
                when = nth_call(self, ["f0", "f1"], files, call, line)
                root = self.scratch()
                make_tree(root, files)
                log = os.path.join(self.scratch(), "trace")
                p = subprocess.Popen(
                    [STRACE, "-f", "-qq", "-o", log, "-e",
                     "inject=%s:delay_exit=300000:when=%d" % (call, when),
                     GZC, "f0", "f1"], cwd=root, preexec_fn=no_core,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 30
                    while not any(marker in n for n in os.listdir(root)):
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.001)
                    with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) \
                            as f:
                        os.kill(int(f.read().split()[0]), signal.SIGABRT)
                finally:
                    p.wait(timeout=60)
                with open(log) as f:
                    self.assertEqual(killed_by(f.read().splitlines()),
                                     "SIGABRT")
                now = read_tree(root)
                self.assertEqual(sorted(now), sorted(after))
                for name, value in after.items():
                    self.assertIsNone(mismatch(value, now[name]), name)


class BothMessages(GzcTestCase):
    """A source changed while its group waited, then a failure: the commit
    before the failure's message reports the change, and the failure's own
    message still follows. On the single stream: with threads, a worker
    may read a.gz only after b's new file appears, and the bytes appended
    then are trailing bytes to it, not a change (the suite of several
    operands changes sources under threads)."""

    def test_changed_source_then_a_directory(self):
        single = dict(os.environ)
        single.pop("GZC_THREADS", None)
        with mock.patch.dict(os.environ, single, clear=True):
            self.changed_source_then_a_directory()

    def changed_source_then_a_directory(self):
        for label, args, files, source, message in [
                ("compress", ["a", "b", "dir"],
                 {"a": TEXT, "b": TEXT[:4000], "dir": DIR}, "a",
                 "fread: Is a directory"),
                ("decompress", ["-d", "a.gz", "b.gz", "dir.gz"],
                 {"a.gz": gz(TEXT), "b.gz": gz(TEXT[:4000]), "dir.gz": DIR},
                 "a.gz", "{prog}: dir.gz: Is a directory")]:
            with self.subTest(label):
                when = nth_call(self, args, files, "openat",
                                r'"\.b\.?[^"]*\.gzc-tmp-')
                root = self.scratch()
                make_tree(root, files)
                path = os.path.join(root, source)
                os.utime(path, (1e9, 1e9))
                argv0 = "gunzip" if "-d" in args else "gzc"
                link = os.path.join(self.scratch(), argv0)
                os.symlink(GZC, link)
                # b's new file is held open while a, pending, grows.
                p = subprocess.Popen(
                    [STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=openat:delay_exit=300000:when=%d" % when,
                     link] + args, cwd=root, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 30
                    while not any(n.startswith(".b") and ".gzc-tmp-" in n
                                  for n in os.listdir(root)):
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.001)
                    with open(path, "ab") as f:
                        f.write(b"appended while pending\n")
                finally:
                    _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(err.decode().splitlines(), [
                    "%s: %s: changed while being read; not removed" % (
                        link, source), message.format(prog=link)])
                after = read_tree(root)
                self.assertIn(source, after)
                self.assertTrue(after[source].endswith(
                    b"appended while pending\n"))
                self.assertNotIn("b" if label == "compress" else "b.gz",
                                 after)
                self.assertFalse([n for n in after if ".gzc-" in n])


@unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
class UnreadableDirectory(GzcTestCase):
    """A directory with write and search permission but no read
    permission (0333): the conversion works, its entries made durable with
    syncfs on the new file's file system, after the rename and before the
    source goes."""

    def test_both_directions_and_as_the_working_directory(self):
        for label, args, cwd, sources, outputs, data, result in [
                ("compress", ["d/x"], "", ["x"], ["x.gz"], TEXT, Gz(TEXT)),
                ("decompress", ["-d", "d/x.gz"], "", ["x.gz"], ["x"],
                 gz(TEXT), TEXT),
                ("compress in it", ["x"], "d", ["x"], ["x.gz"], TEXT,
                 Gz(TEXT)),
                # Each operand's directory a copy of the one descriptor.
                ("compress two in it", ["x", "y"], "d", ["x", "y"],
                 ["x.gz", "y.gz"], TEXT, Gz(TEXT))]:
            with self.subTest(label):
                root = self.scratch()
                os.chmod(root, 0o755)
                make_tree(root, {"d/" + source: data for source in sources})
                os.chown(os.path.join(root, "d"), NOBODY, NOBODY)
                for source in sources:
                    os.chown(os.path.join(root, "d", source), NOBODY,
                             NOBODY)
                os.chmod(os.path.join(root, "d"), 0o333)
                r, trace = strace(self, args, os.path.join(root, cwd),
                                  ["-e", "trace=openat,dup,close,write,"
                                   "fsync,syncfs,renameat"],
                                  user=NOBODY)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                os.chmod(os.path.join(root, "d"), 0o755)
                self.assertEqual(sorted(os.listdir(os.path.join(root, "d"))),
                                 outputs)
                for output in outputs:
                    with open(os.path.join(root, "d", output), "rb") as f:
                        self.assertIsNone(mismatch(result, f.read()))
                # In the trace the directory is known by the name it was
                # opened as a path, which the parser does not follow: the
                # check is that a syncfs comes between the renames and the
                # removals.
                renames = [i for i, line in enumerate(trace)
                           if CALL.match(line) and "renameat(" in line]
                self.assertEqual(len(renames), 2 * len(sources), trace)
                self.assertTrue(any(
                    "syncfs(" in line for line in
                    trace[renames[len(sources) - 1]:
                          renames[len(sources)]]), trace)


class DescriptorLimit(GzcTestCase):
    def test_inherited_descriptors_take_room(self):
        """ulimit -n 64 with descriptors 10 to 50 left open by the caller:
        a group holds what the 20 free numbers allow."""
        files = {"f%03d" % i: TEXT[:2000 + i] for i in range(100)}

        def limit_and_leave_open():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            for fd in range(10, 51):
                os.dup2(2, fd)
        for label, args, tree, outputs in [
                ("compress", sorted(files), files,
                 {k + ".gz": Gz(v) for k, v in files.items()}),
                ("decompress", ["-d"] + sorted(k + ".gz" for k in files),
                 {k + ".gz": gz(v) for k, v in files.items()}, files)]:
            with self.subTest(label):
                root = self.scratch()
                make_tree(root, tree)
                r = subprocess.run(["gzc"] + args, executable=GZC,
                                   cwd=root, capture_output=True,
                                   preexec_fn=limit_and_leave_open,
                                   close_fds=False, timeout=120)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                after = read_tree(root)
                self.assertEqual(sorted(after), sorted(outputs))
                for name, want in outputs.items():
                    self.assertIsNone(mismatch(want, after[name]), name)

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
