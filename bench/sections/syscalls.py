"""System calls per MiB of uncompressed data, from `strace -c` over one run
of each tool on the text input: how many calls the blocks and buffers cost."""

import shutil

from context import work_name
from report import Section, build_name, table
from runner import MIB, strace_counts

CALLS = ("total", "read", "write")


def measure(bench):
    strace = shutil.which("strace")
    if not strace:
        bench.left_out("strace is not installed: no system call counts.")
        return None
    source = bench.input("text")
    tools = [(name, [path]) for name, path in bench.builds]
    if bench.peers["gzip"]:
        tools.append(("gzip", [bench.peers["gzip"]]))
    if bench.peers["pigz"]:
        tools.append(("pigz -p 1", [bench.peers["pigz"], "-p", "1"]))
    counts = []
    for work, stdin, options in ((work_name(6), source, ["-6"]),
                                 ("decompress", bench.packed(source),
                                  ["-d"])):
        for name, argv in tools:
            report = bench.path("strace.txt")
            bench.spawn([strace, "-c", "-o", report] + argv + options, stdin,
                        "/dev/null")
            calls = strace_counts(report)
            counts.append([name, work] + [calls.get(c, 0) for c in CALLS])
    return {"mib": bench.inputs["text"]["bytes"] / MIB, "counts": counts}


def render(data, doc):
    return ["Commands: `strace -c -o REPORT TOOL -6 < text > /dev/null` "
            "and `strace -c -o REPORT TOOL -d < text.gz > /dev/null`, one "
            "run each.", ""] + table(
        ["tool", "work", "calls per MiB", "read", "write"],
        [[build_name(doc, name), work] +
         ["%.1f" % (n / data["mib"]) for n in calls]
         for name, work, *calls in data["counts"]])


SECTION = Section("syscalls", "System calls", measure, render)
