#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every script a user runs answers --help with its usage on stdout and
status 0, and does nothing else; a wrong argument is still a usage error."""
import os
import subprocess
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPTS = ["scripts/demo.sh", "scripts/test.sh", "scripts/verify.sh",
           "scripts/install-deps.sh", "scripts/kernel/try-guest.sh"]


def run(script, *args):
    return subprocess.run(["bash", os.path.join(ROOT, script), *args],
                          capture_output=True, text=True, timeout=30)


class ScriptHelpTest(unittest.TestCase):
    def test_help_is_the_header_on_stdout(self):
        for script in SCRIPTS:
            for flag in ("--help", "-h"):
                with self.subTest(script=script, flag=flag):
                    result = run(script, flag)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(result.stderr, "")
                    with open(os.path.join(ROOT, script)) as stream:
                        header = stream.read().splitlines()[2]
                    self.assertEqual(result.stdout.splitlines()[0],
                                     header.lstrip("# "))

    def test_a_wrong_argument_is_a_usage_error(self):
        result = run("scripts/verify.sh")
        self.assertEqual(result.returncode, 2, result)
        self.assertIn("name the jobs to run, or all", result.stderr)
        for script, argument in (("scripts/verify.sh", "no-such-job"),
                                 ("scripts/install-deps.sh", "no-such-group"),
                                 ("scripts/kernel/try-guest.sh", "sparc")):
            with self.subTest(script=script):
                result = run(script, argument)
                self.assertEqual(result.returncode, 2, result)
                self.assertIn(argument, result.stderr)


if __name__ == "__main__":
    unittest.main()
