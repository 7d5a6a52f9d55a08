"""Compressing on every core: gzc under GZC_THREADS against pigz -p at the
same counts, on every CPU the run may use. Before timing, every count from
two must write the same bytes, which must decode to the input."""

import os
import shutil
import sys

from report import Section, Target, Times, build_name, fmt, ratio, \
    ratio_target, save_chart, table, time_axis
from runner import AGAIN, decodes_to, same_content

INPUTS = ("text", "binary", "random")
# Inputs judged, and shown, only on the memory their output buffers hold.
MEMORY_ONLY = ("random",)
TIMED = [tag for tag in INPUTS if tag not in MEMORY_ONLY]


def measure(bench):
    cpus = len(bench.every)
    # The smoke run only shows that every path runs.
    counts = sorted({1, 2, cpus} if bench.args.smoke else {1, 2, 4, 8, cpus})
    pigz = bench.peers["pigz"]
    jobs, sizes, strategies = [], {}, {}
    for tag in INPUTS:
        source = bench.input(tag)
        for level in bench.levels:
            block = "%s, -%d" % (tag, level)
            sizes[block] = {}
            first = None
            for n in counts:
                env = {"GZC_THREADS": str(n)}
                argv = [bench.gzc, "-%d" % level]
                out = bench.path("parallel-%d.gz" % n)
                bench.spawn(argv, source, out, env=env, every=True)
                sizes[block]["gzc %d" % n] = os.path.getsize(out)
                if n > 1 and first is None:
                    if not decodes_to(out, source):
                        sys.exit("GZC_THREADS=%d -%d does not give back %s"
                                 % (n, level, source))
                    first = bench.path("parallel-first.gz")
                    shutil.copyfile(out, first)
                elif n > 1 and not same_content(out, first):
                    sys.exit("GZC_THREADS=%d -%d writes other bytes than "
                             "with fewer threads" % (n, level))
                jobs.append(bench.job(block, "gzc %d" % n, argv, True,
                                      stdin=source, env=env))
                if n == cpus:
                    jobs.append(jobs[-1].again())
                # One thread is the single stream in every build.
                for name, path in bench.builds[1:] if n > 1 else ():
                    jobs.append(bench.job(block, "%s %d" % (name, n),
                                          [path, "-%d" % level], True,
                                          stdin=source, env=env))
                if pigz:
                    argv = [pigz, "-p", str(n), "-%d" % level]
                    sizes[block]["pigz %d" % n] = bench.check_packs(
                        argv, source, every=True)
                    jobs.append(bench.job(block, "pigz %d" % n, argv, True,
                                          stdin=source))
            for option, _ in bench.strategies:
                work = " ".join(["-%d" % level] + ([option] if option
                                                   else []))
                strategies.setdefault(tag, {})[work] = [
                    bench.check_packs([bench.gzc, "-%d" % level] +
                                      ([option] if option else []), source,
                                      every=True,
                                      env={"GZC_THREADS": str(n)})
                    for n in (1, 4)]
    return {"counts": counts, "levels": bench.levels, "sizes": sizes,
            "strategies": strategies,
            "tools": ["gzc"] + bench.build_names[1:] +
            (["pigz"] if pigz else []),
            "blocks": bench.run_blocks(jobs, "every core")}


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    counts = data["counts"]
    out = ["Commands: `GZC_THREADS=N gzc -L < INPUT > /dev/null` and "
           "`pigz -p N -L < INPUT > /dev/null` for each count N and level "
           "L, on all %d CPUs the run may use (not pinned). Median seconds "
           "of %d runs; lower is better. gzc run twice at %d threads as "
           "separate commands differed by %s. Peak: the highest resident "
           "set at %d threads." % (counts[-1], doc["settings"]["reps"],
                                   counts[-1], said, counts[-1])]
    out += beside_peers(data, doc) + [""]
    rows = []
    for tag in TIMED:
        for level in data["levels"]:
            block = "%s, -%d" % (tag, level)
            for tool in data["tools"]:
                cells = [tag, "-%d" % level, build_name(doc, tool)]
                for n in counts:
                    name = "%s %d" % (tool, n)
                    cells.append(fmt(times.median(block, name))
                                 if times.has(block, name) else "—")
                cells.append(fmt(times.peak(block, "%s %d" % (tool,
                                                              counts[-1]))))
                rows.append(cells)
    out += table(["input", "level", "tool"] +
                 ["%d thread%s" % (n, "s" if n > 1 else "") for n in counts] +
                 ["peak MiB"], rows)
    works = list(next(iter(data["strategies"].values())))
    out += ["", "Compressed size with four threads over the single stream's "
            "(the two sizes' ratio), every level and strategy: `GZC_THREADS=4 "
            "gzc -L [OPTION]` over `gzc -L [OPTION]`, each once:", ""]
    out += table(["input"] + works, [
        [tag] + ["%.4f" % (four / one) for one, four in
                 (data["strategies"][tag][w] for w in works)]
        for tag in TIMED])
    return out


