#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the activation table of docs/performance.md from Google Benchmark
JSON reports: medians of real time, ns per activation, the library against
the floor of the same driver and IDs.

Usage: ratio_table.py BENCH_JSON [TRACED_JSON]
"""
import json
import re
import sys

RUN = re.compile(r"BM_(Activate|Floor)/ids:(\d+)(?:/log:(\d))?/syscall:(\d)$")
DRIVERS = {0: "instant", 1: "one syscall"}


def medians(path):
    """{(kind, ids, log, syscall): ns} of one report."""
    with open(path) as stream:
        report = json.load(stream)
    found = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        match = RUN.match(run["run_name"])
        if not match:
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
        kind, ids, log, syscall = match.groups()
        found[(kind, int(ids), int(log or 0), int(syscall))] = (
            run["real_time"] * scale)
    return found


def rows(found, tracing):
    for log in (0, 1):
        for syscall in (0, 1):
            for ids in (0, 1, 32):
                library = found.get(("Activate", ids, log, syscall))
                floor = found.get(("Floor", ids, 0, syscall))
                if library is None or floor is None:
                    continue
                driver = DRIVERS[syscall] + (", tracing on" if tracing else "")
                ratio = library / floor
                yield "| %s | %d | %d | %.1f | %.1f | %s |" % (
                    driver, ids, log, library, floor,
                    "%.2f" % ratio if ratio < 10 else "%.1f" % ratio)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-1])
    lines = list(rows(medians(sys.argv[1]), False))
    if len(sys.argv) == 3:
        lines += rows(medians(sys.argv[2]), True)
    if not lines:
        sys.exit("ratio_table: no BM_Activate and BM_Floor medians in %s"
                 % sys.argv[1])
    print("Medians of real time, ns per activation:")
    print()
    print("| driver | IDs | log level | library (ns) | floor (ns) | ratio |")
    print("|---|---|---|---|---|---|")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
