#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The mutation tool's bookkeeping: what a run's log says is read back as
each mutant's verdict (a second timeout is a hang), the first failure is
what the report names, and each judge's score counts every mutant that
compiles."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..",
                                "scripts", "dev"))
import mutants  # noqa: E402

LOG = """\
mutants: 4 in driver/tovra.c
  debian driver/tovra.c:10 killed: if (a == b)
  debian driver/tovra.c:11 timeout: ;
  debian driver/tovra.c:12 timeout: return 1;
  debian driver/tovra.c:12 again: survived: return 1;
  debian driver/tovra.c:13 survived: x = 1;
  debian driver/tovra.c:11 timeout: ;
  debug driver/tovra.c:13 killed: x = 1;
a line of something else
"""


class ReadVerdictsTest(unittest.TestCase):
    def test_a_log_reads_back(self):
        with tempfile.NamedTemporaryFile("w", suffix=".err") as log:
            log.write(LOG)
            log.flush()
            found = mutants.read_verdicts(log.name)
        self.assertEqual(found, {
            ("debian", "driver/tovra.c", 10, "if (a == b)"): "killed",
            # Timed out in two runs: a hang.
            ("debian", "driver/tovra.c", 11, ";"): "killed",
            # The later line wins.
            ("debian", "driver/tovra.c", 12, "return 1;"): "survived",
            ("debian", "driver/tovra.c", 13, "x = 1;"): "survived",
            ("debug", "driver/tovra.c", 13, "x = 1;"): "killed",
        })

    def test_one_timeout_is_not_a_kill(self):
        with tempfile.NamedTemporaryFile("w", suffix=".err") as log:
            log.write("  debian driver/tovra.c:11 timeout: ;\n")
            log.flush()
            self.assertEqual(mutants.read_verdicts(log.name),
                             {("debian", "driver/tovra.c", 11, ";"): "timeout"})


class FirstFailureTest(unittest.TestCase):
    CASES = [
        ("ok a\nFAIL kernel: the request: got 3\nFAIL later\n",
         "kernel: the request: got 3"),
        ("FAIL x86_64 guest's console has no kernel fault report: \n"
         "    BUG: KASAN: slab-out-of-bounds in tovra_apply\nFAIL later\n",
         "BUG: KASAN: slab-out-of-bounds in tovra_apply"),
        ("ok all\n", ""),
    ]

    def test_cases(self):
        for output, want in self.CASES:
            with self.subTest(want=want):
                self.assertEqual(mutants.first_failure(output), want)


class ReportTest(unittest.TestCase):
    def test_each_judge_scores_every_mutant_that_compiles(self):
        path = "driver/tovra.c"
        a, b, c, d = [(path, n, "line", "mutated %d" % n) for n in range(4)]
        verdicts = {
            "debian": {a: "killed", b: "survived", d: "invalid"},
            # c is the uclamp code's: only the debug kernel judged it.
            "debug": {b: "killed", c: "survived"},
        }
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            mutants.report([path], [a, b, c, d], verdicts, ["debian", "debug"])
        text = out.getvalue()
        self.assertIn("3 mutants compile, 1 did not", text)
        self.assertIn("debian kernel alone: 1 of 3 killed: 33.3% (judged 2)",
                      text)
        self.assertIn("debug kernel alone: 1 of 3 killed: 33.3% (judged 2)",
                      text)
        self.assertIn("both: 2 of 3 killed: 66.7%", text)
        self.assertIn("seen only by the debug kernel (1):\n    %s:2" % path,
                      text)
        self.assertIn("survived (1):\n    %s:3" % path, text)


if __name__ == "__main__":
    unittest.main()
