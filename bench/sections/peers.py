"""gzc beside the gzip tools a user would otherwise reach for: gzip, pigz,
igzip and libdeflate-gzip, compressing and decompressing, on one core and on
every core. The report's short answer."""

import os

from report import Section, Times, fmt, ratio, ratio_target, save_chart, \
    table
from runner import AGAIN

INPUTS = ("text", "binary")
VERBS = {"compress": "Compressing", "decompress": "Decompressing"}
WORKS = ("compress, one core", "compress, every core",
         "decompress, one core", "decompress, every core")


def commands(bench):
    """Each tool's four commands as (argv, environment), None where it has
    no thread option. Each runs at its default level: 6, and 1 for igzip,
    whose levels run from 0 to 3."""
    n = str(len(bench.every))
    gzc, peers = bench.gzc, bench.peers
    every = {"GZC_THREADS": "0"}
    tools = [("gzc", ([gzc, "-6"], None), ([gzc, "-6"], every),
              ([gzc, "-d"], None), ([gzc, "-d"], every))]
    if peers["gzip"]:
        tools.append(("gzip", ([peers["gzip"], "-6"], None), None,
                      ([peers["gzip"], "-d"], None), None))
    if peers["pigz"]:
        p = peers["pigz"]
        tools.append(("pigz", ([p, "-6", "-p", "1"], None),
                      ([p, "-6", "-p", n], None),
                      ([p, "-d", "-p", "1"], None),
                      ([p, "-d", "-p", n], None)))
    if peers["igzip"]:
        p = peers["igzip"]
        tools.append(("igzip", ([p, "-1", "-c"], None),
                      ([p, "-1", "-c", "-T", n], None),
                      ([p, "-d", "-c"], None), None))
    if peers["libdeflate-gzip"]:
        p = peers["libdeflate-gzip"]
        tools.append(("libdeflate-gzip", ([p, "-6", "-c"], None), None,
                      ([p, "-d", "-c"], None), None))
    return tools


def as_typed(command):
    """A command as a user types it: program names without their
    directories, the environment in front."""
    argv, env = command
    words = ["%s=%s" % kv for kv in sorted((env or {}).items())]
    return " ".join(words + [os.path.basename(argv[0])] + argv[1:])


def measure(bench):
    tools = commands(bench)
    jobs, sizes = [], {}
    for tag in INPUTS:
        source = bench.input(tag)
        packed = bench.packed(source)
        sizes[tag] = {}
        for name, *runs in tools:
            for work, command in zip(WORKS, runs):
                if command is None:
                    continue
                argv, env = command
                every = work.endswith("every core")
                block = "%s, %s" % (tag, work)
                if work.startswith("compress"):
                    size = bench.check_packs(argv, source, every, env)
                    if not every:
                        sizes[tag][name] = size
                    stdin = source
                else:
                    bench.check_decompress(argv, packed, source, every, env)
                    stdin = packed
                jobs.append(bench.job(block, name, argv, every, stdin=stdin,
                                      env=env))
                if name == "gzc":
                    jobs.append(jobs[-1].again())
    blocks = bench.run_blocks(jobs, "peers")
    return {"cpus": len(bench.every), "sizes": sizes, "blocks": blocks,
            "tools": [[name] + [as_typed(r) if r else None for r in runs]
                      for name, *runs in tools]}


def ranked(times, one, every):
    """(median, tool) of every tool, quickest first, on one core or, with
    every, on every core: a tool without threads does there what it does
    on one core, so it counts with that figure."""
    best = {}
    for block in (one, every) if every else (one,):
        for tool in times.blocks.get(block, {}):
            if not tool.endswith(AGAIN):
                best[tool] = times.median(block, tool)
    return sorted((t, tool) for tool, t in best.items())


