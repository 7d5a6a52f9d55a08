"""Decompressing on every core: `gzc -d -c FILE` to /dev/null with
GZC_THREADS at 4 and at the top count, beside the single stream (GZC_THREADS
unset) in the same run, on large text and binaries and on a file small
enough that threads must not slow it down. Before timing, every count must
give back the input exactly."""

from context import SMALL_MIB
from report import Section, Target, Times, fmt, ratio, ratio_target, sig, \
    table
from runner import AGAIN, MIB

# The thread count the speed targets name; a machine with fewer CPUs is
# measured at all of its own.
TOP_THREADS = 15
SINGLE = "single stream"
# The speed each count must reach over the single stream, by input.
SPEEDUP = {"text": {4: 1.5, TOP_THREADS: 2.5},
           "binary": {4: 2.2, TOP_THREADS: 3.5}}
SMALL_BOUND = 1.05
PEAK_PER_THREAD = 16


def tool(n):
    return SINGLE if n is None else "%d threads" % n


def kind(tag):
    return tag.split("-")[0]


def jobs_for(bench, tag, counts):
    """Checked, then timed: the single stream and each count on the zlib
    level 6 member of input tag."""
    source = bench.input(tag)
    packed = bench.packed(source)
    jobs = []
    for n in [None] + counts:
        env = {"GZC_THREADS": str(n)} if n else None
        argv = [bench.gzc, "-d", "-c", packed]
        bench.check_decompress(argv, packed, source, every=True, env=env)
        jobs.append(bench.job(tag, tool(n), argv, True, env=env))
        if n is None:
            jobs.append(jobs[-1].again())
    return jobs


def measure(bench):
    cpus = len(bench.every)
    top = min(TOP_THREADS, cpus)
    counts = sorted({4, top})
    large = ["text-%d" % bench.args.large, "binary-%d" % bench.args.large]
    small = "text-%d" % SMALL_MIB
    jobs = []
    for tag in large:
        jobs += jobs_for(bench, tag, counts)
    jobs += jobs_for(bench, small, [top])
    return {"counts": counts, "top": top, "cpus": cpus, "large": large,
            "small": small,
            "blocks": bench.run_blocks(jobs, "decompress, every core")}


def render(data, doc):
    times = Times(data["blocks"])
    counts, top = data["counts"], data["top"]
    out = ["`gzc -d -c FILE` to /dev/null, warm cache, %d CPUs: the %s "
           "(`GZC_THREADS` unset) beside `GZC_THREADS` of %s (%d: %s), on "
           "zlib's level 6. Median seconds of %d runs, lower is better; "
           "speed: the single stream's time over the row's. The single "
           "stream run twice differed by %s." % (
               data["cpus"], SINGLE, " and ".join(str(n) for n in counts),
               top, "the targets' count" if top == TOP_THREADS else
               "every CPU here; the targets name %d" % TOP_THREADS,
               doc["settings"]["reps"], times.noise_said(AGAIN)), ""]
    head = ["input", SINGLE]
    for n in counts:
        head += [tool(n), "speed"]
    head += ["peak MiB, %s" % ", ".join(["single"] + [str(n)
                                                     for n in counts])]
    rows = []
    for tag in data["large"] + [data["small"]]:
        one = times.median(tag, SINGLE)
        cells = ["%s, %d MiB" % (kind(tag), doc["inputs"][tag]["bytes"] //
                                 MIB), fmt(one)]
        peaks = [fmt(times.peak(tag, SINGLE))]
        for n in counts:
            if times.has(tag, tool(n)):
                mine = times.median(tag, tool(n))
                cells += [fmt(mine), "%.3f" % ratio(one, mine)]
                peaks.append(fmt(times.peak(tag, tool(n))))
            else:
                cells += ["—", "—"]
        rows.append(cells + [", ".join(peaks)])
    return out + table(head, rows)


def targets(data, doc):
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    top = data["top"]
    goals = []
    for tag in data["large"]:
        for n in data["counts"]:
            goal = SPEEDUP[kind(tag)][TOP_THREADS if n == top else n]
            goals.append(ratio_target(
                "-d, %d threads ≥ %.1f × single-stream speed" % (
                    n, goal), kind(tag), times, tag, SINGLE, tool(n), goal,
                noise, at_most=False))
    small = data["small"]
    goals.append(ratio_target(
        "-d %d MiB, %d threads ≤ %.2f × single-stream time" % (
            SMALL_MIB, top, SMALL_BOUND), kind(small), times, small,
        tool(top), SINGLE, SMALL_BOUND, noise))
    share, n, tag = max((sig(times.peak(t, tool(n))) / n, n, t)
                        for t in data["large"] + [small]
                        for n in data["counts"] if times.has(t, tool(n)))
    goals.append(Target(
        "-d peak RSS ≤ %d MiB per thread" % PEAK_PER_THREAD,
        "%s, %d threads" % (kind(tag), n), round(share, 3),
        PEAK_PER_THREAD, times.peak_spread(tag, tool(n)),
        "%s MiB ÷ %d = %s MiB" % (fmt(times.peak(tag, tool(n))), n,
                                  fmt(share))))
    return goals


SECTION = Section("parallel-decompress", "Decompressing on every core",
                  measure, render, targets)
