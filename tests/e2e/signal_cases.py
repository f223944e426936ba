# SPDX-License-Identifier: Apache-2.0
"""Signals to the emulator at any moment and from any sender: before COMMAND
runs they end the emulator as by default or reach COMMAND once it runs;
after, COMMAND gets each exactly once, whether it came from kill, from
timeout's signal to its process group or from a terminal's Ctrl-C."""
import os
import pty
import random
import select
import signal
import subprocess
import tempfile
import threading
import time

from harness import (check, kill_and_confirm, ops, process_table,
                     read_events, sanitizer_build, tool)


def signal_state(pid):
    """Where a signal sent to PID is, and where what it passes a signal on
    to is: for PID and each of its descendants, the pending set and what it
    catches, and each thread's state, system call, blocked and pending sets
    (hexadecimal masks, bit N-1 for signal N)."""
    table = process_table()
    tree, grown = [pid], True
    while grown:
        more = [p for p, (_, ppid, _) in table.items()
                if ppid in tree and p not in tree]
        tree += more
        grown = bool(more)
    return " | ".join("process %d: %s" % (p, process_signal_state(p))
                      for p in tree)


def process_signal_state(pid):
    """One process's part of signal_state()."""
    def fields(path, names):
        try:
            with open(path) as stream:
                found = dict(line.rstrip("\n").split(":\t", 1)
                             for line in stream if ":\t" in line)
        except OSError:
            return {}
        return {name: found.get(name, "?").strip() for name in names}

    def first_word(path):
        try:
            with open(path) as stream:
                return stream.read().split(" ")[0].strip() or "-"
        except OSError:
            return "?"

    process = fields("/proc/%d/status" % pid, ["ShdPnd", "SigCgt", "SigIgn"])
    parts = ["shared pending %s, caught %s, ignored %s" % (
        process.get("ShdPnd"), process.get("SigCgt"), process.get("SigIgn"))]
    try:
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        tids = []
    for tid in tids:
        base = "/proc/%d/task/%d/" % (pid, tid)
        thread = fields(base + "status", ["Name", "State", "SigBlk", "SigPnd"])
        parts.append("thread %d %s (%s) syscall %s, blocked %s, pending %s" % (
            tid, thread.get("Name"), thread.get("State"),
            first_word(base + "syscall"), thread.get("SigBlk"),
            thread.get("SigPnd")))
    return "; ".join(parts)


