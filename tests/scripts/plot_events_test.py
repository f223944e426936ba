#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""plot-events.py on the wrong command line or input: a usage line and
status 2, or one line naming the fault and status 1; never a traceback."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts/dev/plot-events.py")


def python_with_matplotlib():
    """The interpreter the docs run the script with (Debian's, which
    python3-matplotlib serves), else this one."""
    for interpreter in ("/usr/bin/python3", sys.executable):
        if os.path.exists(interpreter) and subprocess.run(
                [interpreter, "-c", "import matplotlib"],
                capture_output=True).returncode == 0:
            return interpreter
    return None


PYTHON = python_with_matplotlib()


def has_matplotlib():
    return PYTHON is not None


class PlotEventsTest(unittest.TestCase):
    def run_script(self, *arguments):
        return subprocess.run([PYTHON or sys.executable, SCRIPT, *arguments],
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

    @unittest.skipUnless(has_matplotlib(), "needs matplotlib")
    def test_an_unwritable_picture_is_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            events = os.path.join(folder, "events.jsonl")
            write_events(events, [{"op": "open", "t_ms": 1.0, "file": 1}])
            out = os.path.join(folder, "missing", "x.png")
            result = self.run_script(events, out)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.strip(), "plot-events: cannot write "
                             "%s: No such file or directory" % out)


def png_size(path):
    with open(path, "rb") as stream:
        header = stream.read(24)
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def write_events(path, lines):
    with open(path, "w") as stream:
        for seq, event in enumerate(lines, 1):
            event["seq"] = seq
            stream.write(json.dumps(event) + "\n")


@unittest.skipUnless(has_matplotlib(), "needs matplotlib")
class PlotEventsScaleTest(unittest.TestCase):
    def test_many_sessions_give_a_picture_of_bounded_size(self):
        with tempfile.TemporaryDirectory() as folder:
            events = []
            for n in range(3000):
                events += [{"t_ms": n, "op": "create", "file": n, "qos_id": "%x" % n,
                            "result": 0},
                           {"t_ms": n + 0.5, "op": "delete", "file": n,
                            "qos_id": "%x" % n, "result": 0}]
            path = os.path.join(folder, "events.jsonl")
            write_events(path, events)
            out = os.path.join(folder, "out.png")
            result = subprocess.run([PYTHON, SCRIPT, path, out],
                                    capture_output=True, text=True, timeout=600)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("2940 more left out", result.stdout)
            width, height = png_size(out)
            self.assertLess(height, 5000)

    def test_a_long_session_streams_in_bounded_memory(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.jsonl")
            with open(path, "w") as stream:
                stream.write(json.dumps({"t_ms": 0, "op": "create", "file": 1,
                                         "qos_id": "1", "result": 0}) + "\n")
                for n in range(200000):
                    stream.write(json.dumps(
                        {"t_ms": n / 10, "op": "request", "file": 1, "qos_id": "1",
                         "result": 0, "cpu_boost": n % 101, "ddr_boost": 5,
                         "thread_count": 1, "threads": [7]}) + "\n")
            out = os.path.join(folder, "out.png")
            # A fresh parent: its children's peak is this run's alone.
            code = ("import resource, subprocess, sys; "
                    "subprocess.run(sys.argv[1:], check=True); "
                    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
            result = subprocess.run([sys.executable, "-c", code, PYTHON,
                                     SCRIPT, path, out],
                                    capture_output=True, text=True, timeout=600)
            self.assertTrue(os.path.exists(out), result.stderr)
            peak_kb = int(result.stdout.strip().split("\n")[-1])
            self.assertLess(peak_kb, 300 * 1024, "peak %d kB" % peak_kb)

    def test_a_time_that_is_not_a_number_is_an_error(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.jsonl")
            with open(path, "w") as stream:
                stream.write('{"seq":1,"t_ms":NaN,"op":"create","file":1,'
                             '"qos_id":"1","result":0}\n')
            result = subprocess.run([PYTHON, SCRIPT, path,
                                     os.path.join(folder, "x.png")],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 1)
            self.assertIn(":1: not a tovra-emu event", result.stderr)


if __name__ == "__main__":
    unittest.main()
