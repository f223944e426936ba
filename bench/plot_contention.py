#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Plots time per operation against the number of threads, for one shared
session and for separate sessions, from Google Benchmark JSON output.

Usage: plot_contention.py BENCH_JSON OUT_PNG
"""
import json
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def medians(path):
    with open(path) as stream:
        report = json.load(stream)
    series = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        match = re.match(r"BM_Contention(Shared|Separate)/real_time/threads:(\d+)",
                         run["run_name"])
        if match:
            # Each iteration is four operations.
            series.setdefault(match.group(1), {})[int(match.group(2))] = (
                run["real_time"] / 4)
    return series


def main():
    series = medians(sys.argv[1])
    figure, axes = plt.subplots(figsize=(6.4, 4.0), dpi=120)
    labels = {"Shared": "one session shared by all threads",
              "Separate": "a session per thread"}
    for name, points in sorted(series.items()):
        threads = sorted(points)
        axes.plot(threads, [points[t] for t in threads], marker="o",
                  label=labels[name])
    axes.set_xlabel("threads")
    axes.set_ylabel("wall time per operation, all threads (ns, median)")
    axes.set_xscale("log", base=2)
    axes.set_xticks([1, 2, 4, 8])
    axes.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
    axes.set_title("Thread-set operations and activations under contention")
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
