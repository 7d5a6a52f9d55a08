"""How a suite ends when it could not run all of its cases here.

It says how many it skipped and why. When it skipped every case it exits
with SKIPPED, which CTest shows as "Skipped" (SKIP_RETURN_CODE), never as
passed. With CI=true any skip fails the run, so that CI cannot lose a case
without anyone seeing it.

Used by harness.main for the Python suites and by the benchmark's smoke run.
"""

import collections
import os
import sys

# The exit status that CTest's SKIP_RETURN_CODE names for every suite; the
# fuzz replay uses the same.
SKIPPED = 125


def strict():
    """True where skips fail: CI sets CI=true."""
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def verdict(cases, reasons, what="cases", out=sys.stderr):
    """The exit status of a suite that ran cases without a failure and
    skipped len(reasons) of them, each for the reason given."""
    if cases == 0:
        print("no %s ran" % what, file=out)
        return 1
    if not reasons:
        return 0
    counts = collections.Counter(r.rstrip(".") for r in reasons)
    print("%d of %d %s skipped: %s" % (
        len(reasons), cases, what, "; ".join(
            reason if n == 1 else "%s (%d)" % (reason, n)
            for reason, n in sorted(counts.items()))), file=out)
    if strict():
        print("CI=%s: skipped %s fail the run" % (os.environ["CI"], what),
              file=out)
        return 1
    return SKIPPED if len(reasons) >= cases else 0
