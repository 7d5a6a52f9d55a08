"""What every section measures with: the builds, the peers, the inputs, the
CPUs, and the untimed checks that a timed command does the work it says.

A section's measure function receives one Bench and returns plain data for
the run's document; Bench itself collects what the report says about the
machine, the inputs and the tools.
"""

import os
import platform
import shutil
import subprocess
import sys

import runner
from runner import MIB

LEVELS = (1, 6, 9)
# gzc's option and the limit program's letter for each strategy.
STRATEGIES = (("", ""), ("-f", "f"), ("-h", "h"), ("-r", "R"))
TEXT_ROOTS = ("/usr/include", "/usr/lib/python3", "/usr/share")
BINARY_ROOTS = ("/usr/lib", "/usr/bin", "/usr/sbin")
# The file that threads must not slow down, in MiB: small enough for the
# single stream to be the right choice.
SMALL_MIB = 4

# The other gzip tools, as found on PATH: the Debian package each comes in.
PEERS = (("gzip", "gzip"), ("pigz", "pigz"), ("igzip", "isal"),
         ("libdeflate-gzip", "libdeflate-tools"))


def gzc_args(level, option=""):
    return ["-%d" % level] + ([option] if option else [])


def work_name(level=None, option=""):
    if level is None:
        return "decompress"
    return " ".join(["compress"] + gzc_args(level, option))


