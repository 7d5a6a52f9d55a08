#!/usr/bin/env python3
"""Round trip of an input larger than 4 GiB, where the gzip trailer's length
wraps around: as a filter (gzc | gzc -d) and in place (gzc big, then
gzc -d big.gz), each checked by SHA-256 against the original, and the
compressed form checked by the system's gzip, an independent reader. Then
one member of text past 4 GiB decoded on threads against the single
stream: intact, and with its trailer's length wrong by one.

Usage: large_round_trip.py GZC [DIRECTORY]
The input is a sparse file with random stretches, among them one across the
4 GiB mark; DIRECTORY needs room for it written out in full (about 4.1 GB)
plus its compressed form, and about 1.5 GB more for the text member. Takes
a few minutes; not part of the test suite.
"""

import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SIZE = 4 * 2**30 + 64 * 2**20 + 12345
STRETCH = 2**20
OFFSETS = [0, 2**30 + 17, 2**32 - STRETCH // 2, SIZE - STRETCH]
BLOCK = 2**20


def make_input(path):
    rng = random.Random(11)
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for offset in OFFSETS:
            f.seek(offset)
            f.write(rng.randbytes(STRETCH))


def digest_of_stream(stream):
    h = hashlib.sha256()
    n = 0
    while True:
        block = stream.read(BLOCK)
        if not block:
            return h.hexdigest(), n
        h.update(block)
        n += len(block)


def digest_of_file(path):
    with open(path, "rb") as f:
        return digest_of_stream(f)


def pipeline(stdin, *commands):
    """Runs the commands as a pipeline from the file stdin; returns the
    digest and length of the last one's output and every status."""
    procs = []
    source = stdin
    for i, command in enumerate(commands):
        p = subprocess.Popen(command, stdin=source, stdout=subprocess.PIPE)
        if i:
            source.close()
        source = p.stdout
        procs.append(p)
    result = digest_of_stream(source)
    return result, [p.wait() for p in procs]


def timed(label, figures, fn, *args):
    start = time.monotonic()
    result = fn(*args)
    figures.append((label, time.monotonic() - start))
    print("%-44s %7.1f s" % (label, figures[-1][1]), flush=True)
    return result


# Text whose chunks decode on threads: zeros would be handed back to the
# single stream, as any input that decodes to far more than text does.
TEXT_SIZE = 4 * 2**30 + 3 * 2**20 + 777
TEXT_UNIT = 2**20


def text_unit():
    rng = random.Random(5)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz")
                   for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    out = bytearray()
    while len(out) < TEXT_UNIT:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:TEXT_UNIT])


def write_text(pipe, unit):
    """Writes TEXT_SIZE bytes of the unit over and over; returns their
    digest and length."""
    h = hashlib.sha256()
    left = TEXT_SIZE
    while left:
        piece = unit[:left]
        pipe.write(piece)
        h.update(piece)
        left -= len(piece)
    pipe.close()
    return h.hexdigest(), TEXT_SIZE


def run_decoding(gzc, path, threads):
    """gzc -d -c path with the given GZC_THREADS (None: unset): the digest
    and length of its output, its status and its standard error."""
    env = dict(os.environ)
    env.pop("GZC_THREADS", None)
    if threads is not None:
        env["GZC_THREADS"] = str(threads)
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen([gzc, "-d", "-c", path], stdout=subprocess.PIPE,
                             stderr=err, env=env)
        result = digest_of_stream(p.stdout)
        status = p.wait()
        err.seek(0)
        return result, status, err.read()


