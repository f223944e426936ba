#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark report's activation table: each library row over the floor
of its own driver and IDs, in ns whatever unit the report used, and an error
for a report without those benchmarks."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "bench", "ratio_table.py")


def median(name, time, unit="ns"):
    return {"name": name + "_median", "run_name": name, "aggregate_name": "median",
            "real_time": time, "cpu_time": 1.0, "time_unit": unit}


def run(benchmarks):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "bench.json")
        with open(path, "w") as f:
            json.dump({"benchmarks": benchmarks}, f)
        return subprocess.run([sys.executable, SCRIPT, path],
                              capture_output=True, text=True, timeout=60)


class RatioTableTest(unittest.TestCase):
    def test_rows_pair_each_library_run_with_its_own_floor(self):
        result = run([
            median("BM_Activate/ids:32/log:0/syscall:1", 0.5, "us"),
            median("BM_Floor/ids:32/syscall:1", 400.0),
            median("BM_Floor/ids:32/syscall:0", 20.0),
            median("BM_Activate/ids:32/log:1/syscall:0", 300.0),
            # not a median: left out
            dict(median("BM_Activate/ids:1/log:0/syscall:0", 1.0),
                 aggregate_name="mean"),
        ])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn("| driver | IDs | log level | library (ns) | floor (ns) | ratio |",
                      lines)
        self.assertIn("| one syscall | 32 | 0 | 500.0 | 400.0 | 1.25 |", lines)
        self.assertIn("| instant | 32 | 1 | 300.0 | 20.0 | 15.0 |", lines)
        self.assertEqual(sum(l.startswith("| instant") or
                             l.startswith("| one") for l in lines), 2)

    def test_a_report_without_them_is_an_error(self):
        result = run([median("BM_GetThreadCount/0", 3.0)])
        self.assertEqual(result.returncode, 1)
        self.assertIn("no BM_Activate and BM_Floor medians", result.stderr)


if __name__ == "__main__":
    unittest.main()
