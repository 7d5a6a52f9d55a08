"""Our own deflate decoder (bench/inflate) against one inflate call over each
member (inflate_reference, libz through ctypes): members from Python's zlib
at every level and strategy, and the damage tables of the bad-input suite,
every cut and every changed byte of its small members. Output, status and
message must be zlib's. Then the block finder over real streams from gzip,
pigz and gzc's own threads: every true block start found."""

import os
import random
import re
import subprocess
import zlib

import harness
from harness import GzcTestCase
from inflate_reference import CUT, DAMAGED, OK, TRAILING, decode
from test_bad_input import FIXTURES, variants

INFLATE = os.path.abspath(os.environ["GZC_INFLATE"])
# The same decoder with the finder's portable checks alone.
INFLATE_PORTABLE = os.path.abspath(os.environ["GZC_INFLATE_PORTABLE"])

STRATEGIES = {"default": zlib.Z_DEFAULT_STRATEGY,
              "filtered": zlib.Z_FILTERED,
              "huffman only": zlib.Z_HUFFMAN_ONLY,
              "run length": zlib.Z_RLE, "fixed": zlib.Z_FIXED}


def words(n, seed):
    """Text-like bytes: words of a small vocabulary, lines of them."""
    r = random.Random(seed)
    vocabulary = [bytes(r.choice(b"etaoinshrdlucmfwyp") for _ in
                        range(r.randrange(2, 9))) for _ in range(2000)]
    out, size = [], 0
    while size < n:
        line = b" ".join(r.choice(vocabulary) for _ in range(12)) + b"\n"
        out.append(line)
        size += len(line)
    return b"".join(out)[:n]


INPUTS = {
    "text": words(100 * 1024, 1),
    "noise": random.Random(2).randbytes(70 * 1024),
    "runs": b"".join(bytes([i % 7]) * (i % 300) for i in range(2000)),
    "mixed": words(40 * 1024, 3) + random.Random(4).randbytes(9000) +
    bytes(40000) + words(30 * 1024, 5),
    "empty": b"",
}


def expected(data, path):
    """What bench/inflate must give: the reference's output, status and
    line."""
    out, outcome = decode(data)
    prefix = "inflate: %s: " % path
    lines = {OK: [], TRAILING: [prefix + "trailing bytes after the last "
                                "member"],
             CUT: [prefix + "the input ends inside a member"]}
    if outcome in lines:
        return out, 0 if outcome == OK else 1, lines[outcome]
    return out, 1, [prefix + outcome[1]]


class AgainstOneInflateCall(GzcTestCase):
    def check_file(self, data, content=None):
        """bench/inflate on data, against the reference; a sound member
        made here from content must simply give content back."""
        path = os.path.join(self.scratch(), "in.gz")
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run([INFLATE, path], capture_output=True,
                           check=False)
        if content is None:
            out, status, lines = expected(data, path)
        else:
            out, status, lines = content, 0, []
        self.assertEqual(r.stderr.decode().splitlines(), lines)
        self.assertEqual(r.returncode, status)
        self.assertTrue(r.stdout == out, "output differs: %d bytes, "
                        "zlib's %d" % (len(r.stdout), len(out)))
        return r

    def test_every_level_and_strategy(self):
        for name, content in INPUTS.items():
            for strategy, code in STRATEGIES.items():
                for level in range(10):
                    for wbits, memlevel in ((15, 8), (9, 1), (12, 9)):
                        with self.subTest(input=name, level=level,
                                          strategy=strategy, wbits=wbits,
                                          memlevel=memlevel):
                            c = zlib.compressobj(level, zlib.DEFLATED,
                                                 16 + wbits, memlevel, code)
                            member = c.compress(content) + c.flush()
                            self.check_file(member, content)

    def test_flushes_and_many_members(self):
        text = INPUTS["text"]
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        flushed = b""
        for i, flush in enumerate([zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH,
                                   zlib.Z_BLOCK, zlib.Z_PARTIAL_FLUSH] * 3):
            flushed += c.compress(text[i * 9000:(i + 1) * 9000]) + \
                c.flush(flush)
        flushed += c.flush()
        many = b"".join(zlib.compress(text[i:i + 3000], wbits=31)
                        for i in range(0, 60000, 3000))
        for name, data, content in [
                ("flushes", flushed, text[:108000]),
                ("many members", many, text[:60000]),
                ("members then zeros", many + bytes(100), None),
                ("members then text", many + b"text", None)]:
            with self.subTest(name):
                self.check_file(data, content)

    def test_every_cut_and_changed_byte(self):
        for fixture, (data, _) in FIXTURES.items():
            seen = set()
            for label, damaged in variants(data):
                with self.subTest(fixture=fixture, input=label):
                    self.check_file(damaged)
                    outcome = decode(damaged)[1]
                    seen.add(outcome if outcome in (OK, TRAILING, CUT)
                             else DAMAGED)
            self.assertTrue({OK, CUT, DAMAGED} <= seen, (fixture, seen))


BLOCKS = re.compile(r"^true (\d+) found (\d+) tried (\d+) ms/MiB [0-9.]+$")


class BlockFinder(GzcTestCase):
    """Streams of several MiB from the peers and from gzc's own threads:
    the finder reports every start of a non-final dynamic or stored block
    that the decoder saw, and its wide checks, where the processor has
    them, try exactly the candidates the portable ones try."""

    def finder(self, inflate, member):
        r = subprocess.run([inflate, "--blocks", member],
                           capture_output=True, text=True, check=True)
        m = BLOCKS.match(r.stdout.strip())
        self.assertIsNotNone(m, r.stdout)
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    def test_every_true_start_found(self):
        text = words(3 << 20, 6)
        mixed = text[:1 << 20] + random.Random(7).randbytes(1 << 19) + \
            text[1 << 20:2 << 20]
        scratch = self.scratch()
        makers = [
            ("gzip -6", ["gzip", "-6", "-c"], {}),
            ("gzip -1", ["gzip", "-1", "-c"], {}),
            ("pigz", ["pigz", "-6", "-c"], {}),
            ("gzc on four threads", [harness.GZC, "-c"],
             {"GZC_THREADS": "4"}),
        ]
        for content_name, content in (("text", text), ("mixed", mixed)):
            plain = os.path.join(scratch, content_name)
            with open(plain, "wb") as f:
                f.write(content)
            for name, argv, env in makers:
                with self.subTest(content=content_name, maker=name):
                    member = os.path.join(scratch, "member.gz")
                    with open(member, "wb") as out:
                        subprocess.run(argv + [plain], stdout=out,
                                       check=True,
                                       env=dict(os.environ, **env))
                    true, found, tried = self.finder(INFLATE, member)
                    self.assertGreater(true, 10)
                    self.assertEqual(found, true)
                    self.assertEqual(self.finder(INFLATE_PORTABLE, member),
                                     (true, found, tried))


if __name__ == "__main__":
    harness.main()
