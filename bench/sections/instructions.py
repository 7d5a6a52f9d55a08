"""Instructions in user space, counted by callgrind: gzc's whole process
against the limit program's calls of deflate or inflate alone. The same in
every run, however busy the machine."""

import shutil

from context import work_name
from report import Section, build_name, table
from runner import callgrind

WORKS = ((work_name(1), ["-1"], "1", "deflate"),
         (work_name(6), ["-6"], "6", "deflate"),
         (work_name(1, "-h"), ["-1", "-h"], "1h", "deflate"),
         ("decompress", ["-d"], "6", "inflate"))


def measure(bench):
    valgrind = shutil.which("valgrind")
    if not valgrind:
        bench.left_out("valgrind is not installed: no instruction counts.")
        return None
    mib = min(16, bench.args.size)
    source = bench.input("text-%d" % mib)
    packed = bench.packed(source)
    counts = []
    for work, options, mode, call in WORKS:
        limit = callgrind(valgrind, ["--toggle-collect=%s" % call],
                          [bench.limit, source, mode])
        stdin = packed if work == "decompress" else source
        counts += [[name, work, callgrind(valgrind, [], [gzc] + options,
                                          stdin), limit]
                   for name, gzc in bench.builds]
    return {"mib": mib, "counts": counts}


def render(data, doc):
    out = ["On a %d MiB text input; `÷ zlib`: over the instructions of "
           "the deflate or inflate calls alone (inflate in 1 MiB calls). "
           "The kernel's work is not counted. Commands: `valgrind "
           "--tool=callgrind gzc OPTIONS < INPUT > /dev/null`; zlib "
           "alone: `valgrind --tool=callgrind --toggle-collect=deflate "
           "bench/limit INPUT L` (`inflate` for `-d`)." % data["mib"], ""]
    return out + table(["tool", "work", "instructions", "zlib alone",
                        "÷ zlib"],
                       [[build_name(doc, name), work, "%d" % n, "%d" % limit,
                         "%.4f" % (n / limit)]
                        for name, work, n, limit in data["counts"]])


SECTION = Section("instructions", "Instructions", measure, render)
