"""The program needs zlib, ISA-L when built with it, libdeflate where only its
shared library was found (Debian's archive is linked in), and the C library at
run time, nothing more: a C++ runtime library would cost every run
its load time and over a megabyte of memory, and it comes in unnoticed (a
destructor where exceptions are on, one std::thread)."""

import os
import subprocess

import harness
from harness import GZC, GzcTestCase

ISAL = os.environ.get("GZC_ISAL") == "1"
LIBDEFLATE_SHARED = os.environ.get("GZC_LIBDEFLATE_SHARED") == "ON"


class Linkage(GzcTestCase):
    def test_needs_only_its_libraries_and_libc(self):
        dynamic = subprocess.run(["readelf", "--dynamic", GZC],
                                 capture_output=True, check=True, text=True)
        needed = sorted(line.split("[")[1].rstrip("]")
                        for line in dynamic.stdout.splitlines()
                        if "(NEEDED)" in line)
        expected = ["libc.so.6", "libz.so.1"]
        if ISAL:
            expected.append("libisal.so.2")
        if LIBDEFLATE_SHARED:
            expected.append("libdeflate.so.0")
        self.assertEqual(needed, sorted(expected))


if __name__ == "__main__":
    harness.main()
