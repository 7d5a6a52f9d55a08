"""The single stream against zlib alone: gzc at every level and strategy,
and decompressing, beside the limit program, which times zlib's deflate or
inflate on data in memory and nothing else. Before timing, every build's
output is checked byte for byte against the limit program's, so the two
rows are the same work."""

from context import work_name
from report import Section, Times, build_name, fmt, peak_target, ratio, \
    ratio_target, table
from runner import AGAIN

INPUTS = ("text", "binary")
LIMIT = "limit"
# Peak memory, compressing and decompressing with each decoder, in MiB.
PEAK_COMPRESS = 2.5
PEAK_DECOMPRESS = {"ISA-L": 4.0, "zlib": 3.0}


def limit_job(bench, block, source, mode):
    """The limit program's own timing of deflate (mode: level and strategy
    letter) or, with mode "-d", of inflate in 1 MiB calls."""
    argv = [bench.limit, source, mode] if mode != "-d" else \
        [bench.limit, "-d", source]
    return bench.job(block, LIMIT, argv, stdout=bench.path("limit.out"),
                     reports={LIMIT: "inflate_s" if mode == "-d"
                              else "deflate_s"})


def compress_jobs(bench, tag, source, level, option, letter):
    """gzc's builds and the limit program on one level and strategy."""
    block = "%s, %s" % (tag, work_name(level, option))
    jobs = [bench.job(block, name, [gzc, "-%d" % level] +
                      ([option] if option else []), stdin=source)
            for name, gzc in bench.builds]
    return jobs + [jobs[0].again(),
                   limit_job(bench, block, source, "%d%s" % (level, letter))]


def decompress_jobs(bench, tag, source):
    block = "%s, decompress" % tag
    packed = bench.packed(source)
    jobs = [bench.job(block, name, [gzc, "-d"], stdin=packed)
            for name, gzc in bench.builds]
    return jobs + [jobs[0].again(), limit_job(bench, block, packed, "-d")]


def measure(bench):
    jobs, sizes = [], {}
    for tag in INPUTS:
        source = bench.input(tag)
        sizes[tag] = {}
        for level in bench.levels:
            for option, letter in bench.strategies:
                sizes[tag][work_name(level, option)] = bench.check_compress(
                    source, level, option, letter)
                jobs += compress_jobs(bench, tag, source, level, option,
                                      letter)
        for name, gzc in bench.builds:
            bench.check_decompress([gzc, "-d"], bench.packed(source), source)
        jobs += decompress_jobs(bench, tag, source)
    return {"works": [work_name(level, option) for level in bench.levels
                      for option, _ in bench.strategies] + ["decompress"],
            "sizes": sizes, "blocks": bench.run_blocks(jobs, "single")}


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    builds = list(doc["machine"]["builds"])
    out = ["zlib alone: `bench/limit`, which loads the input into memory "
           "and times one deflate call at the same level and strategy, or "
           "inflate in calls of 1 MiB: no process start, no reading, no "
           "writing. Each gzc build runs as a filter from a file to "
           "/dev/null, pinned to one CPU. Medians of %d runs in seconds; "
           "`÷ zlib` is the time over zlib alone's, lower is better. gzc "
           "run twice as separate commands differed by %s. "
           "Size: the output over the input; peak: the highest resident "
           "set of gzc's runs." % (doc["settings"]["reps"], said), "",
           "Commands: `gzc -L [OPTION] < INPUT > /dev/null` and `gzc -d < "
           "INPUT.gz > /dev/null` for each build; zlib alone: `bench/limit "
           "INPUT L[f|h|R]` and `bench/limit -d INPUT.gz`, which print the "
           "time of their deflate or inflate calls."]
    head = ["work", "zlib alone"]
    for name in builds:
        head += [build_name(doc, name), "÷ zlib"]
    head += ["size", "peak MiB"]
    for tag in INPUTS:
        rows = []
        for work in data["works"]:
            block = "%s, %s" % (tag, work)
            limit = times.median(block, LIMIT)
            cells = [work, fmt(limit)]
            for name in builds:
                mine = times.median(block, name)
                cells += [fmt(mine), "%.3f" % ratio(mine, limit)]
            size = data["sizes"][tag].get(work)
            cells += ["%.1f %%" % (100 * size / doc["inputs"][tag]["bytes"])
                      if size else "—", fmt(times.peak(block, "gzc"))]
            rows.append(cells)
        out += ["", "%s: %s" % (tag.capitalize(), doc["inputs"][tag]["label"]),
                ""] + table(head, rows)
    return out


def targets(data, doc):
    """Per input and work; the report keeps each target's worst case."""
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    goals = []
    for name, decoder in doc["machine"]["decoders"].items():
        suffix = "" if name == "gzc" else " (%s)" % build_name(doc, name)
        for tag in INPUTS:
            for work in data["works"][:-1]:
                block = "%s, %s" % (tag, work)
                plain = len(work.split()) == 2
                for what in ["-1/-6/-9"] * plain + ["every strategy"]:
                    goals.append(ratio_target(
                        "compress %s ≤ 1.03 × zlib alone%s" % (what, suffix),
                        block, times, block, name, LIMIT, 1.03, noise))
            bound = 0.42 if decoder == "ISA-L" else 1.03
            goals.append(ratio_target(
                "decompress ≤ %g × zlib alone%s" % (bound, suffix),
                tag, times, "%s, decompress" % tag, name, LIMIT, bound,
                noise))
    return goals + peak_targets(times, data["works"], doc)


def peak_targets(times, works, doc, inputs=INPUTS, names=None):
    """Peak memory of gzc's runs, compressing and decompressing; names
    says an input as the table of targets should."""
    cases = {True: [], False: []}
    for tag in inputs:
        for work in works:
            cases[work == "decompress"].append((
                "%s, %s" % ((names or {}).get(tag, tag), work),
                "%s, %s" % (tag, work), "gzc"))
    decoder = doc["machine"]["decoders"]["gzc"]
    bounds = {False: ("compressing", PEAK_COMPRESS),
              True: ("decompressing", PEAK_DECOMPRESS[decoder])}
    return [peak_target("peak RSS ≤ %g MiB %s" % (bound, what), times,
                        cases[d], bound)
            for d, (what, bound) in bounds.items() if cases[d]]


SECTION = Section("single", "The single stream against zlib alone",
                  measure, render, targets)
