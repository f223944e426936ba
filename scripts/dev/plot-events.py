#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws a tovra-emu --events file as a timeline, one row per session.

Usage: plot-events.py EVENTS_JSONL OUT_PNG   (status 2 on a usage error, 1
when the events cannot be read or the picture cannot be written)

A session is one QoS id on one open file. Its row is shaded while a boost is
in force, darker for a higher CPU boost (the colour bar says how dark), from
each accepted request to the next request, its delete or its file's release,
and labelled with the CPU and DDR boosts and the thread count; markers show
the create (above the row's line), refusals and violations (on it), the
delete and ids leaked at close (below it). Needs matplotlib (Debian:
python3-matplotlib, with /usr/bin/python3).
"""
import json
import math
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


# Rows drawn at most; a run with more sessions is drawn up to here and says
# how many it left out, so the picture stays a readable size.
MAX_ROWS = 60
# Markers of one kind kept per session, and bars drawn per row: beyond
# these, a session's events are thinned to what a picture can show.
MAX_MARKS = 2000
MAX_BARS = 2000
MARKERS = {"create": ("^", "tab:green", "create"),
           "delete": ("s", "black", "delete"),
           "refused": ("x", "tab:red", "refused"),
           "violation": ("*", "tab:purple", "violation"),
           "leaked": ("D", "tab:orange", "leaked at close")}


class Session:
    """One QoS id on one open file, as far as a picture needs it."""

    def __init__(self):
        self.bars = []  # (start, end, cpu, ddr, threads), in time order
        self.active = None  # (start, cpu, ddr, threads) of the boost in force
        self.marks = {kind: [] for kind in MARKERS}

    def end_boost(self, t):
        if self.active is not None:
            start, cpu, ddr, threads = self.active
            last = self.bars[-1] if self.bars else None
            if last is not None and last[1] == start and last[2:] == (cpu, ddr, threads):
                self.bars[-1] = (last[0], t, cpu, ddr, threads)  # the same boost
            else:
                self.bars.append((start, t, cpu, ddr, threads))
            self.active = None

    def mark(self, kind, t):
        if len(self.marks[kind]) < MAX_MARKS:
            self.marks[kind].append(t)


def read_events(path):
    """The events of a tovra-emu --events file, one at a time; a line that
    is not one is an error that names it."""
    try:
        stream = open(path)
    except OSError as error:
        sys.exit("plot-events: %s: %s" % (path, error.strerror))
    with stream:
        for number, line in enumerate(stream, 1):
            if not line.strip():
                continue
            try:
                event = json.loads(line)
                if not isinstance(event, dict) or "op" not in event:
                    raise ValueError("no op")
                t = event.get("t_ms")
                if t is not None and (not isinstance(t, (int, float)) or
                                      not math.isfinite(t)):
                    raise ValueError("t_ms")
            except (ValueError, RecursionError):
                sys.exit("plot-events: %s:%d: not a tovra-emu event" %
                         (path, number))
            yield event


def collect(path):
    """Sessions in the order they were created, the run's end, the count
    of events and of sessions left out."""
    sessions, by_file = {}, {}
    left_out = set()
    end, count = 0.0, 0
    for event in read_events(path):
        count += 1
        if "t_ms" not in event:
            sys.exit("plot-events: no timed events in %s (tovra-emu --events)"
                     % path)
        t = float(event["t_ms"])
        end = max(end, t)
        op, file, qos_id = event["op"], event.get("file"), event.get("qos_id")
        key = (file, qos_id)
        if op == "create" and event.get("result") == 0:
            if len(sessions) < MAX_ROWS:
                sessions[key] = Session()
                by_file.setdefault(file, []).append(key)
            else:
                left_out.add(key)
        session = sessions.get(key) if qos_id is not None else None
        if session is not None:
            accepted = event.get("result") == 0
            if op == "create":
                session.mark("create", t)
            elif op == "request" and accepted:
                session.end_boost(t)
                session.active = (t, event.get("cpu_boost", 0),
                                  event.get("ddr_boost", 0),
                                  event.get("thread_count", 0))
            elif op == "delete" and accepted:
                session.end_boost(t)
                session.mark("delete", t)
            elif op in ("request", "delete"):
                session.mark("refused", t)
            if event.get("violations"):
                session.mark("violation", t)
        if op in ("release", "unreleased"):
            for leaked in event.get("leaked", []):
                if (file, leaked) in sessions:
                    sessions[(file, leaked)].mark("leaked", t)
            # The file's end closes every session on it.
            for open_key in by_file.get(file, []):
                sessions[open_key].end_boost(t)
    for session in sessions.values():
        session.end_boost(end)  # still boosted when the run ended
    return sessions, end, count, len(left_out)


def thinned(bars, end):
    """At most MAX_BARS bars: neighbours too narrow to see apart are drawn
    as one, in the colour of the last."""
    if len(bars) <= MAX_BARS:
        return bars
    step = end / MAX_BARS if end > 0 else 1
    out = []
    for bar in bars:
        if out and bar[0] - out[-1][0] < step:
            out[-1] = (out[-1][0], bar[1]) + bar[2:]
        else:
            out.append(bar)
    return out


def draw_row(axes, row, session, end, labels_left):
    """The row of one session; returns how many labels may still be drawn."""
    bars = thinned(session.bars, end)
    if bars:
        axes.barh([row] * len(bars), [max(b[1] - b[0], end * 0.004) for b in bars],
                  left=[b[0] for b in bars], height=0.6,
                  color=[shade_of(b[2]) for b in bars], edgecolor="none")
    for start, stop, cpu, ddr, threads in bars:
        if labels_left <= 0:
            break
        width = max(stop - start, end * 0.004)
        label = "cpu %d ddr %d, %d thr" % (cpu, ddr, threads)
        if width > end * 0.2:
            axes.text(start + width / 2, row, label, ha="center", va="center",
                      fontsize=7)
        elif len(bars) == 1:
            axes.text(start + width + end * 0.012, row, label, ha="left",
                      va="center", fontsize=7)
        else:
            continue
        labels_left -= 1
    return labels_left


def main():
    events_path, out_path = sys.argv[1:3]
    sessions, end, count, left_out = collect(events_path)
    if count == 0:
        sys.exit("plot-events: no timed events in %s (tovra-emu --events)"
                 % events_path)
    rows = max(len(sessions), 1)
    figure, axes = plt.subplots(figsize=(10, 1.2 + 0.55 * rows))
    shown = set()
    labels = []
    labels_left = 200
    for row, ((file, qos_id), session) in enumerate(sessions.items()):
        labels.append("file %s, qos %s" % (file, qos_id))
        labels_left = draw_row(axes, row, session, end, labels_left)
        for kind, times in session.marks.items():
            if not times:
                continue
            marker, color, legend = MARKERS[kind]
            axes.plot(times, [row + OFFSETS[kind]] * len(times), marker=marker,
                      color=color, markersize=6, linestyle="none",
                      label=None if kind in shown else legend)
            shown.add(kind)
    axes.set_yticks(range(len(labels)))
    axes.set_yticklabels(labels)
    axes.invert_yaxis()
    axes.set_xlim(0, end * 1.02 if end > 0 else 1)
    axes.set_xlabel("time since tovra-emu started (ms)")
    title = "QoS sessions as the emulated driver saw them"
    if left_out:
        title += " (the first %d; %d more left out)" % (len(sessions), left_out)
    axes.set_title(title)
    # What the shade of a bar means.
    scale = plt.cm.ScalarMappable(
        cmap=matplotlib.colors.ListedColormap([shade_of(v) for v in range(101)]),
        norm=matplotlib.colors.Normalize(0, 100))
    bar = figure.colorbar(scale, ax=axes, pad=0.01, fraction=0.03)
    bar.set_label("CPU boost in force", fontsize=8)
    bar.ax.tick_params(labelsize=7)
    figure.tight_layout()
    if shown:
        # Below the axis label, wherever the layout put it; the saved
        # picture grows to hold it.
        renderer = figure.canvas.get_renderer()
        label = axes.xaxis.label.get_window_extent(renderer).transformed(
            figure.transFigure.inverted())
        figure.legend(loc="upper center", bbox_to_anchor=(0.5, label.y0 - 0.02),
                      ncol=len(shown), fontsize=8, frameon=False)
    try:
        figure.savefig(out_path, dpi=110, bbox_inches="tight")
    except OSError as error:
        sys.exit("plot-events: cannot write %s: %s" % (out_path, error.strerror))
    print("wrote %s: %d sessions%s, %d events" % (
        out_path, len(sessions),
        " (%d more left out)" % left_out if left_out else "", count))


if __name__ == "__main__":
    main()
