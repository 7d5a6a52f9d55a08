"""What every run must leave behind, whatever went wrong during it: status 0
with exactly the right output, or status 1 with a diagnostic and every file as
it was; an in-place source that is removed only once its output is complete
and in place; no other status, no signal. Shared by the suites that break runs
on purpose."""

import zlib

import inflate_reference

from harness import make_tree, read_tree, run, split_members

PROG = "gzc"


class Way:
    """One of the six ways to run the tool on one input."""

    def __init__(self, name, compressing, argv0, args, source=None,
                 output=None):
        self.name = name
        self.compressing = compressing
        self.argv0 = argv0
        self.args = args
        self.source = source      # file the input is put in, or stdin
        self.output = output      # in-place output file, or stdout

    def setup(self, data, existing=None):
        """(files, stdin) for a run on data (the plain or packed input),
        with an existing output of the given content if any."""
        if self.source is None:
            return {}, data
        files = {self.source: data}
        if existing is not None and self.output is not None:
            files[self.output] = existing
        return files, b""

    def __repr__(self):
        return self.name


WAYS = [
    Way("compress in place", True, PROG, ["a"], source="a", output="a.gz"),
    Way("decompress in place", False, "gunzip", ["a.gz"], source="a.gz",
        output="a"),
    Way("compress filter", True, PROG, []),
    Way("decompress filter", False, "gunzip", []),
    Way("compress to stdout", True, PROG, ["-c", "a"], source="a"),
    Way("decompress to stdout", False, "zcat", ["a.gz"], source="a.gz"),
]


def way(name):
    return next(w for w in WAYS if w.name == name)


def reference(data):
    """(decoded, outcome): what a gzip reader makes of data, by one inflate
    call per member (inflate_reference): members back to back, then
    nothing or zeros (OK), or other bytes (TRAILING), or damage; data that
    does not start with a member copied as it is."""
    return inflate_reference.decode(data)


def diagnostic_lines_ok(err, argv0, args):
    lines = err.decode(errors="replace").splitlines()
    heads = [argv0] + list(args) + ["fread"]
    return bool(lines) and all(
        any(line.startswith(h + ": ") for h in heads) for line in lines)


def wrong_output(w, written, expected):
    """What is wrong with the output of a conversion that claims success."""
    if written is None:
        return "no output"
    if w.compressing:
        try:
            members = split_members(written)
        except (zlib.error, ValueError) as e:
            members = ["not clean gzip data: %s" % e]
        if b"".join(members) != expected:
            return "output decodes to something else"
    elif written != expected:
        return "output differs (%d bytes, expected %d)" % (len(written),
                                                          len(expected))
    return None


def tree_difference(before, after):
    changed = sorted(k for k in set(before) | set(after)
                     if before.get(k) != after.get(k))
    return "files changed: %s" % changed


def broken_promises(w, r, before, after, data, source_may_stay=False,
                    late_failure=False):
    """Everything wrong with run r of way w on input data. before and after
    are the file trees (harness.read_tree). source_may_stay allows a source
    that survives a successful conversion (its removal was made to fail).
    late_failure is a failure that comes once the in-place output is
    complete and in place (the sync of its directory): the output must then
    be right, and the source kept."""
    problems = []
    if w.compressing:
        expected, outcome = data, inflate_reference.OK
    else:
        expected, outcome = reference(data)
    sound = outcome == inflate_reference.OK
    if w.output is not None:
        written = after.get(w.output)
    else:
        written = r.stdout
    if r.returncode == 0:
        if not sound:
            problems.append("status 0 for input that does not decode")
        if r.stderr:
            problems.append("status 0 with a diagnostic %r" % r.stderr)
        bad = wrong_output(w, written, expected)
        if bad:
            problems.append("status 0, " + bad)
        want = dict(before)
        if w.output is not None:
            want.pop(w.source)
            if source_may_stay and w.source in after:
                want[w.source] = before[w.source]
            want[w.output] = after.get(w.output)
        if after != want:
            problems.append(tree_difference(want, after))
    elif r.returncode == 1:
        if not diagnostic_lines_ok(r.stderr, w.argv0, w.args):
            problems.append("status 1 with stderr %r" % r.stderr)
        # A failed run changes no file: the source stays, an existing
        # output keeps what it held, and nothing new is left behind.
        want = dict(before)
        if outcome == inflate_reference.TRAILING:
            # Complete output, and in place the source stays beside it.
            if written != expected:
                problems.append("trailing bytes, but output differs")
            if w.output is not None:
                want[w.output] = written
        if late_failure and w.output is not None:
            bad = wrong_output(w, written, expected)
            if bad:
                problems.append("late failure, " + bad)
            want[w.output] = written
        if after != want:
            problems.append(tree_difference(want, after))
        if w.output is None and not w.compressing and \
                not expected.startswith(written):
            problems.append("failure after output that is not what the "
                            "input decodes to")
    else:
        problems.append("status %d" % r.returncode)
    return problems


def run_and_judge(w, data, root, existing=None):
    """Runs way w on data in the directory root, beside an existing output
    of that content if given; returns the run, the files it left and
    everything wrong with them."""
    files, stdin = w.setup(data, existing)
    make_tree(root, files)
    before = read_tree(root)
    r = run(w.argv0, w.args, root, stdin=stdin)
    after = read_tree(root)
    return r, after, broken_promises(w, r, before, after, data)
