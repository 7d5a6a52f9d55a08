"""End-to-end harness: starts the built gzc under a chosen first word in a
scratch directory and compares everything the run leaves behind: standard
output, standard error line by line, the exit status and the files.

Compressed output is never compared with stored bytes. It is decoded by
Python's own zlib binding, an independent reader, and where a case names a
level and strategy it is compared with what the library makes of the same
content at those settings.
"""

import ctypes
import ctypes.util
import gzip
import os
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
import zlib

import inflate_reference
import skips

GZC = os.path.abspath(os.environ["GZC"])
STRATEGIES = {"": zlib.Z_DEFAULT_STRATEGY, "f": zlib.Z_FILTERED,
              "h": zlib.Z_HUFFMAN_ONLY, "R": zlib.Z_RLE}

# Text with enough repetition for every strategy to give a different result.
TEXT = b"".join(b"line %d of the sample, %s\n" % (i, b"abc" * (i % 7))
                for i in range(3000))


def gzip_member(data, level=6, strategy=""):
    """One gzip member as the library writes it at these settings."""
    c = zlib.compressobj(level, zlib.DEFLATED, 31, 8, STRATEGIES[strategy])
    return c.compress(data) + c.flush()


# The environment the suite runs in may ask for parallel compression, which
# every mode then uses for inputs of more than one block.
def uses_engine(threads):
    """Whether compressing with this GZC_THREADS goes through the engine."""
    return threads not in ("", "1") and (threads != "0" or
                                         (os.cpu_count() or 1) > 1)


THREADS = os.environ.get("GZC_THREADS", "")
PARALLEL = uses_engine(THREADS)
BLOCK = 128 * 1024
WINDOW = 32 * 1024


# The threads' default strategy: libdeflate's pieces, each compressed on its
# own, of PIECE bytes but at levels 8 and 9, which take twice that. A level's
# pieces are at libdeflate's level that keeps pigz's size: one up from 5 to
# 7, the same elsewhere.
PIECE = 1 << 20
DEFLATE_LEVEL = {1: 1, 2: 2, 3: 3, 4: 4, 5: 6, 6: 7, 7: 8, 8: 8, 9: 9}


def piece_size(level):
    return 2 * PIECE if level >= 8 else PIECE


_deflate = ctypes.CDLL(ctypes.util.find_library("deflate") or
                       "libdeflate.so.0")
_deflate.libdeflate_alloc_compressor.restype = ctypes.c_void_p
_deflate.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
_deflate.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
_deflate.libdeflate_deflate_compress.restype = ctypes.c_size_t
_deflate.libdeflate_deflate_compress.argtypes = [
    ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
    ctypes.c_size_t]


def libdeflate_piece(data, level):
    """One piece as libdeflate's whole-buffer compressor writes it."""
    c = _deflate.libdeflate_alloc_compressor(level)
    if not c:
        raise MemoryError("libdeflate_alloc_compressor")
    room = len(data) + len(data) // 10 + 1024
    out = ctypes.create_string_buffer(room)
    n = _deflate.libdeflate_deflate_compress(c, data, len(data), out, room)
    _deflate.libdeflate_free_compressor(c)
    if n == 0:
        raise ValueError("libdeflate_deflate_compress failed")
    return out.raw[:n]


