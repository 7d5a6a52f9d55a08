"""Damaged members that the fast decoder hands back to zlib. In a build with
ISA-L (GZC_ISAL=1), zlib decodes a damaged member again from its start: from
the file, or on a pipe from the copy kept while the member is at most 1 MiB,
so output, status and message are zlib's. Past that, on a pipe, ISA-L's code
is put in zlib's words. A build without ISA-L gives zlib's answer in every
case. One inflate call over each input (inflate_reference) is the
reference."""

import os
import random
import subprocess
import zlib

import harness
from harness import GZC, GzcTestCase
from inflate_reference import CUT, DAMAGED, OK, decode, expected_stderr

ISAL = os.environ.get("GZC_ISAL") == "1"
MIB = 1 << 20
# Random bytes at level 0: stored blocks, each with a length to damage.
NOISE = random.Random(16).randbytes(3 * MIB // 2)
HELLO = b"hello, hello, hello world\n" * 40


def member(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def stored_length_damaged(data, past):
    """A level 0 member of data whose first stored block header after
    offset past has a wrong NLEN: inflate says invalid stored block
    lengths there."""
    m = bytearray(member(data, 0))
    at = 10
    while at <= past:
        assert not m[at] & 1, "no stored block after %d" % past
        at += 5 + int.from_bytes(m[at + 1:at + 3], "little")
    m[at + 3] ^= 1
    return bytes(m)


def trailer_changed(m, crc=0, length=0):
    return m[:-8] + (int.from_bytes(m[-8:-4], "little") ^ crc).to_bytes(
        4, "little") + (int.from_bytes(m[-4:], "little") ^ length).to_bytes(
        4, "little")


class Bits:
    """A deflate bit stream: values least significant bit first, Huffman
    codes most significant bit first."""

    def __init__(self):
        self.value, self.count, self.out = 0, 0, bytearray()

    def put(self, value, n):
        self.value |= value << self.count
        self.count += n
        while self.count >= 8:
            self.out.append(self.value & 255)
            self.value >>= 8
            self.count -= 8

    def code(self, code, n):
        self.put(int(format(code, "0%db" % n)[::-1], 2), n)

    def done(self):
        return bytes(self.out) + (bytes([self.value]) if self.count else b"")


def incomplete_code_member(pairs, right_check):
    """One member of "ab" * pairs in a dynamic block whose literal/length
    code leaves an eighth of its space unused ('a' 1 bit, 'b' 2, end of
    block 3): zlib refuses it (invalid literal/lengths set), ISA-L decodes
    it. Its check values are right or wrong."""
    w = Bits()
    w.put(1, 1)
    w.put(2, 2)
    w.put(0, 5)     # 257 literal/length codes
    w.put(0, 5)     # one distance code
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    # Eight code length symbols of 3 bits each: a complete code.
    lengths = [0, 1, 2, 3, 4, 5, 17, 18]
    count = max(i for i, s in enumerate(order) if s in lengths) + 1
    w.put(count - 4, 4)
    for s in order[:count]:
        w.put(3 if s in lengths else 0, 3)
    symbol = {s: i for i, s in enumerate(lengths)}

    def length(s, extra=None, n=0):
        w.code(symbol[s], 3)
        if extra is not None:
            w.put(extra, n)
    # 97 zeros, 'a' 1, 'b' 2, 157 zeros, end of block 3, distance 0 1.
    for s, extra, n in [(18, 97 - 11, 7), (1, None, 0), (2, None, 0),
                        (18, 138 - 11, 7), (18, 19 - 11, 7), (3, None, 0),
                        (1, None, 0)]:
        length(s, extra, n)
    for _ in range(pairs):
        w.code(0, 1)
        w.code(2, 2)
    w.code(6, 3)
    data = b"ab" * pairs
    crc = zlib.crc32(data) ^ (0 if right_check else 1)
    return (b"\x1f\x8b\x08\0\0\0\0\0\0\3" + w.done() + crc.to_bytes(
        4, "little") + len(data).to_bytes(4, "little")), data


BIG = member(NOISE, 0)
INCOMPLETE_BAD, _ = incomplete_code_member(200 * 1024, right_check=False)
INCOMPLETE_GOOD, INCOMPLETE_DATA = incomplete_code_member(1000, True)

# name: (input, the text ISA-L's code gives on a pipe past 1 MiB, or None
# where it is zlib's own)
CASES = {
    "stored length damaged past 1 MiB": (
        stored_length_damaged(NOISE, MIB + 4096), "invalid block type"),
    "stored length damaged before 1 MiB, read in many blocks": (
        stored_length_damaged(NOISE, 300 * 1024), None),
    "wrong data check past 1 MiB": (trailer_changed(BIG, crc=1), None),
    "wrong length check past 1 MiB": (trailer_changed(BIG, length=1), None),
    "both checks wrong past 1 MiB": (
        trailer_changed(BIG, crc=1, length=1), None),
    "a sound large member, then a small damaged one": (
        BIG + stored_length_damaged(HELLO * 100, 10), None),
    # ISA-L decodes 400 KiB of it, more than half the output block, before
    # the check fails: all held back.
    "an incomplete code behind a sound member, wrong check": (
        member(HELLO) + INCOMPLETE_BAD, None),
    "a large member cut short": (BIG[:MIB + 12345], None),
}


def feeds():
    """(name, how to start the run on data, the name the messages use)."""
    def pipe(argv0, data, scratch):
        return subprocess.run([argv0, "-d"], executable=GZC, input=data,
                              capture_output=True, check=False)

    def file_on_stdin(argv0, data, scratch, before=b""):
        path = os.path.join(scratch, "in.gz")
        with open(path, "wb") as f:
            f.write(before + data)
        with open(path, "rb") as f:
            f.seek(len(before))
            return subprocess.run([argv0, "-d"], executable=GZC, stdin=f,
                                  capture_output=True, check=False)

    def file_at_offset(argv0, data, scratch):
        # The shell read a few bytes of it before: members start there.
        return file_on_stdin(argv0, data, scratch, b"#!junk\n")

    def operand(argv0, data, scratch):
        path = os.path.join(scratch, "in.gz")
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([argv0, "-c", "-d", "in.gz"], executable=GZC,
                              cwd=scratch, capture_output=True, check=False)

    return [("pipe", pipe, "<fd:0>"), ("file on stdin", file_on_stdin,
                                       "<fd:0>"),
            ("file on stdin, read from an offset", file_at_offset, "<fd:0>"),
            ("operand", operand, "in.gz")]


class ReadAgain(GzcTestCase):
    def check(self, data, reference, feed, name, mapped):
        expected, outcome = reference
        r = feed("gzc", data, self.scratch())
        on_pipe_past_limit = ISAL and feed.__name__ == "pipe"
        if on_pipe_past_limit and mapped is not None:
            outcome = (DAMAGED, mapped)
        self.assertEqual(r.returncode, 0 if outcome == OK else 1)
        self.assertEqual(r.stderr.decode().splitlines(), expected_stderr(
            outcome, "gzc", name, False))
        if on_pipe_past_limit and outcome == CUT:
            # ISA-L leaves the last symbol of a cut member undecoded, and
            # of a cut stored block it copies nothing: at most 64 KiB.
            self.assertTrue(expected.startswith(r.stdout))
            self.assertLessEqual(len(expected) - len(r.stdout), 65535)
        else:
            self.assertEqual(r.stdout, expected)

    def test_damage_is_reported_in_zlib_words(self):
        for case, (data, mapped) in CASES.items():
            reference = decode(data)
            self.assertNotEqual(reference[1], OK, case)
            for label, feed, name in feeds():
                with self.subTest(case=case, feed=label):
                    self.check(data, reference, feed, name, mapped)

    def test_codes_that_leave_space_unused(self):
        """A deliberate difference: with sound check values, ISA-L decodes
        a member whose code leaves part of its space unused, where zlib
        refuses it."""
        data = member(HELLO) + INCOMPLETE_GOOD
        reference = decode(data)
        self.assertEqual(reference, (HELLO, (DAMAGED,
                                             "invalid literal/lengths set")))
        for label, feed, name in feeds():
            with self.subTest(feed=label):
                r = feed("gzc", data, self.scratch())
                if ISAL:
                    self.assertEqual((r.returncode, r.stderr, r.stdout),
                                     (0, b"", HELLO + INCOMPLETE_DATA))
                else:
                    self.check(data, reference, feed, name, None)


if __name__ == "__main__":
    harness.main()