def text_mib(args):
    """The largest text that the sections asked for need, in MiB."""
    wanted = [args.size]
    if "shape" in args.sections:
        wanted += args.shape_sizes
    if "parallel-decompress" in args.sections:
        wanted += [args.large, SMALL_MIB]
    if not args.smoke and {"small", "small-writer"} & set(args.sections):
        # Their 20 files of 2 MiB.
        wanted.append(40)
    return max(wanted)


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        build = os.path.abspath(args.build)
        self.limit = os.path.join(build, "bench", "limit")
        self.nosync = os.path.join(build, "bench", "libnosync.so")
        measure = os.path.join(build, "bench", "measure")
        # gzc and the --variant builds, each with the decoder it was built
        # with: the targets differ.
        self.builds = [("gzc", os.path.join(build, "gzc"))] + args.variant
        for name, path in self.builds + [("limit", self.limit),
                                         ("measure", measure),
                                         ("nosync", self.nosync)]:
            if not os.access(path, os.R_OK):
                sys.exit("%s not found at %s: build first" % (name, path))
        self.runner = runner.Runner(measure)
        self.decoders = {
            name: "ISA-L" if runner.cache_value(
                os.path.dirname(path), "GZC_ISAL") == "ON" else "zlib"
            for name, path in self.builds}
        self.gzc = self.builds[0][1]
        self.build_names = [name for name, _ in self.builds]
        self.peers = {name: shutil.which(name) for name, _ in PEERS}
        self.notes = []
        self.skipped = []
        for name, package in PEERS:
            if not self.peers[name]:
                self.left_out("%s (Debian's %s) is not installed here: its "
                              "rows are left out." % (name, package))
        self.levels = sorted(set(args.levels))
        self.strategies = [s for s in STRATEGIES
                           if not s[1] or s[1] in args.strategies]
        # The runs on one core are pinned to one CPU: with "auto", the one
        # least busy just before each block, since the machine is shared
        # and its other work moves. Those on every core may use all the
        # CPUs this process may.
        self.every = os.sched_getaffinity(0)
        if args.cpu == "auto":
            self.one = {runner.least_busy(self.every, 1)}
            self.pinning = "pinned to the CPU least busy over 0.1 s " \
                "before each block"
        elif args.cpu == "none":
            self.one, self.pinning = None, "not pinned"
        else:
            self.one = {int(args.cpu)}
            self.pinning = "pinned to CPU %s" % args.cpu
        self.inputs = {}
        self.made = {}
        # Every text input is a prefix of one text, made once at the
        # largest size a section asks for.
        self.text_size = text_mib(args) * MIB

    def path(self, name):
        return os.path.join(self.work, name)

    def left_out(self, reason):
        """A part of the report this machine cannot give; the smoke run
        counts it as skipped."""
        self.notes.append(reason)
        self.skipped.append(reason)

    def job(self, block, tool, argv, every=False, **options):
        """A timed command, on one CPU or, with every, on all of them."""
        return runner.Job(block, tool, argv,
                          cpus=self.every if every else lambda: self.one,
                          **options)

    def run_blocks(self, jobs, label):
        def pick():
            self.one = {runner.least_busy(self.every, 0.1)}
        # What making the inputs and checking the outputs left to write
        # would otherwise be written back during the first timed runs: a
        # section's figures must not depend on what came before it.
        os.sync()
        return runner.run_blocks(self.runner, jobs, self.args.reps, label,
                                 pick if self.args.cpu == "auto" else None)

    def spawn(self, argv, stdin, stdout, env=None, every=False):
        return self.runner.spawn(argv, stdin, stdout, env=env,
                                 cpus=self.every if every else self.one)

    # --- inputs ----------------------------------------------------------

    def input(self, tag):
        """The path of an input, made on first use: "text" and "binary" of
        --size MiB, "random", "text-N" for a text prefix of N MiB, or
        "binary-N" for N MiB of binaries."""
        path = self.path(tag)
        if tag in self.made:
            return path
        size = self.args.size * MIB
        if tag.startswith("binary-"):
            size = int(tag[7:]) * MIB
        if tag.startswith("binary"):
            corpus = self.args.corpus
            roots = (corpus,) if corpus else BINARY_ROOTS
            self.note_repeats(tag, runner.make_input(
                path, size, roots,
                runner.is_not_text if corpus else runner.is_elf))
            label = "%d MiB of %s from %s" % (
                size // MIB, "files that are not text" if corpus else
                "ELF files", ", ".join(roots))
        elif tag == "random":
            runner.random_file(path, size)
            label = "%d MiB of random bytes" % self.args.size
        else:
            mib = self.args.size if tag == "text" else int(tag[5:])
            runner.prefix_file(self.all_text(), path, mib * MIB)
            label = "%d MiB of text files from %s" % (
                mib, ", ".join(self.text_roots()))
        self.made[tag] = path
        self.inputs[tag] = {"label": label, "bytes": os.path.getsize(path)}
        return path

    def text_roots(self):
        return (self.args.corpus,) if self.args.corpus else TEXT_ROOTS

    def all_text(self):
        """The text that every text input is a prefix of."""
        path = self.path("text-all")
        if "text-all" not in self.made:
            self.note_repeats("text", runner.make_input(
                path, self.text_size, self.text_roots(), runner.is_text))
            self.made["text-all"] = path
        return path

    def note_repeats(self, what, made):
        if made and made[1]:
            self.notes.append("The %s input repeats its %d files %d more "
                              "time(s)." % (what, made[0], made[1]))

    # --- untimed checks --------------------------------------------------

    def check_compress(self, source, level, option="", letter=""):
        """Every build compresses source to exactly the limit program's
        bytes, so that both time the same work. Returns the compressed
        size and leaves source + ".6.gz", zlib's level 6 output, for the
        decompressing rows."""
        reference = self.path("limit.gz")
        subprocess.run([self.limit, source, "%d%s" % (level, letter),
                        reference], check=True, stdout=subprocess.DEVNULL)
        for name, gzc in self.builds:
            out = self.path("check.gz")
            self.spawn([gzc] + gzc_args(level, option), source, out)
            if not runner.same_content(out, reference):
                sys.exit("%s %s writes other bytes than zlib itself" % (
                    name, " ".join(gzc_args(level, option))))
        size = os.path.getsize(reference)
        if (level, option) == (6, ""):
            os.replace(reference, source + ".6.gz")
        return size

    def packed(self, source):
        """source + ".6.gz", made when no check made it yet."""
        if not os.path.exists(source + ".6.gz"):
            self.check_compress(source, 6)
        return source + ".6.gz"

    def check_decompress(self, argv, packed, source, every=False, env=None):
        """argv decompresses packed back to exactly source."""
        out = self.path("round-trip")
        self.spawn(argv, packed, out, env=env, every=every)
        if not runner.same_content(out, source):
            sys.exit("%s does not give back %s" % (" ".join(argv), source))
        os.remove(out)

    def check_packs(self, argv, source, every=False, env=None):
        """argv compresses source into gzip data that decodes back to it;
        returns the compressed size."""
        out = self.path("check.gz")
        self.spawn(argv, source, out, env=env, every=every)
        if not runner.decodes_to(out, source):
            sys.exit("%s does not compress %s into what decodes to it" % (
                " ".join(argv), source))
        return os.path.getsize(out)

    # --- the machine -----------------------------------------------------

    def machine(self):
        model = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        versions = {"zlib": runner.first_line([self.limit, "-V"])}
        for name, path in self.peers.items():
            if path:
                versions[name] = runner.first_line(
                    [path, "-V" if name == "libdeflate-gzip" else
                     "--version"])
        return {
            "cpu": model, "cpus": len(self.every),
            "kernel": "%s %s" % (platform.system(), platform.release()),
            "pinning": self.pinning,
            "versions": versions, "decoders": self.decoders,
            "builds": {name: os.path.relpath(path)
                       for name, path in self.builds},
        }
