"""Many operands with GZC_THREADS of 2 or more, where the pool works on
several at once: against the same operands converted one at a time (one
run each, stopping where that run fails), the end state, standard output,
standard error and status; each member exactly the one the engine writes
for that input alone; signals while many operands are in flight; a small
descriptor limit; the memory of many operands beside that of one."""

import os
import random
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from test_group_commit import CALL, STRACE, nth_call, strace
from harness import (BLOCK, DIR, GZC, TEXT, GzcTestCase, HardLink, Link,
                     gz, make_tree, member, parallel_member, read_tree)

SANITIZED = os.environ.get("GZC_SANITIZED") == "1"
MEASURE = os.environ.get("GZC_MEASURE")
# Preloaded into the differential table's runs, whose syncs would take most
# of the suite's time beside another writer, and change neither end state
# nor messages; the other cases sync for real.
NOSYNC = os.environ.get("GZC_NOSYNC")
NOSYNC = NOSYNC and os.path.abspath(NOSYNC)
NOISE = random.Random(23).randbytes(3 * BLOCK + 77)


def sizes(n, seed):
    """Contents from empty to several blocks, so that small operands (one
    task) and large ones (their blocks) are in flight together."""
    pick = random.Random(seed)
    lengths = [0, 1, 5000, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 999,
               3 * BLOCK + 5]
    out = []
    for i in range(n):
        length = pick.choice(lengths)
        data = (TEXT * 4)[i * 37:i * 37 + length]
        if i % 5 == 3:
            data = NOISE[:length]
        out.append(data)
    return out


def files_of(names, contents):
    return dict(zip(names, contents))


def packed(contents):
    """gzip files of the contents by several writers: one member, several
    members with an empty one among them, header fields, zeros after the
    last member; and a few left as they are, which decode to themselves."""
    out = []
    for i, data in enumerate(contents):
        kind = i % 6
        if kind == 0:
            out.append(gz(data))
        elif kind == 1:
            half = len(data) // 2
            out.append(gz(data[:half]) + gz(b"") +
                       gz(data[half:], compresslevel=1))
        elif kind == 2:
            out.append(member(data, flags=0x1e, name=b"n", comment=b"c",
                              extra=b"xy"))
        elif kind == 3:
            out.append(gz(data) + bytes(100))
        elif kind == 4:
            out.append(parallel_member(data))
        else:
            out.append(data if i % 12 == 5 else gz(data, compresslevel=9))
    return out


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


# A gzip file large enough to be decoded on all threads alone, and a small
# one whose output is more than a worker holds.
LARGE = gz(random.Random(7).randbytes(5 << 19))
BOMB = gz(bytes(20 << 20))


def gzc(args, root, threads, stdin=None, syncs=True, **kw):
    env = {**os.environ, "GZC_THREADS": threads}
    if not syncs and NOSYNC:
        env["LD_PRELOAD"] = NOSYNC
        # A sanitized build's runtime otherwise insists on coming first.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [
            os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return subprocess.run(["gzc"] + list(args), executable=GZC, cwd=root,
                          capture_output=True, timeout=120, stdin=stdin,
                          env=env, **kw)


def one_at_a_time(args, files, threads, scratch):
    """The reference: each operand in a run of its own, in order. In place
    the first failure ends the sequence; to standard output an operand
    that cannot be opened is skipped, as one run does, and any other
    failure ends it."""
    options = [a for a in args if a in ("-c", "-d", "-1", "-9")]
    operands = [a for a in args if a not in options]
    root = scratch()
    make_tree(root, files)
    out, err, status = b"", [], 0
    for operand in operands:
        r = gzc(options + [operand], root, threads, syncs=False)
        out += r.stdout
        lines = r.stderr.decode().splitlines()
        err += lines
        if r.returncode != 0:
            status = 1
            if not all(carries_on(line, operand, options) for line in lines):
                break
    return out, err, status, read_tree(root)


def carries_on(line, operand, options):
    """Whether a run goes on after this message: an operand skipped with
    -c, or bytes after the last member, whose source stays."""
    skipped = ["gzc: can't gzopen %s" % operand] if "-d" in options else \
        ["%s: No such file or directory" % operand]
    return ("-c" in options and line in skipped) or \
        line.endswith(": trailing garbage after the last member") or \
        line.endswith(": trailing garbage after the last member; "
                      "not removed")


