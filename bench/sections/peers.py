"""gzc beside the gzip tools a user would otherwise reach for: gzip, pigz,
igzip and libdeflate-gzip, compressing and decompressing, on one core and on
every core. The report's short answer."""

import os

from report import NOISE_LIMIT, Section, Times, fmt, ratio, ratio_target, \
    save_chart, table
from runner import AGAIN

INPUTS = ("text", "binary")
VERBS = {"compress": "Compressing", "decompress": "Decompressing"}
WORKS = ("compress, one core", "compress, every core",
         "decompress, one core", "decompress, every core")
INPUT_WORDS = {"text": "text", "binary": "binaries"}


def commands(bench):
    """Each tool's four commands as (argv, environment), None where it has
    no thread option. Each runs at its default level: 6, and 1 for igzip,
    whose levels run from 0 to 3."""
    n = str(len(bench.every))
    gzc, peers = bench.gzc, bench.peers
    # The very command the threads section times at its top count.
    every = {"GZC_THREADS": n}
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
    jobs, sizes, sizes_every = [], {}, {}
    for tag in INPUTS:
        source = bench.input(tag)
        packed = bench.packed(source)
        sizes[tag], sizes_every[tag] = {}, {}
        for name, *runs in tools:
            for work, command in zip(WORKS, runs):
                if command is None:
                    continue
                argv, env = command
                every = work.endswith("every core")
                block = "%s, %s" % (tag, work)
                if work.startswith("compress"):
                    size = bench.check_packs(argv, source, every, env)
                    (sizes_every if every else sizes)[tag][name] = size
                    stdin = source
                else:
                    bench.check_decompress(argv, packed, source, every, env)
                    stdin = packed
                jobs.append(bench.job(block, name, argv, every, stdin=stdin,
                                      env=env))
                if name == "gzc":
                    jobs.append(jobs[-1].again())
    blocks = bench.run_blocks(jobs, "peers")
    return {"cpus": len(bench.every), "sizes": sizes,
            "sizes_every": sizes_every, "blocks": blocks,
            "tools": [[name] + [as_typed(r) if r else None for r in runs]
                      for name, *runs in tools]}


def figure(times, tag, work, tool):
    """A tool's median on one job; on every core, a tool without threads
    counts with its figure on one core. None where it did not run."""
    for cores in ("every core", "one core") if work.endswith(
            "every core") else ("one core",):
        block = "%s, %s, %s" % (tag, work.split(",")[0], cores)
        if times.has(block, tool):
            return times.median(block, tool)
    return None


def output_size(data, tag, work, tool):
    """The bytes a tool's compressing on this job wrote: on every core,
    what it wrote there where the run kept it."""
    every = data.get("sizes_every", {}).get(tag, {})
    if work.endswith("every core") and tool in every:
        return every[tool]
    return data["sizes"][tag].get(tool)


def times_said(value):
    return "%.2f" % value if value < 10 else "%.1f" % value


def pace(value, noise):
    if noise <= NOISE_LIMIT and abs(value - 1) <= noise:
        return "as fast within noise"
    return "faster" if value < 1 else "slower" if value > 1 else "as fast"


def sentence(data, doc, work, peer, noise):
    """How gzc compares with peer on one job, in words, or None where
    either has no figure."""
    times = Times(data["blocks"])
    tags = [tag for tag in INPUTS
            if figure(times, tag, work, "gzc") is not None and
            figure(times, tag, work, peer) is not None]
    if not tags:
        return None
    speed = [ratio(figure(times, tag, work, "gzc"),
                   figure(times, tag, work, peer)) for tag in tags]
    names = [INPUT_WORDS[tag] for tag in tags]
    said = "%s %s" % (times_said(speed[0]), "× %s's time on %s" % (
        peer, names[0]))
    if len(tags) > 1:
        said += " and %s × on %s" % (times_said(speed[1]), names[1])
    paces = [pace(v, noise) for v in speed]
    if len(set(paces)) == 1:
        said += " (%s%s)" % (paces[0], " on both" if len(tags) > 1 else "")
    else:
        said += " (%s)" % ", ".join("%s on %s" % (p, n)
                                    for p, n in zip(paces, names))
    verb, cores = work.split(", ")
    if verb == "compress":
        sizes = [output_size(data, tag, work, "gzc") /
                 output_size(data, tag, work, peer) for tag in tags]
        said += ", output %s × its size" % " and ".join(
            "%.3f" % v for v in sizes)
    return "%s on %s: gzc takes %s." % (VERBS[verb], cores, said)


