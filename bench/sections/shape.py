"""The shape of cost: time per input byte and peak memory over text inputs
of growing size, compressing at -6 and decompressing, beside zlib alone.
A cost that grows with the input, or memory that does, shows here."""

import itertools

from report import Section, Times, build_name, fmt, ratio, save_chart, \
    table
from runner import AGAIN, MIB
from sections.single import LIMIT, compress_jobs, decompress_jobs, \
    peak_targets

WORKS = ("compress -6", "decompress")


def measure(bench):
    jobs, tags = [], []
    for mib in bench.args.shape_sizes:
        tag = "text-%d" % mib
        source = bench.input(tag)
        tags.append(tag)
        bench.check_compress(source, 6)
        jobs += compress_jobs(bench, tag, source, 6, "", "")
        jobs += decompress_jobs(bench, tag, source)
    return {"inputs": tags, "blocks": bench.run_blocks(jobs, "shape")}


def per_byte(times, doc, tag, work, tool):
    """Nanoseconds per input byte, from the median."""
    return times.median("%s, %s" % (tag, work), tool) * 1e9 / \
        doc["inputs"][tag]["bytes"]


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    out = ["Text prefixes of each size, as a filter to /dev/null on one "
           "CPU: nanoseconds per input byte (from the median of %d runs; "
           "lower is better) and the highest peak resident set. `÷ zlib`: "
           "over zlib alone's time per byte. gzc run twice as separate "
           "commands differed by %s. Commands: `gzc -6 < INPUT > "
           "/dev/null`, `gzc -d < INPUT.gz > /dev/null`, and zlib alone's "
           "as in the single stream's section." % (
               doc["settings"]["reps"], said), ""]
    rows = []
    for tag in data["inputs"]:
        size = "%d MiB" % (doc["inputs"][tag]["bytes"] // MIB)
        for tool in list(doc["machine"]["builds"]) + [LIMIT]:
            cells = [size, "zlib alone" if tool == LIMIT else
                     build_name(doc, tool)]
            for work in WORKS:
                mine = per_byte(times, doc, tag, work, tool)
                limit = per_byte(times, doc, tag, work, LIMIT)
                cells += [fmt(mine), "—" if tool == LIMIT else
                          "%.3f" % ratio(mine, limit)]
            cells += ["—" if tool == LIMIT else
                      fmt(times.peak("%s, %s" % (tag, w), tool))
                      for w in WORKS]
            rows.append(cells)
    out += table(["input", "tool", "compress -6 ns/B", "÷ zlib",
                  "decompress ns/B", "÷ zlib", "peak MiB -6",
                  "peak MiB -d"], rows)
    return out


def targets(data, doc):
    return peak_targets(Times(data["blocks"]), WORKS, doc, data["inputs"], {
        tag: "text, %d MiB" % (doc["inputs"][tag]["bytes"] // MIB)
        for tag in data["inputs"]})


def charts(data, doc, plt, directory):
    """Nanoseconds per byte against the input size, one panel for each
    direction, every build beside zlib alone."""
    times = Times(data["blocks"])
    figure, panels = plt.subplots(1, 2, figsize=(10, 4.4))
    sizes = [doc["inputs"][tag]["bytes"] / MIB for tag in data["inputs"]]
    for panel, work in zip(panels, WORKS):
        styles = itertools.cycle(("o-", "^:", "d-.", "v-"))
        for tool in list(doc["machine"]["builds"]) + [LIMIT]:
            panel.plot(sizes, [per_byte(times, doc, tag, work, tool)
                               for tag in data["inputs"]],
                       "s--" if tool == LIMIT else next(styles),
                       label="zlib alone" if tool == LIMIT else
                       build_name(doc, tool))
        panel.set_xscale("log", base=2)
        panel.set_xticks(sizes, ["%g" % z for z in sizes])
        panel.minorticks_off()
        panel.set_xlabel("input size, MiB (log scale)")
        panel.set_ylabel("nanoseconds per input byte, median")
        panel.set_ylim(bottom=0)
        panel.grid(True, alpha=0.3)
        panel.legend()
        panel.set_title("%s (lower is better)" % (
            "Compressing, -6" if work != "decompress" else "Decompressing"))
    figure.suptitle("Cost per byte, text input")
    figure.tight_layout()
    return [save_chart(plt, figure, directory, "cost-per-byte.svg",
                       "Nanoseconds per byte against input size")]


SECTION = Section("shape", "Shape of cost", measure, render, targets,
                  charts)