class OneAfterAnother(GzcTestCase):
    """The differential table."""

    def rows(self):
        names = ["f%02d" % i for i in range(12)]
        body = files_of(names, sizes(12, 1))
        several = {"one/a": TEXT, "two/deep/b": NOISE, "one/c": b"c",
                   "three/d": TEXT[:BLOCK + 9], "two/deep/e": b""}
        rows = []
        # A failure at the first, a middle and the last operand.
        for what, extra in [("missing", {}), ("a directory", {"bad": DIR}),
                            ("a symbolic link", {"bad": Link("f00")}),
                            ("a directory at its output name",
                             {"bad": TEXT, "bad.gz": DIR})]:
            for where, at in [("first", 0), ("middle", 6), ("last", 12)]:
                operands = names[:at] + ["bad"] + names[at:]
                rows.append(("%s, %s" % (what, where), operands,
                             {**body, **extra}))
                if what != "a directory at its output name":
                    rows.append(("%s, %s, to stdout" % (what, where),
                                 ["-c"] + operands, {**body, **extra}))
        rows += [
            ("no failure", names, body),
            ("no failure, to stdout", ["-c"] + names, body),
            ("level 1 and level 9", ["-1"] + names, body),
            ("x x", ["f00", "f01", "f01", "f02"], body),
            ("x ./x", ["f03", "./f03", "f04"], body),
            ("x x.gz", ["f05", "f05.gz", "f06"], body),
            ("a name and its .gz", ["f07.gz", "f07", "f08"],
             {**body, "f07.gz": TEXT[:3000]}),
            ("hard links", ["f09", "h", "f10", "f11"],
             {**body, "h": HardLink("f09")}),
            ("hard links, to stdout", ["-c", "f09", "h", "f10"],
             {**body, "h": HardLink("f09")}),
            ("several directories", sorted(several), several),
            ("several directories, a failure among them",
             ["one/a", "two/deep/b", "one/missing", "one/c"], several),
            ("a name through another directory",
             ["one/a", "one/../one/a", "three/d"], several),
        ]
        return rows

    def decompression_rows(self):
        names = ["f%02d" % i for i in range(12)]
        inputs = [n + ".gz" for n in names]
        body = files_of(inputs, packed(sizes(12, 8)))
        good = gz(TEXT * 3)
        several = {"one/a.gz": good, "two/deep/b.gz": gz(NOISE),
                   "one/c.gz": gz(b"c"), "three/d.gz": gz(TEXT[:BLOCK + 9]),
                   "two/deep/e.gz": gz(b"")}
        rows = []
        for what, extra in [
                ("missing", {}), ("a directory", {"bad.gz": DIR}),
                ("a symbolic link", {"bad.gz": Link("f00.gz")}),
                ("damaged", {"bad.gz": flip(good, len(good) // 2)}),
                ("damaged in its second member",
                 {"bad.gz": good + flip(good, 40)}),
                ("a cut member", {"bad.gz": good[:len(good) // 2]}),
                ("a cut header after a member",
                 {"bad.gz": good + good[:5]}),
                ("a wrong check value", {"bad.gz": flip(good, len(good) - 6)}),
                ("trailing garbage", {"bad.gz": good + b"garbage"}),
                ("not gzip", {"bad.gz": TEXT[:5000]}),
                ("a directory at its output name",
                 {"bad.gz": good, "bad": DIR})]:
            for where, at in [("first", 0), ("middle", 6), ("last", 12)]:
                operands = inputs[:at] + ["bad.gz"] + inputs[at:]
                files = {**body, **extra}
                rows.append(("-d, %s, %s" % (what, where), ["-d"] + operands,
                             files))
                if what != "a directory at its output name":
                    rows.append(("-d, %s, %s, to stdout" % (what, where),
                                 ["-d", "-c"] + operands, files))
        both = {**body, "big.gz": LARGE, "bomb.gz": BOMB}
        mixed = inputs[:4] + ["big.gz"] + inputs[4:8] + ["bomb.gz"] + \
            inputs[8:]
        rows += [
            ("-d, no failure", ["-d"] + inputs, body),
            ("-d, no failure, to stdout", ["-d", "-c"] + inputs, body),
            ("-d, names without .gz", ["-d"] + names, body),
            ("-d, large inputs among small ones", ["-d"] + mixed, both),
            ("-d, large inputs among small ones, to stdout",
             ["-d", "-c"] + mixed, both),
            ("-d, a large input damaged among small ones",
             ["-d"] + mixed, {**both, "big.gz": flip(LARGE, len(LARGE) // 3)}),
            ("-d, x.gz x.gz", ["-d", "f00.gz", "f01.gz", "f01.gz", "f02.gz"],
             body),
            ("-d, x.gz ./x.gz", ["-d", "f03.gz", "./f03.gz", "f04.gz"], body),
            ("-d, x.gz x", ["-d", "f05.gz", "f05", "f06.gz"], body),
            ("-d, a name and its .gz", ["-d", "f07.gz", "f07.gz.gz", "f08.gz"],
             {**body, "f07.gz.gz": gz(b"the next one")}),
            ("-d, hard links", ["-d", "f09.gz", "h.gz", "f10.gz", "f11.gz"],
             {**body, "h.gz": HardLink("f09.gz")}),
            ("-d, hard links, to stdout", ["-d", "-c", "f09.gz", "h.gz",
                                            "f10.gz"],
             {**body, "h.gz": HardLink("f09.gz")}),
            ("-d, several directories", ["-d"] + sorted(several), several),
            ("-d, several directories, a failure among them",
             ["-d", "one/a.gz", "two/deep/b.gz", "one/missing.gz",
              "one/c.gz"], several),
            ("-d, a name through another directory",
             ["-d", "one/a.gz", "one/../one/a.gz", "three/d.gz"], several),
        ]
        return rows

    def test_table(self):
        for threads in ("4", "15"):
            for label, args, files in self.rows() + \
                    self.decompression_rows():
                with self.subTest(label, threads=threads):
                    want_out, want_err, want_status, want_tree = \
                        one_at_a_time(args, files, threads, self.scratch)
                    root = self.scratch()
                    make_tree(root, files)
                    r = gzc(args, root, threads, syncs=False)
                    self.assertEqual(r.stderr.decode().splitlines(),
                                     want_err)
                    self.assertEqual(r.returncode, want_status)
                    self.assertTrue(r.stdout == want_out,
                                    "standard output differs")
                    tree = read_tree(root)
                    self.assertEqual(sorted(tree), sorted(want_tree))
                    for name, content in want_tree.items():
                        self.assertTrue(tree[name] == content, name)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_a_source_changed_while_later_ones_are_in_flight(self):
        """a is appended to while the creation of f20's new file is held
        up, and f25 is a directory: the commit before f25's message keeps a
        and says so, the operands before f25 are converted, those after it
        never are, and no new file is left."""
        names = ["f%02d" % i for i in range(30)]
        contents = sizes(30, 2)
        compressing = (
            [], "a", names, files_of(names, contents), r'"\.f20\.gz\.gzc-tmp-',
            "fread: Is a directory", lambda n: n + ".gz",
            lambda data: parallel_member(data))
        inputs = [n + ".gz" for n in names]
        decompressing = (
            ["-d"], "a.gz", inputs, files_of(inputs, packed(contents)),
            r'"\.f20\.gzc-tmp-', "%s: f25.gz: Is a directory" % GZC,
            lambda n: n[:-3], lambda data: data)
        for (options, a, operands, files, creation, failure, output,
             converted) in (compressing, decompressing):
            with self.subTest(options=options):
                files = {**files, a: gz(TEXT), operands[25]: DIR}
                was = {n: c for n, c in zip(operands, contents)}
                when = nth_call(self, options + [a] + operands, files,
                                "openat", creation)
                root = self.scratch()
                make_tree(root, files)
                os.utime(os.path.join(root, a), (1e9, 1e9))
                p = subprocess.Popen(
                    [STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=openat:delay_exit=300000:when=%d" % when, GZC] +
                    options + [a] + operands, cwd=root,
                    stderr=subprocess.PIPE,
                    env={**os.environ, "GZC_THREADS": "4"})
                try:
                    deadline = time.monotonic() + 30
                    while not any(n.startswith(".f20")
                                  for n in os.listdir(root)):
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.001)
                    with open(os.path.join(root, a), "ab") as f:
                        f.write(b"appended\n")
                finally:
                    _, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(err.decode().splitlines(), [
                    "%s: %s: changed while being read; not removed" % (
                        GZC, a), failure])
                tree = read_tree(root)
                self.assertFalse([n for n in tree if ".gzc-" in n],
                                 sorted(tree))
                self.assertEqual(tree[a], gz(TEXT) + b"appended\n")
                for n in operands[:25]:
                    self.assertTrue(tree.get(output(n)) == converted(was[n]),
                                    n)
                    self.assertNotIn(n, tree)
                for n in operands[26:]:
                    self.assertEqual((tree.get(n), output(n) in tree),
                                     (files[n], False), n)


class Workers(GzcTestCase):
    def test_small_inputs_are_decoded_on_the_workers(self):
        """Decompressing many small files, in place and with -c, the main
        thread reads none of them: each is read and decoded on a worker,
        whose verdict the main thread takes at its turn."""
        names = ["f%02d.gz" % i for i in range(20)]
        files = files_of(names, [gz((TEXT * 4)[i * 999:i * 999 + 50000])
                                 for i in range(20)])
        for args in (["-d"], ["-d", "-c"]):
            with self.subTest(args=args):
                root = self.scratch()
                make_tree(root, files)
                r, trace = strace(self, args + names, root, [
                    "-e", "trace=openat,read,pread64"],
                    preexec_fn=lambda: os.environ.update(GZC_THREADS="4"))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                main = trace[0].split()[0]
                inputs, readers = {}, {}
                for line in trace:
                    m = CALL.match(line)
                    if not m or int(m.group(3)) < 0:
                        continue
                    pid, call = line.split()[0], m.group(1)
                    fd = m.group(2).split(",")[0]
                    if call == "openat" and any(
                            '"%s"' % n in m.group(2) for n in names):
                        inputs[m.group(3)] = True
                    elif call in ("read", "pread64") and fd in inputs:
                        readers.setdefault(pid, 0)
                        readers[pid] += 1
                self.assertNotIn(main, readers, trace[:40])
                self.assertGreaterEqual(len(readers), 1, readers)


class Bytes(GzcTestCase):
    def test_each_member_is_the_one_its_input_gets_alone(self):
        names = ["d%d/f%02d" % (i % 3, i) for i in range(40)]
        contents = sizes(40, 3)
        files = files_of(names, contents)
        for threads in ("2", "4", "15"):
            for level in ("-1", "-6", "-9"):
                with self.subTest(threads=threads, level=level):
                    root = self.scratch()
                    make_tree(root, files)
                    r = gzc(["-c", level] + names, root, threads)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    want = b"".join(parallel_member(c, int(level[1]))
                                    for c in contents)
                    self.assertTrue(r.stdout == want, "standard output")
                    r = gzc([level] + names, root, threads)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    tree = read_tree(root)
                    self.assertEqual(sorted(tree),
                                     sorted(n + ".gz" for n in names))
                    for n, c in files.items():
                        self.assertTrue(
                            tree[n + ".gz"] == parallel_member(
                                c, int(level[1])), n)


class Signals(GzcTestCase):
    def test_a_signal_while_many_are_in_flight(self):
        """Sent at random moments of a run on many operands: each operand
        keeps its source or its complete output, and no new file stays."""
        names = ["f%02d" % i for i in range(60)]
        contents = sizes(60, 4)
        inputs = [n + ".gz" for n in names]
        gzs = packed(contents)
        # Each operand, what it holds, and its output's name and content.
        directions = [
            ([], [(n, c, n + ".gz", parallel_member(c))
                  for n, c in zip(names, contents)]),
            (["-d"], [(n + ".gz", g, n, c)
                      for n, g, c in zip(names, gzs, contents)])]
        pick = random.Random(5)
        for options, operands in directions:
            files = {n: c for n, c, _, _ in operands}
            for attempt, number in enumerate([
                    signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                    signal.SIGABRT, signal.SIGUSR1, signal.SIGTERM,
                    signal.SIGQUIT, signal.SIGINT]):
                with self.subTest(options=options, attempt=attempt,
                                  signal=number.name):
                    root = self.scratch()
                    make_tree(root, files)
                    p = subprocess.Popen(
                        ["gzc"] + options + list(files), executable=GZC,
                        cwd=root, stderr=subprocess.PIPE,
                        env={**os.environ, "GZC_THREADS": "4"},
                        preexec_fn=lambda: signal.signal(
                            signal.SIGINT, signal.SIG_DFL))
                    time.sleep(pick.uniform(0.0, 0.08 if not options
                                            else 0.03))
                    p.send_signal(number)
                    _, err = p.communicate(timeout=120)
                    tree = read_tree(root)
                    self.assertFalse([n for n in tree if ".gzc-" in n],
                                     sorted(tree))
                    self.assertIn(p.returncode, (0, -number))
                    for source, was, output, made in operands:
                        have = [x for x in (source, output) if x in tree]
                        self.assertTrue(have, source)
                        if source in tree:
                            self.assertTrue(tree[source] == was, source)
                        if output in tree:
                            self.assertTrue(tree[output] == made, output)


class Limits(GzcTestCase):
    def test_a_small_descriptor_limit_with_descriptors_left_open(self):
        """ulimit -n 64, descriptors 10 to 50 left open by the caller: the
        operands in flight and those pending share the 20 free numbers."""
        names = ["f%03d" % i for i in range(100)]
        contents = sizes(100, 6)
        plain = files_of(names, contents)
        inputs = [n + ".gz" for n in names]
        packs = files_of(inputs, packed(contents))
        members = [parallel_member(c) for c in contents]
        # Options, the files, and each output's name and content.
        rows = [([], plain, [(n + ".gz", m) for n, m in zip(names, members)]),
                (["-c"], plain, members),
                (["-d"], packs, list(zip(names, contents))),
                (["-d", "-c"], packs, contents)]

        def limit_and_leave_open():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            for fd in range(10, 51):
                os.dup2(2, fd)
        for args, files, want in rows:
            with self.subTest(args=args):
                root = self.scratch()
                make_tree(root, files)
                r = gzc(args + sorted(files), root, "15", close_fds=False,
                        preexec_fn=limit_and_leave_open)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                if "-c" in args:
                    self.assertTrue(r.stdout == b"".join(want))
                    continue
                tree = read_tree(root)
                self.assertEqual(sorted(tree), sorted(n for n, _ in want))
                for n, c in want:
                    self.assertTrue(tree[n] == c, n)

    def test_few_free_descriptors_in_place(self):
        """ulimit -n 64, descriptors 3 up to some number left open, 30
        archives in place: every thread count gives the single stream's
        status, words and end state; with 3 to 58 open, nothing is
        converted."""
        names = ["t%02d" % i for i in range(30)]
        contents = [b"archive %d\n" % i for i in range(30)]
        plain = files_of(names, contents)
        packs = files_of([n + ".gz" for n in names],
                         [gz(c) for c in contents])

        def limit_and_leave_open(last):
            def child():
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
                for fd in range(3, last + 1):
                    os.dup2(2, fd)
                # Exactly those: a pipe this process still holds from an
                # earlier run would take a number above them, in one run
                # and not in the next.
                os.closerange(last + 1, 64)
            return child
        for args, files, refused in [
                ([], plain, "gzc: can't gzopen t00.gz"),
                (["-d"], packs, "t00.gz: Too many open files")]:
            for last in [56, 58, 59, 60]:
                seen = {}
                for threads in ["1", "2", "4", "15"]:
                    with self.subTest(args=args, last=last, threads=threads):
                        root = self.scratch()
                        make_tree(root, files)
                        r = gzc(args + sorted(files), root, threads,
                                close_fds=False,
                                preexec_fn=limit_and_leave_open(last))
                        tree = read_tree(root)
                        outcome = (r.returncode, r.stderr.decode(),
                                   sorted(tree))
                        seen.setdefault("1", outcome)
                        self.assertEqual(outcome, seen["1"])
                        if last == 58:
                            self.assertEqual(outcome[:2],
                                             (1, refused + "\n"))
                            self.assertEqual(tree, files)

    # A sanitizer's own memory would hide the program's: the plain build
    # measures it, and CI runs that build too.
    if not SANITIZED:
        @unittest.skipUnless(MEASURE, "GZC_MEASURE names no measure program")
        def test_many_operands_take_the_memory_of_one(self):
            """Peak memory is the pool's: 200 operands of two blocks, or one
            file of as many bytes, at the same thread count; compressed
            and decompressed."""
            contents = [(TEXT * 4)[i:i + 2 * BLOCK + 100] for i in range(200)]
            names = ["f%03d" % i for i in range(200)]
            directions = [
                ([], {"big": b"".join(contents)}, files_of(names, contents)),
                (["-d"], {"big.gz": gz(b"".join(contents))},
                 files_of([n + ".gz" for n in names],
                          [gz(c) for c in contents]))]
            for options, one, many in directions:
                peaks = {}
                for label, files in [("one", one), ("many", many)]:
                    root = self.scratch()
                    make_tree(root, files)
                    report = tempfile.mktemp(prefix="gzc-measure-")
                    self.addCleanup(lambda r=report: os.path.exists(r) and
                                    os.unlink(r))
                    r = subprocess.run(
                        [MEASURE, report, GZC] + options + sorted(files),
                        cwd=root, capture_output=True, timeout=120,
                        env={**os.environ, "GZC_THREADS": "4"})
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    with open(report) as f:
                        fields = dict(w.split("=") for w in f.read().split())
                    peaks[label] = int(fields["maxrss_kib"])
                self.assertLessEqual(peaks["many"], peaks["one"] + 1024,
                                     (options, peaks))


if __name__ == "__main__":
    harness.main()