def opening(data, doc):
    """The page's first lines: gzc against each peer on each job, and
    which tools count on every core with their one-core figure."""
    times = Times(data["blocks"])
    noise, _ = times.again_noise(AGAIN)
    out = []
    for peer in [t[0] for t in data["tools"] if t[0] != "gzc"]:
        found = [sentence(data, doc, work, peer, noise) for work in WORKS]
        out += ["- " + s for s in found if s]
    single = {}
    for name, *runs in data["tools"]:
        for work, one, every in (("compressing", runs[0], runs[1]),
                                 ("decompressing", runs[2], runs[3])):
            if one and not every:
                single.setdefault(name, []).append(work)
    if single:
        out += ["", "Without a thread option, %s count on every core with "
                "their figure on one core. Ratios are of medians (gzc's "
                "over the other's), sizes of outputs; lower is better in "
                "both; gzc at -6 against each tool at its default level. "
                "Noise: ±%.1f %% (see the peers section)." % (
                    and_list(["%s (%s)" % (name, " and ".join(works))
                              if len(works) < 2 else name
                              for name, works in single.items()]),
                    100 * noise)]
    return out


def and_list(items):
    return items[0] if len(items) == 1 else \
        "%s and %s" % (", ".join(items[:-1]), items[-1])


def render(data, doc):
    times = Times(data["blocks"])
    said = times.noise_said(AGAIN)
    every = data.get("sizes_every")
    out = ["The commands, as filters from a file to /dev/null: compressing "
           "on one core and on all %d CPUs, then decompressing the same "
           "way:" % data["cpus"], ""]
    for name, *runs in data["tools"]:
        out.append("- %s: %s." % (name, ", ".join(
            "`%s`" % run if run else "—" for run in runs)))
    out += ["", "Medians of %d runs, in seconds; lower is better. gzc ran "
            "twice in each block as two separate commands, and their "
            "medians differed by %s: closer figures are noise. "
            "Sizes: the output over the input. "
            "`—`: the tool has no thread option, so one core is all it "
            "uses." % (doc["settings"]["reps"], said)]
    for tag in INPUTS:
        rows = []
        for name, *runs in data["tools"]:
            cells = [name]
            for work in WORKS:
                block = "%s, %s" % (tag, work)
                cells.append("%s" % fmt(times.median(block, name))
                             if times.has(block, name) else "—")
                if work == WORKS[1]:
                    for sizes in [data["sizes"]] + [every] * bool(every):
                        size = sizes[tag].get(name)
                        cells.append("%.1f %%" % (
                            100 * size / doc["inputs"][tag]["bytes"])
                            if size else "—")
            rows.append(cells)
        out += ["", "%s: %s" % (tag.capitalize(), doc["inputs"][tag]["label"]),
                ""]
        out += table(["tool", "compress, 1 core", "every core",
                      "size, 1 core"] + ["size, every core"] * bool(every) +
                     ["decompress, 1 core", "every core"], rows)
    out += ["", "Why these are fair: each tool runs at the default level "
            "its users get (igzip's scale runs from 0 to 3, default 1); the "
            "size columns show what each level buys. On one core each is "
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
    figure, panels = plt.subplots(1, 2, figsize=(10, 4.4))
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
            panel.bar(xs, ys, width, label="%s, %s" % (INPUT_WORDS[tag],
                                                       cores),
                      hatch="//" if cores == "every core" else None,
                      color="C%d" % INPUTS.index(tag),
                      edgecolor="white")
        panel.set_xticks(range(len(names)), names, rotation=20)
        panel.set_ylabel("seconds, median")
        panel.set_title("%s (lower is better)" % VERBS[work])
        panel.grid(True, axis="y", alpha=0.3)
    # One legend for both, below them: within a panel it hides bars.
    handles, labels = panels[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=len(series))
    figure.suptitle("gzc beside the other gzip tools, %s MiB inputs" % (
        doc["settings"]["size"]))
    figure.tight_layout(rect=(0, 0.08, 1, 1))
    return [save_chart(plt, figure, directory, "peers.svg",
                       "Seconds to compress and decompress, each tool")]


SECTION = Section(
    "peers", "gzc beside gzip, pigz, igzip and libdeflate-gzip", measure,
    render, targets, charts)
