"""The program needs zlib, libdeflate, ISA-L when built with it, and the C
library at run time, nothing more: a C++ runtime library would cost every run
its load time and over a megabyte of memory, and it comes in unnoticed (a
destructor where exceptions are on, one std::thread)."""

import os
import subprocess

import harness
from harness import GZC, GzcTestCase

ISAL = os.environ.get("GZC_ISAL") == "1"


class Linkage(GzcTestCase):
    def test_needs_only_its_libraries_and_libc(self):
        dynamic = subprocess.run(["readelf", "--dynamic", GZC],
                                 capture_output=True, check=True, text=True)
        needed = sorted(line.split("[")[1].rstrip("]")
                        for line in dynamic.stdout.splitlines()
                        if "(NEEDED)" in line)
        expected = ["libc.so.6", "libdeflate.so.0", "libz.so.1"]
        if ISAL:
            expected.insert(2, "libisal.so.2")
        self.assertEqual(needed, expected)


if __name__ == "__main__":
    harness.main()
