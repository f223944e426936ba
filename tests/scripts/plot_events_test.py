#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""plot-events.py on the wrong command line or input: a usage line and
status 2, or one line naming the fault and status 1; never a traceback."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts/plot-events.py")


def has_matplotlib():
    return subprocess.run([sys.executable, "-c", "import matplotlib"],
                          capture_output=True).returncode == 0


class PlotEventsTest(unittest.TestCase):
    def run_script(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, *arguments],
                              capture_output=True, text=True, timeout=120)

    def test_usage(self):
        for arguments in ([], ["only-one"], ["a", "b", "c"]):
            with self.subTest(arguments):
                result = self.run_script(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.strip(),
                                 "usage: plot-events.py EVENTS_JSONL OUT_PNG")

    @unittest.skipUnless(has_matplotlib(), "needs matplotlib")
    def test_bad_input_is_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = {"garbage": "not json\n", "no-op": '{"seq": 1}\n',
                     "list": "[1, 2]\n"}
            for name, text in cases.items():
                with self.subTest(name):
                    path = os.path.join(folder, name)
                    with open(path, "w") as stream:
                        stream.write(text)
                    result = self.run_script(path, os.path.join(folder, "x.png"))
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(len(result.stderr.strip().split("\n")), 1,
                                     result.stderr)
                    self.assertIn(":1: not a tovra-emu event", result.stderr)
            result = self.run_script(os.path.join(folder, "missing"),
                                     os.path.join(folder, "x.png"))
            self.assertEqual(result.returncode, 1)
            self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()