def parallel_member(data, level=6, strategy=""):
    """One gzip member as the parallel engine must write it, built here
    independently, with the single stream's header and the trailer around
    the body. At the default strategy: libdeflate's
    pieces, each but the last made non-final (its final block's first bit
    cleared, where zlib's inflate says that block starts) and followed by an
    empty stored block. At the other strategies, the library's
    own raw deflate: blocks of BLOCK bytes,
    each primed with the WINDOW bytes before it and ended with a sync flush,
    the last with a finish, and one block or less is exactly the single
    stream's member."""
    if strategy == "":
        body = b""
        size = piece_size(level)
        for start in range(0, max(len(data), 1), size):
            piece = libdeflate_piece(data[start:start + size],
                                     DEFLATE_LEVEL[level])
            if start + size < len(data):
                final, end = inflate_reference.final_block(piece)
                joined = bytearray(piece[:(end + 7) // 8])
                joined[final // 8] &= ~(1 << final % 8)
                if end % 8:
                    joined[end // 8] &= (1 << end % 8) - 1
                # The stored block's three header bits, then its lengths.
                joined += bytes((end + 3 + 7) // 8 - len(joined))
                piece = bytes(joined) + b"\0\0\xff\xff"
            body += piece
    elif len(data) <= BLOCK:
        return gzip_member(data, level, strategy)
    else:
        body = b""
        for start in range(0, len(data), BLOCK):
            zdict = {"zdict": data[start - WINDOW:start]} if start else {}
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 8,
                                 STRATEGIES[strategy], **zdict)
            body += c.compress(data[start:start + BLOCK])
            body += c.flush() if start + BLOCK >= len(data) else \
                c.flush(zlib.Z_SYNC_FLUSH)
    return gzip_member(b"", level, strategy)[:10] + body + \
        zlib.crc32(data).to_bytes(4, "little") + \
        (len(data) % 2**32).to_bytes(4, "little")


def split_members(data):
    """The decoded content of each member; fails on bytes after the last."""
    out = []
    while data:
        d = zlib.decompressobj(31)
        out.append(d.decompress(data))
        if not d.eof:
            raise ValueError("member %d is incomplete" % len(out))
        data = d.unused_data
    return out


class Gz:
    """Matches gzip data that decodes, member by member, to the given parts;
    with a level it must also be exactly what the library writes at that
    level and strategy."""

    def __init__(self, *parts, level=None, strategy=""):
        self.parts = list(parts)
        self.level = level
        self.strategy = strategy

    def check(self, actual, parallel=False):
        try:
            got = split_members(actual)
        except (zlib.error, ValueError) as e:
            return "not clean gzip data: %s" % e
        if got != self.parts:
            return "decodes to %d member(s) of %r, expected %d of %r" % (
                len(got), [p[:40] for p in got],
                len(self.parts), [p[:40] for p in self.parts])
        if self.level is not None:
            make = parallel_member if parallel else gzip_member
            want = b"".join(make(p, self.level, self.strategy)
                            for p in self.parts)
            if actual != want:
                return "not what level %d strategy %r writes" % (
                    self.level, self.strategy)
        return None

    def __repr__(self):
        return "Gz(%r, level=%r, strategy=%r)" % (
            [p[:40] for p in self.parts], self.level, self.strategy)


class Link:
    """A symbolic link in a file table."""

    def __init__(self, target):
        self.target = target

    def __eq__(self, other):
        return isinstance(other, Link) and other.target == self.target

    def __repr__(self):
        return "Link(%r)" % self.target


class HardLink:
    """Another name of a file made earlier in the same table."""

    def __init__(self, target):
        self.target = target

    def __repr__(self):
        return "HardLink(%r)" % self.target


class Mode:
    """A regular file with the given content and permission bits."""

    def __init__(self, content, mode):
        self.content = content
        self.mode = mode

    def __repr__(self):
        return "Mode(%r, %o)" % (self.content[:40], self.mode)


DIR = "<dir>"
# Special files, as make_tree makes them and read_tree reports them. The
# device is the null device (1, 3): reading it gives nothing, and it can only
# be made as root.
FIFO = "<fifo>"
NULL_DEVICE = "<char 1,3>"
SOCKET = "<socket>"
# As a Case's stdout: standard output is /dev/full, where every write fails.
FULL = "<dev/full>"
# As a Case's stdout: standard output is closed when the program starts.
CLOSED = "<closed>"


def make_tree(root, files):
    for name, value in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if value == DIR:
            os.makedirs(path, exist_ok=True)
        elif value == FIFO:
            os.mkfifo(path)
        elif value == NULL_DEVICE:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        elif value == SOCKET:
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)
        elif isinstance(value, HardLink):
            os.link(os.path.join(root, value.target), path)
        elif isinstance(value, Link):
            os.symlink(value.target, path)
        elif isinstance(value, Mode):
            with open(path, "wb") as f:
                f.write(value.content)
            os.chmod(path, value.mode)
        else:
            with open(path, "wb") as f:
                f.write(value)


def read_tree(root):
    """Every entry under root: bytes for files, Link for links, DIR for
    directories that hold nothing else, and the markers above for special
    files."""
    found = {}
    for top, dirs, names in os.walk(root):
        rel = os.path.relpath(top, root)
        if top != root and not dirs and not names:
            found[rel] = DIR
        for name in dirs + names:
            path = os.path.join(top, name)
            key = os.path.normpath(os.path.join(rel, name))
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[key] = Link(os.readlink(path))
            elif stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    found[key] = f.read()
            elif stat.S_ISFIFO(mode):
                found[key] = FIFO
            elif stat.S_ISSOCK(mode):
                found[key] = SOCKET
            elif stat.S_ISCHR(mode):
                rdev = os.lstat(path).st_rdev
                found[key] = "<char %d,%d>" % (os.major(rdev),
                                               os.minor(rdev))
    return found


def mismatch(expected, actual, parallel=PARALLEL):
    """None when actual satisfies expected, else a description; parallel
    says whether the run compressed it with the parallel engine, as the
    suite's environment has it unless told."""
    if isinstance(expected, Gz):
        return expected.check(actual, parallel) if isinstance(actual, bytes) \
            else \
            "not a file: %r" % (actual,)
    if callable(expected):
        return expected(actual)
    if expected != actual:
        return "expected %r, got %r" % (
            expected[:200] if isinstance(expected, bytes) else expected,
            actual[:200] if isinstance(actual, bytes) else actual)
    return None


def run(argv0, args, cwd, stdin=b"", stdout=subprocess.PIPE, umask=None,
        timeout=60, uid=None, executable=GZC, env=None):
    """Starts gzc with argv0 as its first word, as user uid if given, with
    env added to the environment."""
    closed = stdout is CLOSED
    if closed:
        stdout = subprocess.DEVNULL

    def child():
        if closed:
            os.close(1)
        if umask is not None:
            os.umask(umask)
        if uid is not None:
            # An ordinary user is in no group of root's.
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    return subprocess.run([argv0] + list(args), executable=executable, cwd=cwd,
                          input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          preexec_fn=child, timeout=timeout, check=False,
                          env=None if env is None else {**os.environ, **env})


class Case:
    """One run and everything it must leave behind. In stderr, "{prog}"
    stands for the first word. files_after=None means "unchanged"."""

    def __init__(self, name, args=(), argv0="gzc", stdin=b"", files=None,
                 stdout=b"", stderr=(), status=0, files_after=None,
                 umask=None, modes=None, env=None):
        self.name = name
        self.args = list(args)
        self.argv0 = argv0
        self.stdin = stdin
        self.files = files or {}
        self.stdout = stdout
        self.stderr = list(stderr)
        self.status = status
        self.files_after = files_after
        self.umask = umask
        self.modes = modes or {}
        self.env = env


class GzcTestCase(unittest.TestCase):
    maxDiff = None

    def scratch(self):
        d = tempfile.mkdtemp(prefix="gzc-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", d], check=False)
        return d

    def check_cases(self, cases):
        for case in cases:
            with self.subTest(case.name):
                self.check_case(case)

    def check_case(self, case):
        root = self.scratch()
        make_tree(root, case.files)
        before = read_tree(root)
        if case.stdout is FULL:
            with open("/dev/full", "wb") as full:
                r = run(case.argv0, case.args, root, stdin=case.stdin,
                        stdout=full, umask=case.umask, env=case.env)
        else:
            r = run(case.argv0, case.args, root, stdin=case.stdin,
                    umask=case.umask, stdout=case.stdout if case.stdout is
                    CLOSED else subprocess.PIPE, env=case.env)
        problems = []
        if r.returncode != case.status:
            problems.append("status %d, expected %d" % (r.returncode,
                                                          case.status))
        want_err = [line.format(prog=case.argv0) for line in case.stderr]
        got_err = r.stderr.decode(errors="replace").splitlines()
        if got_err != want_err:
            problems.append("stderr %r, expected %r" % (got_err, want_err))
        parallel = uses_engine((case.env or {}).get("GZC_THREADS", THREADS))
        bad = None if case.stdout in (FULL, CLOSED) else \
            mismatch(case.stdout, r.stdout, parallel)
        if bad:
            problems.append("stdout: " + bad)
        after = read_tree(root)
        expected = before if case.files_after is None else case.files_after
        if sorted(after) != sorted(expected):
            problems.append("files %s, expected %s" % (sorted(after),
                                                        sorted(expected)))
        else:
            for name, want in expected.items():
                bad = mismatch(want, after[name], parallel)
                if bad:
                    problems.append("%s: %s" % (name, bad))
        for name, mode in case.modes.items():
            got = stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode)
            if got != mode:
                problems.append("%s has mode %o, expected %o" % (name, got,
                                                                  mode))
        if problems:
            self.fail("%s: %s %s\n  %s" % (case.name, case.argv0,
                                           " ".join(case.args),
                                           "\n  ".join(problems)))


def gz(data, **kw):
    """Compressed bytes made by Python's gzip module, an independent writer."""
    return gzip.compress(data, mtime=0, **kw)


FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16


def member(data, flags=0, name=b"", comment=b"", extra=b"", bad_hcrc=False,
           mtime=1234567):
    """A member assembled field by field, with raw deflate data from zlib."""
    header = bytes([0x1F, 0x8B, 8, flags]) + mtime.to_bytes(4, "little") \
        + bytes([0, 3])
    if flags & FEXTRA:
        header += len(extra).to_bytes(2, "little") + extra
    if flags & FNAME:
        header += name + b"\0"
    if flags & FCOMMENT:
        header += comment + b"\0"
    if flags & FHCRC:
        crc = zlib.crc32(header) & 0xFFFF
        header += (crc ^ (1 if bad_hcrc else 0)).to_bytes(2, "little")
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return header + body + zlib.crc32(data).to_bytes(4, "little") + \
        (len(data) % 2**32).to_bytes(4, "little")


class _CaseCount(unittest.TextTestResult):
    """Counts cases for the skip report: each subtest of a test, or the test
    itself when it has none (as a skipped test always has)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.cases = 0
        self.parts = 0

    def startTest(self, test):
        super().startTest(test)
        self.parts = 0

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.parts += 1

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.parts += 1

    def stopTest(self, test):
        super().stopTest(test)
        self.cases += max(self.parts, 1)


def main():
    """Runs the calling suite as unittest.main does, then ends as skips.verdict
    says: a suite that skipped cases says how many, one that skipped them all
    shows as skipped in CTest, and under CI=true any skip fails."""
    program = unittest.main(exit=False, testRunner=unittest.TextTestRunner(
        resultclass=_CaseCount))
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(skips.verdict(result.cases,
                           [reason for _, reason in result.skipped]))