def sigterm_during_start_up(delay):
    """One emulator sent SIGTERM DELAY s after it was started: its status,
    or a failure that names it when it outlives the signal. One that does
    not end even on SIGKILL waits on its own FUSE mount: its connection is
    aborted, which frees it, and the case fails."""
    process = subprocess.Popen(
        [tool("tovra-emu"), "run", "--events", os.devnull, "--", "sleep",
         "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=10), None
    except subprocess.TimeoutExpired:
        pass
    state = signal_state(process.pid)
    lines = kill_and_confirm([process.pid])
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        lines.append("%d still there after its connection was aborted" %
                     process.pid)
    return None, ("a SIGTERM %.1f ms after the start was lost: %s (%s)" %
                  (delay * 1000, "; ".join(lines) or
                   "%d ended only on SIGKILL" % process.pid, state))


def case_signals_at_any_moment_of_start_up_are_never_lost():
    # COMMAND would run 30 s: a lost SIGTERM shows as a run that outlives
    # its deadline, and an emulator that waits on its own node as one that
    # outlives SIGKILL too. The delays home in on the moment COMMAND starts,
    # where the node is mounted and first used: a SIGTERM that came before
    # COMMAND (the default action, -15) makes the next delays longer, one
    # that reached COMMAND (143) shorter. Four emulators at a time load the
    # machine as a busy CI host would.
    rng = random.Random(20261224)
    # A sanitizer's emulator starts about ten times slower.
    tries, workers = (300 if sanitizer_build() else 1000), 4
    estimate = [0.01]
    lock = threading.Lock()
    outcomes, failures = {}, []

    def worker(count):
        for _ in range(count):
            with lock:
                if failures:
                    return
                delay = estimate[0] * rng.uniform(0.5, 1.5)
            status, failure = sigterm_during_start_up(delay)
            with lock:
                if failure:
                    failures.append(failure)
                    return
                outcomes[status] = outcomes.get(status, 0) + 1
                if status == -signal.SIGTERM:
                    estimate[0] = min(estimate[0] * 1.1, 2.0)
                elif status == 128 + signal.SIGTERM:
                    estimate[0] = max(estimate[0] * 0.9, 0.0005)
                else:
                    failures.append("delay %.1f ms: status %d" %
                                    (delay * 1000, status))

    threads = [threading.Thread(target=worker, args=(tries // workers,))
               for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(not failures, "; ".join(failures))
    print("outcomes:", outcomes, "last delay %.1f ms" % (estimate[0] * 1000))
    # Killed as by default before COMMAND existed, or COMMAND's own end:
    # both must have been seen, or the delays missed the window.
    check(set(outcomes) == {-signal.SIGTERM, 128 + signal.SIGTERM},
          "the delays never straddled the start of COMMAND: %s" % outcomes)


# Hundreds of starts of the emulator: a sanitizer build on a loaded machine needs
# more than the usual budget.
case_signals_at_any_moment_of_start_up_are_never_lost.seconds = 590


def signal_masks(pid):
    """Each thread of PID, by thread ID: its blocked set, as a number."""
    masks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as stream:
            for line in stream:
                if line.startswith("SigBlk:"):
                    masks[int(tid)] = int(line.split()[1], 16)
    return masks


def case_only_the_main_thread_takes_the_signals_passed_on():
    # Sent to the emulator, SIGINT, SIGTERM and SIGHUP go to a thread that
    # does not block them: were the node's threads among those, whether a
    # signal reached COMMAND would depend on what the thread that took it
    # was doing (a sanitizer's runtime loses one that comes in a thread's
    # first blocking call). They must all be the main thread's.
    passed_on = sum(1 << (number - 1) for number in
                    (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
    process = subprocess.Popen(
        [tool("tovra-emu"), "run", "--events", os.devnull, "--", "sh", "-c",
         "echo running; exec sleep 30"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        check(process.stdout.readline() == "running\n", "COMMAND did not run")
        masks = signal_masks(process.pid)
        main = masks.pop(process.pid)
        check(main & passed_on == 0,
              "the main thread blocks %#x of the signals passed on" %
              (main & passed_on))
        check(masks, "the emulator has no thread but its main one")
        taking = sorted(tid for tid, mask in masks.items()
                        if mask & passed_on != passed_on)
        check(not taking, "threads %s of %d, besides the main one, may take "
              "a signal passed on to COMMAND" % (taking, len(masks)))
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=30)
        check(status == 128 + signal.SIGTERM,
              "SIGTERM ended COMMAND with status %d, not 143" % status)
    finally:
        if process.poll() is None:
            kill_and_confirm([process.pid])
            process.wait()
        process.stdout.close()


def hold_under(wrapper):
    """tovra-emu run -- tovractl --hold 5s under `wrapper` (a function that
    runs the argv and returns its status and output); the status, output
    and events."""
    with tempfile.TemporaryDirectory() as scratch:
        events_path = os.path.join(scratch, "events.jsonl")
        argv = [tool("tovra-emu"), "run", "--events", events_path, "--",
                tool("tovractl"), "--threads", "1", "--hold", "5s"]
        status, output = wrapper(argv)
        return status, output, read_events(events_path)


def check_ended_once(wrapper, ended_by):
    """10 holds under `wrapper`: each ended by one signal, deleted, 0."""
    for attempt in range(10):
        status, output, events = hold_under(wrapper)
        info = "try %d: status %d\n%s" % (attempt, status, output)
        check(status == 0, info)
        check(output.count("hold: ended by " + ended_by) == 1, info)
        check([e["result"] for e in ops(events, "delete")] == [0], info)


def case_timeout_reaches_command_once():
    # timeout signals its child and then the child's whole process group:
    # the keeper and the init live on, and tovractl gets one SIGTERM.
    def under_timeout(argv):
        result = subprocess.run(
            ["timeout", "--preserve-status", "-s", "TERM", "1"] + argv,
            capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    check_ended_once(under_timeout, "Terminated")


def case_ctrl_c_on_a_terminal_reaches_command_once():
    # A pseudo-terminal's Ctrl-C goes to its foreground process group,
    # which is COMMAND's while it runs.
    def on_a_terminal(argv):
        child, terminal = pty.fork()
        if child == 0:
            try:
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        output = b""
        deadline = time.monotonic() + 30
        interrupted = False
        while time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            if not interrupted and b"hold: 5000 ms" in output:
                os.write(terminal, b"\x03")
                interrupted = True
        else:
            os.kill(child, signal.SIGKILL)
        _, status = os.waitpid(child, 0)
        os.close(terminal)
        return os.waitstatus_to_exitcode(status), output.decode("utf-8",
                                                                "replace")

    check_ended_once(on_a_terminal, "Interrupt")
