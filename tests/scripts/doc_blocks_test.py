#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The doc-block test: a shell block without a marker fails it, a manual
block is listed with its reason and not run, a shell block runs."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "tests", "docs", "doc_blocks.py")


def run(markdown):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "doc.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(markdown)
        return subprocess.run([sys.executable, SCRIPT, work, path],
                              capture_output=True, text=True, timeout=60)


class DocBlocksTest(unittest.TestCase):
    def test_outcomes(self):
        ran = "<!-- doc-test: shell -->\n```sh\ntrue\nls scripts/ci >/dev/null\n```\n"
        cases = [
            # markdown, status, text in stdout
            (ran, 0, "1 tested, 0 failed, 0 manual"),
            (ran + "```sh\nrm -rf /nothing-here\n```\n", 1,
             "doc.md:6: a shell block without a doc-test marker"),
            (ran + "<!-- doc-test: manual a device on adb -->\n```sh\nexit 9\n```\n",
             0, "(manual: a device on adb)"),
            (ran + "```c\nint x;\n```\n", 0, "1 tested"),  # only shell blocks need one
            ("<!-- doc-test: shell -->\n```sh\nfalse\n```\n", 1, "FAIL"),
        ]
        for markdown, status, text in cases:
            with self.subTest(markdown=markdown):
                result = run(markdown)
                self.assertEqual(result.returncode, status,
                                 result.stdout + result.stderr)
                self.assertIn(text, result.stdout)

    def test_a_marker_must_precede_a_fence(self):
        result = run("<!-- doc-test: shell -->\ntext\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("must come right before a fenced block", result.stderr)


if __name__ == "__main__":
    unittest.main()