def text_member_on_threads(gzc, work, figures, problems):
    packed = os.path.join(work, "text.gz")
    env = dict(os.environ, GZC_THREADS="0")
    with open(packed, "wb") as out:
        p = subprocess.Popen([gzc, "-1"], stdin=subprocess.PIPE, stdout=out,
                             env=env)
        want = timed("text member: compress on every core", figures,
                     write_text, p.stdin, text_unit())
        if p.wait() != 0:
            problems.append("compressing the text member")
            return
    length = trailer_length(packed)
    print("text.gz: %d bytes, trailer length %d (input mod 2^32: %d)"
          % (os.path.getsize(packed), length, TEXT_SIZE % 2**32))
    if length != TEXT_SIZE % 2**32:
        problems.append("text member: trailer length")
    single = timed("text member: single stream", figures, run_decoding, gzc,
                   packed, None)
    if single != (want, 0, b""):
        problems.append("text member, single stream: %s" % (single,))
    for threads in (4, 15):
        got = timed("text member: %d threads" % threads, figures,
                    run_decoding, gzc, packed, threads)
        if got != single:
            problems.append("text member, %d threads: %s" % (threads, got))
    # Wrong by one: the check must use the length modulo 2^32 on threads too.
    with open(packed, "r+b") as f:
        f.seek(-4, os.SEEK_END)
        f.write(((length + 1) % 2**32).to_bytes(4, "little"))
    single = timed("wrong length: single stream", figures, run_decoding, gzc,
                   packed, None)
    if single[1] != 1 or not single[2]:
        problems.append("wrong length, single stream: %s" % (single,))
    got = timed("wrong length: 15 threads", figures, run_decoding, gzc,
                packed, 15)
    if got != single:
        problems.append("wrong length, 15 threads: %s against %s" % (
            got, single))
    os.unlink(packed)


def trailer_length(path):
    with open(path, "rb") as f:
        f.seek(-4, os.SEEK_END)
        return int.from_bytes(f.read(4), "little")


def main():
    gzc = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="gzc-large-",
                            dir=sys.argv[2] if len(sys.argv) > 2 else None)
    problems = []
    figures = []
    try:
        big = os.path.join(work, "big")
        make_input(big)
        want = timed("sha256 of the input", figures, digest_of_file, big)
        print("input: %d bytes, sha256 %s" % (want[1], want[0]))

        with open(big, "rb") as f:
            got, statuses = timed("filter: gzc < big | gzc -d", figures,
                                  pipeline, f, [gzc], [gzc, "-d"])
        if got != want or statuses != [0, 0]:
            problems.append("filter: %s %s" % (got, statuses))
        with open(big, "rb") as f:
            got, statuses = timed("peer: gzc < big | gzip -dc", figures,
                                  pipeline, f, [gzc], ["gzip", "-dc"])
        if got != want or statuses != [0, 0]:
            problems.append("gzip reading gzc's output: %s %s" % (
                got, statuses))

        r = timed("in place: gzc big", figures, subprocess.run, [gzc, big])
        packed = big + ".gz"
        if r.returncode != 0 or os.path.exists(big) or \
                not os.path.exists(packed):
            problems.append("in-place compression: status %d" % r.returncode)
        else:
            size = os.path.getsize(packed)
            print("big.gz: %d bytes, trailer length %d (input mod 2^32: %d)"
                  % (size, trailer_length(packed), SIZE % 2**32))
            if trailer_length(packed) != SIZE % 2**32:
                problems.append("trailer length")
            with open(packed, "rb") as f:
                got, statuses = timed("peer: gzip -dc big.gz", figures,
                                      pipeline, f, ["gzip", "-dc"])
            if got != want or statuses != [0]:
                problems.append("gzip reading big.gz: %s" % (statuses,))
            r = timed("in place: gzc -d big.gz", figures, subprocess.run,
                      [gzc, "-d", packed])
            if r.returncode != 0 or os.path.exists(packed):
                problems.append("in-place decompression: status %d" %
                                r.returncode)
            else:
                got = timed("sha256 of the result", figures,
                            digest_of_file, big)
                if got != want:
                    problems.append("in place: %s" % (got,))
        for leftover in (big, packed):
            if os.path.exists(leftover):
                os.unlink(leftover)
        text_member_on_threads(gzc, work, figures, problems)
    finally:
        shutil.rmtree(work)
    for p in problems:
        print("PROBLEM:", p)
    print("%s: %d problems" % ("ok" if not problems else "FAILED",
                               len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