def beside_peers(data, doc):
    """Where the peers section timed the same commands, in the same run:
    both figures, and why they may differ."""
    peers = doc["sections"].get("peers")
    origins = doc.get("origins", {})
    top = data["counts"][-1]
    if not peers or peers.get("cpus") != top or 6 not in data["levels"] or \
            origins.get("peers") != origins.get("parallel"):
        return []
    here, there = Times(data["blocks"]), Times(peers["blocks"])
    pairs = []
    for tool in ("gzc", "pigz"):
        block = "text, compress, every core"
        if there.has(block, tool) and here.has("text, -6", "%s %d" % (
                tool, top)):
            a = there.median(block, tool)
            b = here.median("text, -6", "%s %d" % (tool, top))
            pairs.append("%s %s s there, %s s here (%.2f ×)" % (
                tool, fmt(a), fmt(b), ratio(b, a)))
    if not pairs:
        return []
    return ["", "The peers section times the same commands on text at -6 "
            "with %d threads: %s. The two sections run minutes apart, "
            "each after an untimed sync; what differs between them is the "
            "machine's pace at the two times (see the load under each "
            "heading), which each section's own noise does not show." % (
                top, "; ".join(pairs))]


def targets(data, doc):
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    counts = data["counts"]
    cpus = counts[-1]
    goals = []
    for tag in INPUTS:
        if tag in MEMORY_ONLY:
            goals.append(peak_goal(times, tag, data))
            continue
        block = "%s, -6" % tag
        for n, goal in ((4, 3.5), (8, 6.3), (cpus, 9.0)):
            if n in counts and 6 in data["levels"] and (n < cpus or
                                                        cpus >= 15):
                goals.append(ratio_target(
                    "-6 with %d threads ≥ %.1f × one thread's speed" % (
                        n, goal), tag, times, block, "gzc 1", "gzc %d" % n,
                    goal, noise, at_most=False))
        if "pigz" in data["tools"]:
            judged = [n for n in (4, cpus) if n in counts and n > 1]
            for level in data["levels"]:
                block = "%s, -%d" % (tag, level)
                bound = TIME_BOUND.get(level)
                if bound is None or not judged:
                    continue
                goals.append(max((ratio_target(
                    "-%d ≤ %.1f × pigz's time, at %s threads" % (
                        level, bound, " and ".join(map(str, judged))),
                    "%s, %d threads" % (tag, n), times, block, "gzc %d" % n,
                    "pigz %d" % n, bound, noise) for n in judged),
                    key=lambda t: t.figure))
            goals.append(size_goal(tag, data))
        strategies = {w: sizes for w, sizes in
                      data["strategies"][tag].items() if " " in w}
        if strategies:
            one, four, work = max((one, four, w) for w, (one, four) in
                                  strategies.items())
            goals.append(Target(
                "size ≤ 1.001 × the single stream's, every level with "
                "-f, -h or -r", "%s, %s, 4 threads" % (tag, work),
                round(four / one, 4), 1.001, 0,
                "%d B ÷ %d B = %.4f" % (four, one, four / one)))
        goals.append(peak_goal(times, tag, data))
    return goals


