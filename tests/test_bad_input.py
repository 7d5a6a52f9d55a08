"""Damaged compressed input: small members cut at every length and with every
byte changed, and bytes after the last member, decompressed in place, as a
filter and to standard output. One inflate call over the whole of each member
(inflate_reference, libz through ctypes) says what each input means: the run
must give exactly that output, that status and that message. A failed run
leaves every file as it was; standard output then holds every byte decoded
before the failure."""

import random

import harness
from harness import FHCRC, FNAME, GzcTestCase, gz, member
from inflate_reference import CUT, DAMAGED, OK, TRAILING, decode, \
    expected_stderr
from promise import run_and_judge, way

HELLO = b"hello, hello, hello world\n" * 3
# Random bytes compress to stored blocks, text to Huffman codes: damage then
# lands in other parts of inflate.
NOISE = random.Random(14).randbytes(200)


# name: (compressed, what it decodes to)
FIXTURES = {
    # A file name and a header check, so that damage can land in every
    # part of the header, the data and the trailer.
    "member with fields": (member(HELLO, FNAME | FHCRC, name=b"name", mtime=0),
                           HELLO),
    "two members": (gz(b"first\n") + gz(b"second member\n" * 4),
                    b"first\n" + b"second member\n" * 4),
    "stored and text": (gz(NOISE, compresslevel=1) + gz(HELLO * 20),
                        NOISE + HELLO * 20),
}
WAYS = [way(n) for n in ("decompress in place", "decompress filter",
                         "decompress to stdout")]


def variants(data):
    """Every truncation, and every byte with its lowest and highest bit
    flipped."""
    for n in range(len(data)):
        yield "cut to %d bytes" % n, data[:n]
    for i in range(len(data)):
        for bit in (0x01, 0x80):
            yield "byte %d ^ %#x" % (i, bit), \
                data[:i] + bytes([data[i] ^ bit]) + data[i + 1:]


def input_name(w):
    return "<fd:0>" if w.source is None else w.source


class JudgedAgainstOneInflateCall(GzcTestCase):
    def check_exactly(self, w, data, outcome_seen):
        """Runs way w on data; output, status and message must be the
        reference's. Records which outcomes occurred."""
        expected, outcome = decode(data)
        outcome_seen.add(outcome if outcome in (OK, TRAILING, CUT)
                         else DAMAGED)
        r, after, problems = run_and_judge(w, data, self.scratch())
        self.assertEqual(problems, [])
        self.assertEqual(r.returncode, 0 if outcome == OK else 1)
        self.assertEqual(r.stderr.decode().splitlines(), expected_stderr(
            outcome, w.argv0, input_name(w), w.output is not None))
        if w.output is None:
            # Every byte inflate gave before the damage or the cut.
            self.assertEqual(r.stdout, expected)
        elif outcome in (OK, TRAILING):
            self.assertEqual(after[w.output], expected)

    def test_every_truncation_and_changed_byte(self):
        for fixture, (data, content) in FIXTURES.items():
            self.assertEqual(decode(data), (content, OK))
            for w in WAYS:
                seen = set()
                for label, damaged in variants(data):
                    with self.subTest(fixture=fixture, way=w.name,
                                      input=label):
                        self.check_exactly(w, damaged, seen)
                # Header bytes such as the time stamp may change freely,
                # the data and trailer may not; members may be cut.
                self.assertTrue({OK, CUT, DAMAGED} <= seen,
                                (fixture, w.name, seen))

    def test_bytes_after_the_last_member(self):
        a, b = gz(HELLO), gz(b"second\n" * 9)
        damaged_b = bytes([b[0] ^ 1]) + b[1:]
        table = [
            # (name, input, outcome)
            ("zeros", a + bytes(700), OK),
            ("one zero", a + b"\0", OK),
            ("zeros after two members", a + b + bytes(3), OK),
            ("text", a + b"trailing garbage\n", TRAILING),
            ("zeros then text", a + bytes(9) + b"x", TRAILING),
            ("text between two members", a + b"GARBAGE" + b, TRAILING),
            ("a later member's first byte damaged", a + damaged_b, TRAILING),
            ("a lone 1f", a + b"\x1f", TRAILING),
            ("1f 8b alone", a + b"\x1f\x8b", TRAILING),
            ("a later member's header cut", a + b[:7], TRAILING),
            ("zeros then a member", a + bytes(4) + b, TRAILING),
            ("a later member cut in its data", a + b[:15], CUT),
            ("a later member with an unknown method",
             a + b[:2] + b"\x07" + b[3:], (DAMAGED, "unknown compression "
                                            "method")),
            ("a later member with a wrong check",
             a + b[:-8] + bytes([b[-8] ^ 1]) + b[-7:],
             (DAMAGED, "incorrect data check")),
        ]
        for w in WAYS:
            for name, data, outcome in table:
                with self.subTest(way=w.name, case=name):
                    self.assertEqual(decode(data)[1], outcome)
                    self.check_exactly(w, data, set())

    def test_input_that_is_not_gzip_is_copied(self):
        for w in WAYS:
            for data in [b"", b"\x1f", b"x", b"\x1f\x9b", b"\x8b\x1f" * 9,
                         b"\0" * 5, HELLO, NOISE + gz(HELLO)]:
                with self.subTest(way=w.name, data=data[:10]):
                    self.assertEqual(decode(data), (data, OK))
                    self.check_exactly(w, data, set())


def stored_member_cut(data, keep):
    """A member whose data sits in one stored block, cut keep bytes into
    that data: exactly keep bytes decode, and nothing is pending."""
    header = b"\x1f\x8b\x08\0\0\0\0\0\0\3"
    block = b"\0" + len(data).to_bytes(2, "little") + \
        (len(data) ^ 0xFFFF).to_bytes(2, "little") + data
    return header + block[:5 + keep]


class CutWhereABlockEnds(GzcTestCase):
    """The library reports a clean end when a member is cut off exactly
    where its output buffer fills, also when another member came first and
    the reads no longer line up with that buffer; the run must still fail."""

    def test_each_way(self):
        data = bytes(range(256)) * 255
        first = b"first member\n" * 400
        for before_cut, keep in [(b"", 16384), (b"", 32768), (b"", 49152),
                                 (b"", 16383), (b"", 16385), (first, 16384),
                                 (first, 32768)]:
            cut = (gz(before_cut) if before_cut else b"") + \
                stored_member_cut(data, keep)
            for w in WAYS:
                with self.subTest(first=len(before_cut), keep=keep,
                                  way=w.name):
                    r, after, problems = run_and_judge(w, cut,
                                                       self.scratch())
                    self.assertEqual(problems, [])
                    self.assertEqual(
                        (r.returncode, r.stderr.decode()),
                        (1, "%s: failed gzclose\n" % w.argv0))
                    if w.output:
                        self.assertNotIn(w.output, after)
                    else:
                        self.assertEqual(r.stdout, before_cut + data[:keep])


if __name__ == "__main__":
    harness.main()
