"""Rendering: what the report says, computed from the run's document alone.

Nothing here measures, reads the inputs or looks at the machine, so that
the same document always gives the same text and charts.

Every time shown is a median over the repetitions, and every ratio shown is
the ratio of the two medians shown beside it (or its column says what else it
is). A target's verdict is "met", "missed", or "within noise" when the figure
lies closer to the bound than the noise the run measured itself; where that
noise is above NOISE_LIMIT, the figure says nothing either way: "not
judged".
"""

import math
import os
import re
import statistics

# The most noise a verdict may rest on, as a fraction. Noise beyond it makes
# a target "not judged", and the runner measures its section again.
NOISE_LIMIT = 0.10
# What the page calls a gzc build configured without ISA-L, which decodes
# with zlib's inflate; the page defines it once, beside its CMake option.
WITHOUT_ISAL = "the build without ISA-L"
WITHOUT_ISAL_SHORT = "without ISA-L"
# The smallest text the charts draw, in points: the SVG's user unit, 72 to
# the inch, so also its pixels at the size it is saved at.
CHART_FONT = 11


# --- sections ---------------------------------------------------------------

class Section:
    """One part of the report, registered in sections/__init__.py.

    measure(bench) runs its commands and returns plain data, which the
    run's document keeps under the section's name. From that data and the
    whole document: render(data, doc) gives the section's Markdown lines,
    below its title; targets(data, doc) the Target list it judges, which
    the report's table of targets gathers; charts(data, doc, plt,
    directory) draws its charts into directory and returns (file name,
    description) for each, shown below its text."""

    def __init__(self, name, title, measure, render, targets=None,
                 charts=None):
        self.name = name
        self.title = title
        self.measure = measure
        self.render = render
        self.targets = targets or (lambda data, doc: [])
        self.charts = charts


# --- the blocks' measurements ---------------------------------------------

class Times:
    """Reads blocks[block][tool] = {"s": [...], "kib": [...]}."""

    def __init__(self, blocks):
        self.blocks = blocks

    def has(self, block, tool):
        return tool in self.blocks.get(block, {})

    def median(self, block, tool):
        return statistics.median(self.blocks[block][tool]["s"])

    def peak(self, block, tool):
        """The highest peak resident set over the repetitions, in MiB."""
        return max(self.blocks[block][tool]["kib"]) / 1024

    def peak_spread(self, block, tool):
        """How far the peaks of the repetitions lie apart, as a fraction
        of the highest."""
        kib = self.blocks[block][tool]["kib"]
        return (max(kib) - min(kib)) / max(kib)

    def again_noise(self, again):
        """The section's noise: |m2 / m1 - 1|, where m1 is the median of a
        command's runs and m2 that of the same command run again as another
        (tool + again) in the same blocks; the largest over every block
        that has both, and that block; (0, None) where none has."""
        worst = (0.0, None)
        for block, tools in sorted(self.blocks.items()):
            for tool in sorted(tools):
                twin = tool + again
                if twin in tools:
                    d = abs(self.median(block, twin) /
                            self.median(block, tool) - 1)
                    if d > worst[0]:
                        worst = (d, block)
        return worst

    def noise_said(self, again):
        """The noise as a section's text states it, with where it was
        largest."""
        noise, block = self.again_noise(again)
        return "up to %.1f %%%s" % (100 * noise, " (%s)" % block if block
                                    else "")


# --- targets ----------------------------------------------------------------

class Target:
    """A target judged on one figure: figure ≤ bound (at_most) or ≥ bound.
    shown is the figure as the table shows it, with what it came from
    ("1.304 s ÷ 1.290 s = 1.011"); noise is the relative noise that the run
    measured for it."""

    def __init__(self, name, where, figure, bound, noise, shown=None,
                 at_most=True):
        self.name = name
        self.where = where
        self.figure = figure
        self.bound = bound
        self.noise = noise
        self.shown = shown or "%.3f" % figure
        self.at_most = at_most
        # The run the figure comes from, where a report mixes runs.
        self.run = None

    def judged(self):
        return self.noise <= NOISE_LIMIT

    def verdict(self):
        if not self.judged():
            return "not judged: noise ±%.1f %%" % (100 * self.noise)
        if self.noise and abs(self.figure / self.bound - 1) <= self.noise:
            return "within noise"
        ok = self.figure <= self.bound if self.at_most else \
            self.figure >= self.bound
        return "met" if ok else "missed"

    def shortfall(self):
        """How far the figure lies on the wrong side of its bound, as a
        fraction: the larger, the worse."""
        return self.figure / self.bound - 1 if self.at_most else \
            self.bound / self.figure - 1

    def cells(self):
        return [self.name, self.where, self.shown,
                "±%.1f%%" % (100 * self.noise), self.verdict()]


