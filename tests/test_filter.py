"""Filter mode: standard input to standard output, both directions."""

import random

import harness
from harness import CLOSED, FULL, Case, Gz, GzcTestCase, TEXT, gz

BLOCKS = random.Random(7).randbytes(4 * 16384)
GZ_TEXT = gz(TEXT)
BAD_BLOCK_TYPE = b"\x1f\x8b\x08\0\0\0\0\0\0\3\x07"


def prefix_of(whole, at_least=1):
    def check(actual):
        if len(actual) < at_least or not whole.startswith(actual):
            return "%d bytes, not a prefix of the %d expected (min %d)" % (
                len(actual), len(whole), at_least)
        return None
    return check


def with_trailer(data, crc_delta=0, size_delta=0):
    body, crc, size = data[:-8], data[-8:-4], data[-4:]
    crc = ((int.from_bytes(crc, "little") + crc_delta) % 2**32).to_bytes(4, "little")
    size = ((int.from_bytes(size, "little") + size_delta) % 2**32).to_bytes(4, "little")
    return body + crc + size


class Filter(GzcTestCase):
    def test_round_trips(self):
        self.check_cases([
            Case("empty input compresses to an empty member", stdin=b"",
                 stdout=Gz(b"", level=6)),
            Case("exact multiple of the block", stdin=BLOCKS,
                 stdout=Gz(BLOCKS, level=6)),
            Case("one byte past a block", stdin=BLOCKS[:16385],
                 stdout=Gz(BLOCKS[:16385], level=6)),
            Case("empty member decompresses to nothing", args=["-d"],
                 stdin=gz(b""), stdout=b""),
            Case("exact multiple decompressed", args=["-d"], stdin=gz(BLOCKS),
                 stdout=BLOCKS),
            Case("gunzip filter", argv0="gunzip", stdin=GZ_TEXT, stdout=TEXT),
            Case("zcat filter, -c alone changes nothing", argv0="zcat",
                 args=["-c"], stdin=GZ_TEXT, stdout=TEXT),
        ])

    def test_input_that_is_not_gzip_passes_through(self):
        self.check_cases([
            Case("plain text", args=["-d"], stdin=TEXT, stdout=TEXT),
            Case("one byte", args=["-d"], stdin=b"\x1f", stdout=b"\x1f"),
            Case("empty", args=["-d"], stdin=b"", stdout=b""),
        ])

    def test_damaged_input(self):
        big = gz(BLOCKS * 4)
        self.check_cases([
            Case("ends inside the trailer", args=["-d"], stdin=GZ_TEXT[:-3],
                 stdout=TEXT, stderr=["{prog}: failed gzclose"], status=1),
            Case("ends inside the data: what decodes is written", args=["-d"],
                 stdin=big[:len(big) // 2],
                 stdout=prefix_of(BLOCKS * 4, at_least=16384),
                 stderr=["{prog}: failed gzclose"], status=1),
            Case("ends inside the header", args=["-d"], stdin=GZ_TEXT[:5],
                 stdout=b"", stderr=["{prog}: failed gzclose"], status=1),
            Case("invalid block type", args=["-d"], stdin=BAD_BLOCK_TYPE,
                 stdout=b"", stderr=["{prog}: <fd:0>: invalid block type"],
                 status=1),
            Case("wrong data check", args=["-d"],
                 stdin=with_trailer(GZ_TEXT, crc_delta=1),
                 stdout=prefix_of(TEXT, at_least=0),
                 stderr=["{prog}: <fd:0>: incorrect data check"], status=1),
            Case("wrong length check", args=["-d"],
                 stdin=with_trailer(GZ_TEXT, size_delta=1),
                 stdout=prefix_of(TEXT, at_least=0),
                 stderr=["{prog}: <fd:0>: incorrect length check"], status=1),
            Case("damage after good blocks: earlier blocks are written",
                 args=["-d"], stdin=with_trailer(big, crc_delta=5),
                 stdout=prefix_of(BLOCKS * 4, at_least=16384),
                 stderr=["{prog}: <fd:0>: incorrect data check"], status=1),
        ])

    def test_full_standard_output(self):
        self.check_cases([
            Case("small, compressing", stdin=TEXT[:100], stdout=FULL,
                 stderr=["{prog}: failed gzclose"], status=1),
            # More than one of the threads' pieces, whose first write fails.
            Case("large, compressing", stdin=BLOCKS * 40, stdout=FULL,
                 stderr=["{prog}: <fd:1>: No space left on device"], status=1),
            Case("small, decompressing", args=["-d"], stdin=gz(b"x" * 100),
                 stdout=FULL, stderr=["{prog}: failed fclose"], status=1),
            Case("large, decompressing", args=["-d"], stdin=gz(BLOCKS),
                 stdout=FULL, stderr=["{prog}: failed fwrite"], status=1),
        ])

    def test_closed_standard_output(self):
        self.check_cases([
            Case("compressing", stdin=TEXT, stdout=CLOSED, status=1,
                 stderr=["{prog}: failed gzclose"]),
            Case("decompressing, small", args=["-d"], stdin=gz(b"x" * 100),
                 stdout=CLOSED, status=1, stderr=["{prog}: failed fclose"]),
            Case("decompressing, large", args=["-d"], stdin=GZ_TEXT,
                 stdout=CLOSED, status=1, stderr=["{prog}: failed fwrite"]),
        ])


if __name__ == "__main__":
    harness.main()
