"""Damaged compressed input: small members cut at every length and with every
byte changed, decompressed in place, as a filter and to standard output.
Python's zlib says what each input means; a run may end with status 0 only
with exactly that output. A failed one leaves every file as it was, and on
standard output at most a beginning of the right output."""

import harness
from harness import FHCRC, FNAME, GzcTestCase, gz, member
from promise import reference, run_and_judge, way

HELLO = b"hello, hello, hello world\n" * 3


# name: (compressed, what it decodes to)
FIXTURES = {
    # A file name and a header check, so that damage can land in every
    # part of the header, the data and the trailer.
    "member with fields": (member(HELLO, FNAME | FHCRC, name=b"name", mtime=0),
                           HELLO),
    "two members": (gz(b"first\n") + gz(b"second member\n" * 4),
                    b"first\n" + b"second member\n" * 4),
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


class DamagedInput(GzcTestCase):
    def test_every_truncation_and_changed_byte(self):
        for fixture, (data, content) in FIXTURES.items():
            self.assertEqual(reference(data), (content, True))
            for w in WAYS:
                failures = successes = 0
                for label, damaged in variants(data):
                    with self.subTest(fixture=fixture, way=w.name,
                                      input=label):
                        r, after, problems = run_and_judge(
                            w, damaged, self.scratch())
                        self.assertEqual(problems, [])
                        # A sound input must be accepted, not just a
                        # damaged one refused.
                        self.assertEqual(r.returncode,
                                         0 if reference(damaged)[1] else 1)
                        failures += r.returncode
                        successes += 1 - r.returncode
                # Both outcomes occur: header bytes such as the time stamp
                # may change freely, the data and trailer may not.
                self.assertTrue(failures and successes, (fixture, w.name))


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
