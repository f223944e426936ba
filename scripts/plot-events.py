#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws a tovra-emu --events file as a timeline, one row per session.

Usage: plot-events.py EVENTS_JSONL OUT_PNG   (status 2 on a usage error, 1
when the events cannot be read)

A session is one QoS id on one open file. Its row is shaded while a boost is
in force, darker for a higher CPU boost (the colour bar says how dark), from
each accepted request to the next request, its delete or its file's release,
and labelled with the CPU and DDR boosts and the thread count; markers show
the create (above the row's line), refusals and violations (on it), the
delete and ids leaked at close (below it). Needs matplotlib (Debian:
python3-matplotlib, with /usr/bin/python3).
"""
import json
import sys

USAGE = "usage: plot-events.py EVENTS_JSONL OUT_PNG"

if __name__ == "__main__" and len(sys.argv) != 3:
    print(USAGE, file=sys.stderr)
    sys.exit(2)

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Markers sit above, on and below the row's line, so that a session shorter
# than a marker still shows its create, a refusal and its delete apart.
OFFSETS = {"create": -0.22, "refused": 0.0, "violation": 0.0, "delete": 0.22,
           "leaked": 0.22}


def shade_of(cpu_boost):
    """The bar's colour for a CPU boost, 0 to 100."""
    return plt.cm.Blues(0.25 + 0.6 * min(cpu_boost, 100) / 100)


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
    axes.barh(row, width, left=start, height=0.6,
              color=shade_of(request["cpu_boost"]), edgecolor="none")
    label = "cpu %d ddr %d, %d thr" % (request["cpu_boost"],
                                       request["ddr_boost"],
                                       request["thread_count"])
    if width > end * 0.2:
        axes.text(start + width / 2, row, label, ha="center", va="center",
                  fontsize=7)
    else:
        axes.text(start + width + end * 0.012, row, label, ha="left",
                  va="center", fontsize=7)


def read_events(path):
    """The events of a tovra-emu --events file; a line that is not one is an
    error that names it."""
    events = []
    try:
        with open(path) as stream:
            for number, line in enumerate(stream, 1):
                if not line.strip():
                    continue
                try:
                    event = json.loads(line)
                    if not isinstance(event, dict) or "op" not in event:
                        raise ValueError("no op")
                except ValueError:
                    sys.exit("plot-events: %s:%d: not a tovra-emu event" %
                             (path, number))
                events.append(event)
    except OSError as error:
        sys.exit("plot-events: %s: %s" % (path, error.strerror))
    return events


def main():
    events_path, out_path = sys.argv[1:3]
    events = read_events(events_path)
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
                axes.plot([t], [row + OFFSETS[kind]], marker=marker,
                          color=color, markersize=6, linestyle="none",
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
    # What the shade of a bar means.
    scale = plt.cm.ScalarMappable(
        cmap=matplotlib.colors.ListedColormap([shade_of(v) for v in range(101)]),
        norm=matplotlib.colors.Normalize(0, 100))
    bar = figure.colorbar(scale, ax=axes, pad=0.01, fraction=0.03)
    bar.set_label("CPU boost in force", fontsize=8)
    bar.ax.tick_params(labelsize=7)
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