def standing(times, one, every, sizes):
    """Who is quickest, and where gzc stands; with sizes (compressing),
    each with the size of its output."""
    order = ranked(times, one, every)
    (first, name), mine = order[0], dict((t, s) for s, t in order)["gzc"]

    def output(tool):
        return " (output %.1f %%)" % sizes[tool] if sizes else ""

    cores = "every core" if every else "one core"
    if name == "gzc":
        return "%s: gzc fastest at %s s%s; next %s, %s s%s" % (
            cores, fmt(first), output("gzc"), order[1][1],
            fmt(order[1][0]), output(order[1][1]))
    return "%s: %s fastest at %s s%s; gzc %s s, %.2f × as long%s" % (
        cores, name, fmt(first), output(name), fmt(mine),
        ratio(mine, first), output("gzc"))


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    out = []
    for work in ("compress", "decompress"):
        parts = []
        for tag in INPUTS:
            one, every = "%s, %s, one core" % (tag, work), \
                "%s, %s, every core" % (tag, work)
            if one in times.blocks:
                sizes = {tool: 100 * size / doc["inputs"][tag]["bytes"]
                         for tool, size in data["sizes"][tag].items()} \
                    if work == "compress" else None
                parts.append("%s, %s; %s" % (
                    tag, standing(times, one, None, sizes),
                    standing(times, one, every, sizes)))
        if parts:
            out.append("- **%s** %s." % (VERBS[work], "; ".join(parts)))
    out += ["", "Medians of %d runs, in seconds; lower is better. gzc ran "
            "twice in each block as two separate commands, and their "
            "medians differed by %s: closer figures are noise. "
            "Sizes: the output over the input. On every core, a tool "
            "without threads counts with its figure on one. "
            "`—`: the tool has no thread option, so one core is all it "
            "uses." % (doc["settings"]["reps"], said), ""]
    for tag in INPUTS:
        rows = []
        for name, *runs in data["tools"]:
            cells = [name]
            for work in WORKS:
                block = "%s, %s" % (tag, work)
                cells.append("%s" % fmt(times.median(block, name))
                             if times.has(block, name) else "—")
                if work == WORKS[1]:
                    cells.append("%.1f %%" % (100 * data["sizes"][tag][name] /
                                              doc["inputs"][tag]["bytes"]))
            rows.append(cells)
        out += ["", "%s: %s" % (tag.capitalize(), doc["inputs"][tag]["label"]),
                ""]
        out += table(["tool", "compress, 1 core", "every core",
                      "size, 1 core", "decompress, 1 core", "every core"],
                     rows)
    out += ["", "The commands, as filters from a file to /dev/null: "
            "compressing on one core and on all %d CPUs, then decompressing "
            "the same way:" % data["cpus"], ""]
    for name, *runs in data["tools"]:
        out.append("- %s: %s." % (name, ", ".join(
            "`%s`" % run if run else "—" for run in runs)))
    out += ["", "Why these are fair: each tool runs at the default level "
            "its users get (igzip's scale runs from 0 to 3, default 1); the "
            "size column shows what each level buys. On one core each is "
            "pinned to one CPU, with one thread where it has a setting; on "
            "every core, with all of them where it can. Every tool "
            "decompresses the same file, zlib's level 6 output."]
    return out


def targets(data, doc):
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    isal = doc["machine"]["decoders"]["gzc"] == "ISA-L"
    goals = []
    for tag in INPUTS:
        one = "%s, compress, one core" % tag
        if times.has(one, "gzip"):
            goals.append(ratio_target(
                "compress -6 ≥ 1.2 × as fast as gzip -6", tag, times, one,
                "gzip", "gzc", 1.2, noise, at_most=False))
        one = "%s, decompress, one core" % tag
        faster = 5 if isal else 1.9
        if times.has(one, "gzip"):
            goals.append(ratio_target(
                "decompress ≥ %g × as fast as gzip -d" % faster, tag, times,
                one, "gzip", "gzc", faster, noise, at_most=False))
        if isal and times.has(one, "igzip"):
            goals.append(ratio_target(
                "decompress ≤ 1.15 × igzip's time", tag, times, one, "gzc",
                "igzip", 1.15, noise))
    return goals


def charts(data, doc, plt, directory):
    """Median seconds of each tool, one panel per direction; bars for each
    input on one core and on every core."""
    times = Times(data["blocks"])
    names = [t[0] for t in data["tools"]]
    figure, panels = plt.subplots(1, 2, figsize=(9, 3.6))
    series = [(tag, cores) for tag in INPUTS for cores in ("one core",
                                                          "every core")]
    width = 0.8 / len(series)
    for panel, work in zip(panels, ("compress", "decompress")):
        for i, (tag, cores) in enumerate(series):
            block = "%s, %s, %s" % (tag, work, cores)
            xs = [k + (i - (len(series) - 1) / 2) * width
                  for k, name in enumerate(names) if times.has(block, name)]
            ys = [times.median(block, name) for name in names
                  if times.has(block, name)]
            panel.bar(xs, ys, width, label="%s, %s" % (tag, cores),
                      hatch="//" if cores == "every core" else None,
                      color="C%d" % INPUTS.index(tag),
                      edgecolor="white")
        panel.set_xticks(range(len(names)), names, rotation=20)
        panel.set_ylabel("seconds, median")
        panel.set_title("%s (lower is better)" % VERBS[work])
        panel.grid(True, axis="y", alpha=0.3)
        panel.legend(fontsize="small")
    figure.suptitle("gzc beside the other gzip tools, %s MiB inputs" % (
        doc["settings"]["size"]))
    figure.tight_layout()
    return [save_chart(plt, figure, directory, "peers.svg",
                       "Seconds to compress and decompress, each tool")]


SECTION = Section(
    "peers", "gzc beside gzip, pigz, igzip and libdeflate-gzip", measure,
    render, targets, charts)