def worst_cases(targets):
    """Each target once, in the order first met, by its worst case."""
    worst = {}
    for target in targets:
        if target.name not in worst or \
                target.shortfall() > worst[target.name].shortfall():
            worst[target.name] = target
    return list(worst.values())


def ratio_target(name, where, times, block, tool, other, bound, noise,
                 at_most=True, scale=1, unit="s"):
    """A target on tool's median time over other's, in the same block;
    the two are shown times scale, in unit."""
    a, b = times.median(block, tool) * scale, \
        times.median(block, other) * scale
    figure = round(ratio(a, b), 3)
    return Target(name, where, figure, bound, noise,
                  "%s %s ÷ %s %s = %.3f" % (fmt(a), unit, fmt(b), unit,
                                            figure), at_most)


def peak_target(name, times, cases, bound):
    """A target on the highest peak memory over cases, (label, block,
    tool) each; its noise is the spread of that command's peaks."""
    mib, label, block, tool = max((times.peak(b, t), label, b, t)
                                  for label, b, t in cases)
    return Target(name, label, sig(mib), bound,
                  times.peak_spread(block, tool), "%s MiB" % fmt(mib))


# --- text -------------------------------------------------------------------

def row(cells):
    return "| " + " | ".join(cells) + " |"


def table(head, rows):
    return [row(head), "|" + "---|" * len(head)] + [row(r) for r in rows]


def sig(value):
    """A figure as the report shows it: four significant digits. Ratios
    are computed from these, so that they agree with the figures beside
    them."""
    return float(fmt(value))


def fmt(value):
    if value == 0:
        return "0"
    digits = max(0, 3 - math.floor(math.log10(abs(value))))
    return "%.*f" % (digits, value)


def ratio(a, b):
    """a over b, both as shown."""
    return sig(a) / sig(b)


def percent(fraction):
    return "%.1f %%" % (100 * fraction)


def words(text):
    """What the report counts as words: outside its tables, each run of
    characters between blanks that holds a letter or a digit."""
    return sum(1 for line in text.splitlines()
               if not line.startswith("|")
               for w in line.split() if re.search(r"\w", w))


def build_name(doc, name):
    """A gzc build as the page names it: a variant built without ISA-L
    by the page's own words for it, any other by its own name."""
    if name != "gzc" and doc["machine"]["decoders"].get(name) == "zlib":
        return WITHOUT_ISAL_SHORT
    return name


# --- charts -----------------------------------------------------------------

def chart_library():
    """matplotlib's pyplot drawing to SVG, or None where it is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    # The same data draws the same file: no date, fixed element ids, the
    # same fonts named rather than drawn.
    plt.rcParams["svg.hashsalt"] = "gzc"
    plt.rcParams["svg.fonttype"] = "none"
    plt.rcParams["font.size"] = CHART_FONT + 1
    for key in ("legend.fontsize", "xtick.labelsize", "ytick.labelsize"):
        plt.rcParams[key] = CHART_FONT
    return plt


def save_chart(plt, figure, directory, name, alt):
    """Writes figure as directory/name; returns what the report links."""
    figure.savefig(os.path.join(directory, name), metadata={"Date": None})
    plt.close(figure)
    return name, alt


def time_axis(panel, values, label):
    """A y axis for the values a panel shows, named label: linear from
    zero, unless they span more than a factor of five; then logarithmic,
    and named so, with labelled ticks at 1, 2 and 5 times the powers of ten
    (and 3 between them where the span is short), so that a reader can
    read values off."""
    low, high = min(values), max(values)
    if high <= 5 * low:
        panel.set_ylim(0, high * 1.1)
        panel.set_ylabel(label)
        return
    panel.set_ylabel("%s (log scale)" % label)
    panel.set_yscale("log")
    panel.set_ylim(low / 1.3, high * 1.3)
    steps = (1, 2, 5) if high > 20 * low else (1, 2, 3, 5)
    exponent = math.floor(math.log10(low / 1.3))
    ticks = []
    while 10.0 ** exponent <= high * 1.3:
        ticks += [step * 10.0 ** exponent for step in steps
                  if low / 1.3 <= step * 10.0 ** exponent <= high * 1.3]
        exponent += 1
    panel.set_yticks(ticks, ["%g" % t for t in ticks])
    panel.minorticks_off()
