"""The program needs zlib and the C library at run time, nothing more: a C++
runtime library would cost every run its load time and over a megabyte of
memory, and it comes in unnoticed (a destructor where exceptions are on, one
std::thread)."""

import subprocess

import harness
from harness import GZC, GzcTestCase


class Linkage(GzcTestCase):
    def test_needs_only_zlib_and_libc(self):
        dynamic = subprocess.run(["readelf", "--dynamic", GZC],
                                 capture_output=True, check=True, text=True)
        needed = sorted(line.split("[")[1].rstrip("]")
                        for line in dynamic.stdout.splitlines()
                        if "(NEEDED)" in line)
        self.assertEqual(needed, ["libc.so.6", "libz.so.1"])


if __name__ == "__main__":
    harness.main()
