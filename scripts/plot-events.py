#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws a tovra-emu --events file as a timeline, one row per session.

Usage: plot-events.py EVENTS_JSONL OUT_PNG

A session is one QoS id on one open file. Its row is shaded while a boost is
in force, darker for a higher CPU boost, from each accepted request to the
next request, its delete or its file's release, and labelled with the CPU
and DDR boosts and the thread count; markers show the create, refusals,
violations, the delete and ids leaked at close. Needs matplotlib (Debian:
python3-matplotlib, with /usr/bin/python3).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def sessions_of(events):
    """(file, qos_id) -> the session's events, in order of appearance."""
    sessions = {}
    for event in events:
        qos_id = event.get("qos_id")
        if event["op"] == "create" and event["result"] == 0:
            sessions.setdefault((event["file"], qos_id), [])
        if qos_id is not None and (event["file"], qos_id) in sessions:
            sessions[(event["file"], qos_id)].append(event)
        if event["op"] in ("release", "unreleased"):
            for leaked in event.get("leaked", []):
                key = (event["file"], leaked)
                if key in sessions:
                    sessions[key].append(dict(event, op="leaked"))
            # The file's end closes every session on it.
            for key in sessions:
                if key[0] == event["file"]:
                    sessions[key].append(dict(event, op="closed"))
    return sessions


def draw_boost(axes, row, active, until, end):
    """The bar of one boost in force, at least visible when it was short,
    labelled inside when there is room and beside it when not."""
    start, request = active
    width = max(until - start, end * 0.004)
    shade = 0.25 + 0.6 * min(request["cpu_boost"], 100) / 100
    axes.barh(row, width, left=start, height=0.6, color=plt.cm.Blues(shade),
              edgecolor="none")
    label = "cpu %d ddr %d, %d thr" % (request["cpu_boost"],
                                       request["ddr_boost"],
                                       request["thread_count"])
    if width > end * 0.2:
        axes.text(start + width / 2, row, label, ha="center", va="center",
                  fontsize=7)
    else:
        axes.text(start + width + end * 0.012, row, label, ha="left",
                  va="center", fontsize=7)


def main():
    events_path, out_path = sys.argv[1:3]
    with open(events_path) as stream:
        events = [json.loads(line) for line in stream if line.strip()]
    if not events or "t_ms" not in events[0]:
        sys.exit("plot-events: no timed events in %s (tovra-emu --events)"
                 % events_path)
    end = max(event["t_ms"] for event in events)
    sessions = sessions_of(events)
    figure, axes = plt.subplots(figsize=(10, 1.2 + 0.55 * max(len(sessions), 1)))
    markers = {"create": ("^", "tab:green", "create"),
               "delete": ("s", "black", "delete"),
               "refused": ("x", "tab:red", "refused"),
               "violation": ("*", "tab:purple", "violation"),
               "leaked": ("D", "tab:orange", "leaked at close")}
    shown = set()
    labels = []
    for row, ((file, qos_id), items) in enumerate(sessions.items()):
        labels.append("file %d, qos %s" % (file, qos_id))
        active = None  # (start, request) of the boost in force
        for event in items:
            t = event["t_ms"]
            op = event["op"]
            ends_boost = op in ("request", "delete", "closed") and (
                op != "request" or event["result"] == 0)
            if active is not None and ends_boost:
                draw_boost(axes, row, active, t, end)
                active = None
            if op == "request" and event["result"] == 0:
                active = (t, event)
            kind = op
            if op in ("request", "delete") and event["result"] != 0:
                kind = "refused"
            if event.get("violations"):
                kind = "violation"
            if kind in markers and not (kind == "delete" and event["result"]):
                marker, color, legend = markers[kind]
                axes.plot([t], [row], marker=marker, color=color,
                          markersize=7, linestyle="none",
                          label=None if kind in shown else legend)
                shown.add(kind)
        if active is not None:  # still boosted when the run ended
            draw_boost(axes, row, active, end, end)
    axes.set_yticks(range(len(labels)))
    axes.set_yticklabels(labels)
    axes.invert_yaxis()
    axes.set_xlim(0, end * 1.02 if end > 0 else 1)
    axes.set_xlabel("time since tovra-emu started (ms)")
    axes.set_title("QoS sessions as the emulated driver saw them")
    if shown:
        axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.25 if
                    len(labels) < 4 else -0.12), ncol=len(shown), fontsize=8,
                    frameon=False)
    figure.tight_layout()
    figure.savefig(out_path, dpi=110)
    print("wrote %s: %d sessions, %d events" % (out_path, len(sessions),
                                                len(events)))


if __name__ == "__main__":
    main()