# At the default strategy, libdeflate's pieces against pigz: the time at 4
# and at every CPU, and the size at each level.
TIME_BOUND = {1: 0.5, 6: 0.5, 9: 0.8}


def size_goal(tag, data):
    """The size at 4 threads (every count from 2 writes the same bytes) over
    pigz's at that count, worst over the levels against each one's bound."""
    def bound(level):
        return 1.002 if level == 9 else 1.01
    n = 4 if 4 in data["counts"] else data["counts"][-1]
    share, level, ours, theirs = max(
        (data["sizes"][b]["gzc %d" % n] / data["sizes"][b]["pigz %d" % n] /
         bound(level), level, data["sizes"][b]["gzc %d" % n],
         data["sizes"][b]["pigz %d" % n])
        for level in data["levels"] for b in ["%s, -%d" % (tag, level)]
        if "pigz %d" % n in data["sizes"][b])
    return Target("size ≤ 1.01 × pigz's at each level, 1.002 × at -9",
                  "%s, -%d, %d threads" % (tag, level, n),
                  round(ours / theirs, 4), bound(level), 0,
                  "%d B ÷ %d B = %.4f" % (ours, theirs, ours / theirs))


def peak_goal(times, tag, data):
    """Peak memory over 8 MiB per thread and 8 MiB, worst over levels and
    counts from 2; its noise the spread of that command's peaks."""
    worst = max((times.peak("%s, -%d" % (tag, level), "gzc %d" % n) /
                 (8 * n + 8), n, level)
                for level in data["levels"] for n in data["counts"] if n > 1)
    share, n, level = worst
    block, tool = "%s, -%d" % (tag, level), "gzc %d" % n
    return Target("peak RSS ≤ 8 MiB per thread + 8 MiB",
                  "%s, -%d, %d threads" % (tag, level, n),
                  round(share, 3), 1.0, times.peak_spread(block, tool),
                  "%s MiB ÷ %d MiB = %.3f" % (fmt(times.peak(block, tool)),
                                              8 * n + 8, share))


def charts(data, doc, plt, directory):
    """Median seconds against the thread count, one chart per input and
    one panel per level."""
    times = Times(data["blocks"])
    counts = data["counts"]
    written = []
    for tag in TIMED:
        levels = data["levels"]
        figure, panels = plt.subplots(1, len(levels), squeeze=False,
                                      figsize=(3.6 * len(levels) + 1.4, 4.4))
        for panel, level in zip(panels[0], levels):
            block = "%s, -%d" % (tag, level)
            values = []
            for tool, style in zip(data["tools"], ("o-", "^:", "d-.",
                                                   "s--")):
                have = [n for n in counts
                        if times.has(block, "%s %d" % (tool, n))]
                ys = [times.median(block, "%s %d" % (tool, n))
                      for n in have]
                values += ys
                panel.plot(have, ys, "s--" if tool == "pigz" else style,
                           label=build_name(doc, tool))
            panel.set_xscale("log", base=2)
            panel.set_xticks(counts, [str(n) for n in counts])
            time_axis(panel, values, "seconds, median")
            panel.set_title("-%d" % level)
            panel.set_xlabel("threads (log scale)")
            panel.grid(True, alpha=0.3)
            panel.legend()
        figure.suptitle("Compressing %s on every core (lower is better)" %
                        ("binaries" if tag == "binary" else tag))
        figure.tight_layout()
        written.append(save_chart(
            plt, figure, directory, "threads-%s.svg" % tag,
            "Seconds against threads, %s" % tag))
    return written


SECTION = Section("parallel", "Compressing on every core", measure, render,
                  targets, charts)
