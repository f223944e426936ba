#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""tovra-emu's Chrome traces through a strict parser: DevTools' own trace
model (load_chrome_trace.js). A whole trace and one cut short by SIGKILL
must load, and show the same tracks and counters as the file says; a
trace without "cat" and one cut inside an event must not.

Usage: check_chrome_traces.py --bin-dir DIR --node-modules DIR
Exit status: 0 when every check passed, 1 otherwise.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOADER = os.path.join(HERE, "load_chrome_trace.js")
OUTPUT_LIMIT = 8 << 20


class Failure(Exception):
    pass


def load(path, node_modules):
    """The loader's view of PATH, or the Failure it reported."""
    result = subprocess.run(
        ["node", LOADER, path], capture_output=True, text=True, timeout=60,
        env=dict(os.environ, NODE_PATH=node_modules))
    if len(result.stdout) + len(result.stderr) > OUTPUT_LIMIT:
        raise Failure("the loader wrote more than %d bytes" % OUTPUT_LIMIT)
    if result.returncode != 0:
        raise Failure(result.stderr.strip() or "status %d" % result.returncode)
    return json.loads(result.stdout)


def file_view(path):
    """Tracks and counters as the file itself says, read leniently: the
    events of each named track in order, and each counter's values."""
    with open(path) as stream:
        text = stream.read().rstrip()
    if not text.endswith("]"):
        text = text.rstrip(",") + "]"
    events = json.loads(text)
    names = {e["tid"]: e["args"]["name"] for e in events
             if e["ph"] == "M" and e["name"] == "thread_name"}
    tracks = {name: [] for name in names.values()}
    counters = {}
    for event in events:
        if event["ph"] == "C":
            counters.setdefault(event["name"], []).append(event["args"])
        elif event["ph"] != "M":
            tracks[names[event["tid"]]].append(
                "%s:%s" % (event["name"], event["ph"]))
    return {"tracks": tracks, "counters": counters}


def same_view(path, node_modules):
    strict = load(path, node_modules)
    lenient = file_view(path)
    for key in ("tracks", "counters"):
        if strict[key] != lenient[key]:
            raise Failure("DevTools reads other %s than the file has:\n"
                          "  DevTools: %s\n  file:     %s" %
                          (key, strict[key], lenient[key]))
    return strict


def whole_trace(bin_dir, scratch):
    """Two clients; the second one's request refused."""
    path = os.path.join(scratch, "whole.json")
    tovractl = os.path.join(bin_dir, "tovractl")
    subprocess.run(
        [os.path.join(bin_dir, "tovra-emu"), "run", "--trace", path,
         "--fail", "request=EIO@2", "--", "sh", "-c",
         '"$0" --hint 1 --threads 3,4; "$0" --threads 5; exit 0', tovractl],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
        check=True)
    return path


def killed_trace(bin_dir, scratch):
    """The emulator killed while a client holds its boost."""
    path = os.path.join(scratch, "killed.json")
    emulator = subprocess.Popen(
        [os.path.join(bin_dir, "tovra-emu"), "run", "--trace", path, "--",
         os.path.join(bin_dir, "tovractl"), "--threads", "1", "--hold",
         "forever"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(path) and '"request"' in open(path).read():
                break
            time.sleep(0.05)
        else:
            raise Failure("the held request never reached the trace")
    finally:
        os.killpg(emulator.pid, signal.SIGKILL)
        emulator.wait(timeout=30)
    return path


def check_whole(bin_dir, node_modules, scratch):
    view = same_view(whole_trace(bin_dir, scratch), node_modules)
    if view["completed"]:
        raise Failure("a finished trace lacks its closing ]")
    if sorted(view["tracks"]) != ["file 1", "file 1 qos 1", "file 2",
                                  "file 2 qos 2"]:
        raise Failure("tracks: %s" % sorted(view["tracks"]))
    boosted = {"cpu_boost": 90, "ddr_boost": 100, "thread_count": 2}
    zero = {"cpu_boost": 0, "ddr_boost": 0, "thread_count": 0}
    # The refused request of file 2 leaves its counters alone.
    if view["counters"] != {"file 1 qos 1": [boosted, zero],
                            "file 2 qos 2": [zero]}:
        raise Failure("counters: %s" % view["counters"])


def check_killed(bin_dir, node_modules, scratch):
    path = killed_trace(bin_dir, scratch)
    view = same_view(path, node_modules)
    if not view["completed"]:
        raise Failure("a killed emulator's trace has its closing ]")
    if view["tracks"].get("file 1 qos 1", [])[:2] != ["create:i", "request:i"]:
        raise Failure("tracks: %s" % view["tracks"])


def must_refuse(path, node_modules, expected):
    try:
        load(path, node_modules)
    except Failure as failure:
        if expected not in str(failure):
            raise Failure("refused for another reason: %s" % failure)
        return
    raise Failure("%s loaded" % os.path.basename(path))


def check_refusals(bin_dir, node_modules, scratch):
    """The loader is strict: what DevTools cannot read fails the check."""
    with open(whole_trace(bin_dir, scratch)) as stream:
        whole = stream.read()
    without_cat = os.path.join(scratch, "without-cat.json")
    with open(without_cat, "w") as stream:
        stream.write(whole.replace('"cat":"tovra",', "", 1))
    must_refuse(without_cat, node_modules, "reading 'split'")
    cut_inside = os.path.join(scratch, "cut-inside.json")
    with open(cut_inside, "w") as stream:
        stream.write(whole[:whole.rindex('"name"')])
    must_refuse(cut_inside, node_modules, "not JSON")


CHECKS = [
    ("a whole trace loads, with its tracks and counters", check_whole),
    ("a trace cut by SIGKILL loads", check_killed),
    ("no cat, or a cut inside an event, does not load", check_refusals),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--node-modules", required=True)
    args = parser.parse_args()
    failed = 0
    for name, check in CHECKS:
        with tempfile.TemporaryDirectory() as scratch:
            try:
                check(args.bin_dir, args.node_modules, scratch)
                print("chrome-trace: ok: %s" % name)
            except (Failure, subprocess.SubprocessError, OSError,
                    ValueError) as failure:
                print("chrome-trace: FAILED: %s: %s" % (name, failure))
                failed += 1
    print("chrome-trace: %d passed, %d failed" % (len(CHECKS) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
