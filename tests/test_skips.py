"""The end every suite takes through harness.main: a suite that skipped some
of its cases passes and says how many, one that skipped all of them exits
with the status CTest shows as skipped, a failure is never taken for a skip,
and with CI=true any skip fails. Each row runs a small suite of its own."""

import os
import subprocess
import sys
import unittest

import harness
from harness import GzcTestCase
from skips import SKIPPED

HERE = os.path.dirname(os.path.abspath(__file__))

SUITE = """
import unittest
import harness

class Table(unittest.TestCase):
%s

if __name__ == "__main__":
    harness.main()
"""

RUN_THREE = """
    def test_three(self):
        for i in range(3):
            with self.subTest(i=i):
                pass
"""
SKIP_ONE_OF_THREE = """
    def test_three(self):
        for i in range(3):
            with self.subTest(i=i):
                if i == 1:
                    self.skipTest("needs a thing")
"""
SKIP_ALL = """
    @unittest.skip("no tool")
    def test_one(self):
        pass

    @unittest.skip("no tool")
    def test_two(self):
        pass
"""
FAIL_AND_SKIP = """
    @unittest.skip("no tool")
    def test_one(self):
        pass

    def test_two(self):
        self.fail("broken")
"""
NOTHING = """
    pass
"""


class SkipReport(GzcTestCase):
    def run_suite(self, body, ci):
        path = os.path.join(self.scratch(), "suite.py")
        with open(path, "w") as f:
            f.write(SUITE % body)
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        env.update(PYTHONPATH=HERE, GZC=harness.GZC)
        if ci:
            env["CI"] = "true"
        r = subprocess.run([sys.executable, path], capture_output=True,
                           env=env, timeout=60, check=False)
        return r.returncode, r.stderr.decode()

    def test_table(self):
        # suite, CI=true, status, a line the report must hold (or None for
        # none about skips)
        table = [
            ("run three", RUN_THREE, False, 0, None),
            ("skip one of three", SKIP_ONE_OF_THREE, False, 0,
             "1 of 3 cases skipped: needs a thing"),
            ("skip all", SKIP_ALL, False, SKIPPED,
             "2 of 2 cases skipped: no tool (2)"),
            ("skip one of three, CI", SKIP_ONE_OF_THREE, True, 1,
             "CI=true: skipped cases fail the run"),
            ("skip all, CI", SKIP_ALL, True, 1,
             "CI=true: skipped cases fail the run"),
            ("run three, CI", RUN_THREE, True, 0, None),
            ("a failure beside a skip", FAIL_AND_SKIP, False, 1, None),
            ("no case at all", NOTHING, False, 1, "no cases ran"),
        ]
        for name, body, ci, status, line in table:
            with self.subTest(name):
                got, err = self.run_suite(body, ci)
                lines = err.splitlines()
                self.assertEqual(got, status, err)
                if line is None:
                    self.assertFalse([x for x in lines if "skipped:" in x],
                                     err)
                else:
                    self.assertIn(line, lines)


# Not harness.main, the end under test: a fault there must not hide this
# suite's own failures.
if __name__ == "__main__":
    unittest.main()
