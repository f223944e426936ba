#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints each test that CTest's last run skipped, with the reason the test
gave: an end-to-end case's "SKIPPED: REASON" line, or GoogleTest's
GTEST_SKIP() message. CTest itself shows only "Skipped".

Usage: print-skips.py BUILD_DIR
"""
import os
import re
import sys


def skips(log_text):
    """(test name, reason) for each skipped test in a LastTest.log."""
    found = []
    for block in re.split(r"^(?=\d+/\d+ Testing: )", log_text, flags=re.M):
        name = re.search(r"^\d+/\d+ Test: (.+)$", block, re.M)
        output = re.search(r"^Output:\n-{58}\n(.*?)^<end of output>", block,
                           re.M | re.S)
        if not name or not output:
            continue
        text = output.group(1)
        reason = None
        e2e = re.search(r"^SKIPPED: (.*)$", text, re.M)
        if e2e:
            reason = e2e.group(1)
        elif re.search(r"^\[  SKIPPED \] ", text, re.M):
            # GTEST_SKIP() prints "FILE:LINE: Skipped" and its message below.
            message = re.search(r": Skipped\n(.*?)\n\n?\[  SKIPPED \]", text,
                                re.S)
            reason = (message.group(1).strip() if message and
                      message.group(1).strip() else "(no reason given)")
        if reason is not None:
            found.append((name.group(1), reason))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    path = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            found = skips(stream.read())
    except OSError as error:
        sys.exit("print-skips: %s" % error)
    if not found:
        print("skipped tests: none")
        return 0
    print("skipped tests (%d), with their reasons:" % len(found))
    for name, reason in found:
        print("  %s: %s" % (name, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main())
