#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""test.sh's skip report: each skipped test of a CTest log is named with
the reason it gave, an end-to-end case's or GoogleTest's, and tests that
passed or failed are not."""
import os
import runpy
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "ci",
                      "print-skips.py")
# The script's name has a hyphen: loaded by path, not imported.
print_skips = types.SimpleNamespace(**runpy.run_path(SCRIPT))

RULE = "-" * 58


def block(number, name, output, status="Test Passed."):
    return ("%d/9 Testing: %s\n%d/9 Test: %s\nCommand: \"x\"\nDirectory: /d\n"
            "\"%s\" start time: Jan 03 20:18 UTC\nOutput:\n%s\n%s<end of "
            "output>\nTest time =   0.01 sec\n%s\n%s\n\"%s\" end time: Jan 03 "
            "20:18 UTC\n%s\n\n" % (number, name, number, name, name, RULE,
                                 output, RULE, status, name, RULE))


LOG = ("Start testing: Jan 03 20:18 UTC\n" + RULE + "\n" +
       block(1, "e2e.passes", "passed\n") +
       block(2, "e2e.skips", "SKIPPED: no user namespaces here: EPERM\n") +
       block(3, "Suite.Skips",
             "[ RUN      ] Suite.Skips\n/t/a_test.cpp:304: Skipped\n"
             "needs root for its mounts\n\n[  SKIPPED ] Suite.Skips (0 ms)\n") +
       block(4, "Suite.SkipsSilently",
             "[ RUN      ] Suite.SkipsSilently\n/t/a_test.cpp:9: Skipped\n\n"
             "[  SKIPPED ] Suite.SkipsSilently (0 ms)\n") +
       block(5, "Suite.Fails", "[  FAILED  ] Suite.Fails (1 ms)\n",
             "Test Failed.") +
       "End testing: Jan 03 20:18 UTC\n")


class PrintSkipsTest(unittest.TestCase):
    def test_each_skip_is_named_with_its_reason(self):
        self.assertEqual(print_skips.skips(LOG), [
            ("e2e.skips", "no user namespaces here: EPERM"),
            ("Suite.Skips", "needs root for its mounts"),
            ("Suite.SkipsSilently", "(no reason given)"),
        ])

    def test_a_log_without_skips_gives_none(self):
        self.assertEqual(print_skips.skips(block(1, "a", "passed\n")), [])


if __name__ == "__main__":
    unittest.main()
