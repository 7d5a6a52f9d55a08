"""A terminal on standard input or output, through a pseudo-terminal: compressed
data is neither written to one nor read from one, and the refusal comes
before anything is read; plain data still goes to one, and redirected use
is unchanged."""

import os
import pty
import select
import subprocess
import termios
import zlib

import harness
from harness import GZC, GzcTestCase, TEXT, gz

TTY_OUT = "{prog}: compressed data not written to a terminal"
TTY_IN = "{prog}: compressed data not read from a terminal"


def read_terminal(master):
    """Everything the terminal shows until its last writer closes it."""
    got = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            raise AssertionError("the terminal stayed silent")
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: no writer left
            return got
        if not chunk:
            return got
        got += chunk


class Terminal(GzcTestCase):
    def start(self, argv0, args, stdin_tty, stdout_tty, stdin_file, cwd,
              typed=b""):
        """Runs gzc with the chosen ends on a new terminal, the other ends
        on files; returns the status, standard error, what the terminal
        showed, what went to the output file and how far the input file was
        read."""
        master, slave = pty.openpty()
        # Output as written (no CR before LF) and no echo of what is typed;
        # lines are still read as lines, and ^D still ends them.
        mode = termios.tcgetattr(slave)
        mode[1] &= ~termios.OPOST
        mode[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, mode)
        out_path = os.path.join(cwd, "stdout")
        with open(stdin_file, "rb") as source, open(out_path, "wb") as out:
            p = subprocess.Popen([argv0] + args, executable=GZC, cwd=cwd,
                                 stdin=slave if stdin_tty else source,
                                 stdout=slave if stdout_tty else out,
                                 stderr=subprocess.PIPE)
            os.close(slave)
            if typed:
                os.write(master, typed)
            try:
                shown = read_terminal(master) if stdout_tty else b""
                err = p.communicate(timeout=30)[1].decode()
            except (AssertionError, subprocess.TimeoutExpired):
                p.kill()
                p.communicate()
                self.fail("%s %s waits at the terminal" % (argv0,
                                                           " ".join(args)))
            status = p.returncode
            read = os.lseek(source.fileno(), 0, os.SEEK_CUR)
        os.close(master)
        with open(out_path, "rb") as f:
            written = f.read()
        return status, err.splitlines(), shown, written, read

    def test_refusals(self):
        # Each run finds a file it could read on every other descriptor:
        # the offset there shows whether it read before refusing.
        cases = [
            ("compressing filter", "gzc", [], False, True, TTY_OUT),
            ("-h filter: a strategy, not help", "gzc", ["-h"], False, True,
             TTY_OUT),
            ("-9 -c of a file", "gzc", ["-9", "-c", "data"], False, True,
             TTY_OUT),
            ("-c of a missing file: refused first", "gzc",
             ["-c", "missing"], False, True, TTY_OUT),
            ("decompressing filter", "gzc", ["-d"], True, False, TTY_IN),
            ("gunzip filter", "gunzip", [], True, False, TTY_IN),
            ("zcat filter", "zcat", [], True, False, TTY_IN),
            ("both on the terminal, compressing", "gzc", [], True, True,
             TTY_OUT),
            ("both on the terminal, decompressing", "gzc", ["-d"], True,
             True, TTY_IN),
        ]
        for name, argv0, args, tty_in, tty_out, message in cases:
            with self.subTest(name):
                root = self.scratch()
                data = os.path.join(root, "data")
                with open(data, "wb") as f:
                    f.write(TEXT)
                status, err, shown, written, read = self.start(
                    argv0, args, tty_in, tty_out, data, root)
                self.assertEqual((status, err, shown, written, read),
                                 (1, [message.format(prog=argv0)], b"",
                                  b"", 0))
                self.assertEqual(sorted(os.listdir(root)),
                                 ["data", "stdout"])

    def test_plain_data_and_redirection_are_unchanged(self):
        # (name, argv0, args, stdin on the terminal, stdout on it, what is
        # typed at it, expected on the terminal, expected in the file)
        packed = gz(TEXT)
        cases = [
            ("zcat of a file prints", "zcat", ["data.gz"], False, True, b"",
             TEXT, b""),
            ("-d -c of a file prints", "gzc", ["-d", "-c", "data.gz"],
             False, True, b"", TEXT, b""),
            ("decompressing filter from a file prints", "gzc", ["-d"],
             False, True, b"", TEXT, b""),
            # The second ^D: a short read at the end of a line is no end of
            # the input to fread, which reads again.
            ("compressing what is typed, output redirected", "gzc", [],
             True, False, b"typed\n\x04\x04", b"", None),
            ("in place, both ends on the terminal", "gzc", ["-d", "data.gz"],
             True, True, b"", b"", b""),
        ]
        for name, argv0, args, tty_in, tty_out, typed, shown_want, \
                written_want in cases:
            with self.subTest(name):
                root = self.scratch()
                with open(os.path.join(root, "data.gz"), "wb") as f:
                    f.write(packed)
                status, err, shown, written, _ = self.start(
                    argv0, args, tty_in, tty_out,
                    os.path.join(root, "data.gz"), root, typed)
                self.assertEqual((status, err), (0, []))
                self.assertTrue(shown == shown_want, "terminal: %r" %
                                shown[:100])
                if written_want is None:
                    self.assertEqual(zlib.decompress(written, 31),
                                     b"typed\n")
                else:
                    self.assertTrue(written == written_want)
                if args == ["-d", "data.gz"]:
                    with open(os.path.join(root, "data"), "rb") as f:
                        self.assertTrue(f.read() == TEXT)


if __name__ == "__main__":
    harness.main()
