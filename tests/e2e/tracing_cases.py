# SPDX-License-Identifier: Apache-2.0
"""Tracing: the library's trace markers through tracefs, and the emulator's
Chrome trace."""
import json
import os
import re
import subprocess
import tempfile
import time

from harness import check, describe, emulate, require_root, run_private, tool


def case_trace_marker_through_tracefs():
    # A tracefs instance of our own: tovractl's library writes to its
    # trace_marker through the host stand-in, and its trace shows the
    # slices and counters as a device trace would.
    require_root()
    with tempfile.TemporaryDirectory() as scratch:
        instance = "tovra-e2e-%d" % os.getpid()
        script = (
            'mount -t tracefs nodev "$0" || exit 90; '
            'mkdir "$0/instances/$1" || exit 91; '
            'TOVRA_TRACE_MARKER="$0/instances/$1/trace_marker" '
            '"$2" run --first-id 42 -- "$3" --hint 1 --threads 300,7,42; '
            'status=$?; cat "$0/instances/$1/trace"; '
            'rmdir "$0/instances/$1"; exit $status')
        result = run_private(script, scratch, instance, tool("tovra-emu"),
                      tool("tovractl"), timeout=60)
    info = str(result)
    check(result.returncode == 0, info)
    marks = re.findall(r"tracing_mark_write: (.*)", result.stdout)
    names = [re.sub(r"\|\d+\|", "|", mark, count=1) if mark.startswith(("B", "C"))
             else mark.split("|")[0] for mark in marks]
    check(names == ["B|tovra create", "E", "C|tovra 2a refused|0",
                    "B|tovra request", "E", "C|tovra 2a refused|0",
                    "C|tovra 2a cpu_boost|90", "C|tovra 2a ddr_boost|100",
                    "C|tovra 2a threads|3", "B|tovra delete", "E",
                    "C|tovra 2a refused|0", "C|tovra 2a cpu_boost|0",
                    "C|tovra 2a ddr_boost|0", "C|tovra 2a threads|0"], info)
    pids = {mark.split("|")[1] for mark in marks}
    check(len(pids) == 1, "one process wrote them all: " + info)
    check(instance not in os.listdir("/sys/kernel/tracing/instances")
          if os.path.isdir("/sys/kernel/tracing/instances") else True,
          "the instance was left behind")


def load_chrome_trace(path):
    """A Chrome JSON trace in the JSON Array Format, read as its viewers do:
    the closing ']' may be missing, after a last event with or without its
    comma. Every event must carry name, cat, ph and pid, as strict parsers
    want."""
    with open(path) as stream:
        text = stream.read().rstrip()
    check(text.startswith("["), "not a JSON array trace: %r" % text[:80])
    if not text.endswith("]"):
        text = text.rstrip(",") + "]"
    trace = json.loads(text)
    for event in trace:
        missing = {"name", "cat", "ph", "pid"} - set(event)
        check(not missing, "event without %s: %s" % (missing, event))
    return trace


def case_chrome_trace_loads_cut_short_and_keeps_tracks_apart():
    # SIGKILL of the emulator leaves a trace without its end; it still loads.
    with tempfile.TemporaryDirectory() as scratch:
        trace_path = os.path.join(scratch, "trace.json")
        emulator = subprocess.Popen(
            [tool("tovra-emu"), "run", "--first-id", "18446744073709551615",
             "--trace", trace_path, "--", tool("tovractl"), "--threads", "1",
             "--hold", "forever"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                line = emulator.stdout.readline()
                if not line or line.startswith("hold:"):
                    break
        finally:
            emulator.kill()
            emulator.wait(timeout=30)
        trace = load_chrome_trace(trace_path)
    names = [e["args"]["name"] for e in trace if e["name"] == "thread_name"]
    # The id 0xffffffffffffffff has a track of its own, apart from its file's.
    check(names == ["file 1", "file 1 qos ffffffffffffffff"], str(names))


def case_emulator_writes_a_chrome_trace():
    with tempfile.TemporaryDirectory() as scratch:
        trace_path = os.path.join(scratch, "trace.json")
        script = ('"$0" --hint 1 --threads 300,7,42; '
                  '"$0" --cpu 20 --threads 5; '
                  '"$0" --threads 9 --hold forever & pid=$!; sleep 0.5; '
                  'kill -KILL $pid; wait $pid; exit 0')
        result, events = emulate(["sh", "-c", script, tool("tovractl")],
                                 ["--trace", trace_path,
                                  "--fail", "request=EINVAL@2"])
        trace = load_chrome_trace(trace_path)
    info = describe(result, events) + "\ntrace:\n" + json.dumps(trace)
    check(result.returncode == 0, info)
    names = {e["tid"]: e["args"]["name"] for e in trace
             if e.get("name") == "thread_name"}
    check({"file 1 qos 1", "file 2 qos 2", "file 3 qos 3"} <= set(names.values()),
          "a track per file and id: " + info)
    counters = [e for e in trace if e["ph"] == "C"]
    check(counters[0]["name"] == "file 1 qos 1" and counters[0]["args"] ==
          {"cpu_boost": 90, "ddr_boost": 100, "thread_count": 3}, info)
    instants = {(names[e["tid"]], e["name"]) for e in trace if e["ph"] == "i"}
    for expected in (("file 1 qos 1", "create"), ("file 1 qos 1", "delete"),
                     ("file 2 qos 2", "request refused"),
                     ("file 3 qos 3", "leaked"), ("file 3", "release")):
        check(expected in instants, "%s missing: %s" % (expected, info))
    refused = [e for e in trace if e["name"] == "request refused"][0]
    check(refused["args"]["result"] == "EINVAL", info)
    check(all(e["ts"] >= 0 for e in trace if "ts" in e), info)
    # A malformed record shows its violations as instants too.
    with tempfile.TemporaryDirectory() as scratch:
        trace_path = os.path.join(scratch, "trace.json")
        emulate([tool("tovra_raw_client"), "cpu-101"], ["--trace", trace_path])
        trace = load_chrome_trace(trace_path)
    violations = [e["args"]["violation"] for e in trace
                  if e.get("name") == "violation"]
    check(violations == ["cpu_boost 101 is above 100"], json.dumps(trace))
