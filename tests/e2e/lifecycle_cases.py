# SPDX-License-Identifier: Apache-2.0
"""tovra-emu's life: COMMAND's start and end, the wait for releases, signals,
its outputs, and what a killed emulator leaves behind."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time

from harness import (Failure, check, closed_within, describe, emulate, ops,
                     read_events, require_root, run, run_private, shell_wait,
                     tool, tovractl)


def case_holder_of_the_node_does_not_hang_the_emulator():
    # A background holder outlives COMMAND: its id is reported as leaked,
    # and the holder dies with the emulator. It holds the write end of a
    # pipe, which is closed once it and the emulator are gone.
    watch_read, watch_write = os.pipe()
    with tempfile.TemporaryDirectory() as scratch:
        marker = os.path.join(scratch, "log")
        events_path = os.path.join(scratch, "events.jsonl")
        try:
            result = run(
                [tool("tovra-emu"), "run", "--events", events_path, "--",
                 "sh", "-c",
                 ('ANDROID_PROP_debug_tovra_loglevel=1 %s --threads 1 '
                  '--hold forever 2>"$0" >/dev/null & '
                  + shell_wait('grep -q "request qos success" "$0"') +
                  '; exit 0') % tool("tovractl"), marker],
                timeout=30, pass_fds=(watch_write,))
        finally:
            os.close(watch_write)
        events = read_events(events_path)
    info = describe(result, events)
    gone = closed_within(watch_read, 10)
    check(result.returncode == 0, info)
    check(gone, "the holder outlived the emulator: " + info)
    unreleased = ops(events, "unreleased")
    created = ops(events, "create")[0]["qos_id"]
    check(len(unreleased) == 1 and unreleased[0]["leaked"] == [created], info)
    check(events[-1]["op"] == "exit" and events[-1]["unreleased"] == 1, info)
    check("still open after COMMAND ended; leaked ids: %s" % created
          in result.stderr, info)


def case_a_closed_stderr_is_an_error():
    # Nothing can say why: the status must, and COMMAND must not run.
    with tempfile.TemporaryDirectory() as scratch:
        ran = os.path.join(scratch, "ran")
        result = run(["sh", "-c", '"$@" 2>&-', "sh", tool("tovra-emu"), "run",
                      "--", "touch", ran], timeout=30)
        check(result.returncode == 1 and not os.path.exists(ran),
              "status %d, COMMAND ran: %s" % (result.returncode,
                                               os.path.exists(ran)))


def case_released_files_end_the_wait_at_once():
    # Counted, not timed: the emulator says it waited no quiet period.
    result, events = emulate(tovractl("--threads", "1"))
    info = describe(result, events)
    check(events[-1]["op"] == "exit", info)
    check(events[-1]["unreleased"] == 0, info)
    check(events[-1]["waited_ms"] < 2000, "waited out the quiet period: " + info)


def case_delayed_replies_do_not_block_each_other():
    # 16 delayed requests are more than the FUSE workers: every create is
    # still served while they wait. Ordered, not timed: the requests wait a
    # minute, the clients are ended once all 16 creates are through (or
    # after 30 s, which fails), and their requests are never carried out.
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "client")
        script = ('for i in $(seq 16); do "$1" --threads $i > "$0.$i" & '
                  'pids="$pids $!"; done; '
                  'n=0; while [ "$(cat "$0".* | grep -c "create: ok")" -lt 16 ] '
                  '&& [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; '
                  'kill $pids; wait; exit 0')
        result, events = emulate(["sh", "-c", script, out, tool("tovractl")],
                                 ["--delay", "request=60000"], timeout=90)
    info = describe(result, events)
    check(result.returncode == 0, info)
    sequence = [e["op"] for e in events]
    check(sequence.count("create") == 16,
          "a create waited behind delayed requests: " + info)
    check(sequence.count("request") == 0 and sequence.count("interrupted") == 16,
          info)
    check(max(i for i, op in enumerate(sequence) if op == "create") <
          min(i for i, op in enumerate(sequence) if op == "interrupted"), info)

    script = ('%s --threads 1 >/dev/null & pid=$!; '
              'sleep 0.5; kill -KILL $pid; wait $pid; exit 0')
    result, events = emulate(["sh", "-c", script % tool("tovractl")],
                             ["--delay", "request=60000"], timeout=30)
    info = describe(result, events)
    check(result.returncode == 0, info)
    check([e["command"] for e in ops(events, "interrupted")] == ["request"],
          info)
    check(ops(events, "request") == [], "never carried out: " + info)
    check(ops(events, "release")[0]["leaked"] ==
          [ops(events, "create")[0]["qos_id"]], info)


def case_sigterm_to_the_emulator_ends_a_delayed_request():
    with tempfile.TemporaryDirectory() as scratch:
        events_path = os.path.join(scratch, "events.jsonl")
        emulator = subprocess.Popen(
            [tool("tovra-emu"), "run", "--events", events_path,
             "--delay", "request=60000", "--", *tovractl("--threads", "1")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(events_path):
                with open(events_path) as stream:
                    if '"create"' in stream.read():
                        break
            time.sleep(0.05)
        time.sleep(0.2)  # the request is on its way
        emulator.send_signal(signal.SIGTERM)
        try:
            emulator.wait(timeout=20)
        except subprocess.TimeoutExpired:
            emulator.kill()
            raise Failure("SIGTERM did not end the emulator")
        events = read_events(events_path)
    info = "rc=%d events=%s" % (emulator.returncode, events)
    check(emulator.returncode == 128 + signal.SIGTERM, info)
    check(len(ops(events, "interrupted")) == 1, info)


def case_killed_emulator_takes_command_with_it():
    # COMMAND is a shell whose children hold the node and sleep; all of
    # them hold the write end of a pipe. SIGKILL of the emulator must end
    # every one, which closes the pipe.
    watch_read, watch_write = os.pipe()
    with tempfile.TemporaryDirectory() as scratch:
        events_path = os.path.join(scratch, "events.jsonl")
        try:
            emulator = subprocess.Popen(
                [tool("tovra-emu"), "run", "--events", events_path, "--",
                 "sh", "-c", '"$0" --threads 1 --hold forever >/dev/null & '
                 'sleep 600 & wait', tool("tovractl")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                pass_fds=(watch_write,))
        finally:
            os.close(watch_write)
        try:
            deadline = time.monotonic() + 20
            while not ops(read_events(events_path, still_writing=True),
                          "request"):
                check(time.monotonic() < deadline, "the holder never held")
                time.sleep(0.05)
        finally:
            emulator.kill()
            emulator.wait(timeout=30)
    check(closed_within(watch_read, 10),
          "a process of COMMAND's outlived the killed emulator")


def case_command_that_cannot_run():
    with tempfile.NamedTemporaryFile() as not_executable:
        os.chmod(not_executable.name, 0o644)
        for command, status in (([not_executable.name], 126),
                                (["/no/such/tool"], 127)):
            result, events = emulate(command)
            info = describe(result, events)
            check(result.returncode == status, info)
            check("tovra-emu: cannot run %s" % command[0] in result.stderr, info)


def case_lost_events_are_reported():
    result = run([tool("tovra-emu"), "run", "--events", "/dev/full", "--",
                  *tovractl("--threads", "1")])
    check(result.returncode == 1, str(result))
    lost = re.search(r"tovra-emu: lost (\d+) of (\d+) events writing /dev/full",
                     result.stderr)
    check(lost is not None and lost.group(1) == lost.group(2) and
          int(lost.group(1)) >= 6, str(result))
    # A small filesystem fills up mid-run: every line kept is whole.
    require_root()
    with tempfile.TemporaryDirectory() as scratch:
        script = ('mount -t tmpfs -o size=4k tovra-e2e "$0" && '
                  '"$1" run --events "$0/events" -- sh -c '
                  '\'for i in $(seq 40); do "$0" --threads $i; done\' "$2"; '
                  'status=$?; cat "$0/events" > "$0.copy"; exit $status')
        result = run_private(script, scratch, tool("tovra-emu"), tool("tovractl"),
                     timeout=120)
        with open(scratch + ".copy") as stream:
            lines = stream.read().splitlines()
        os.unlink(scratch + ".copy")
    check(result.returncode == 1, str(result))
    check("tovra-emu: lost " in result.stderr, str(result))
    for line in lines:
        json.loads(line)  # no line is cut
    check(len(lines) > 0, "nothing was written: " + str(result))


def case_ids_of_many_files_left_open_are_all_reported():
    # Three processes each leave 600 files open with an id each.
    program = (
        "import fcntl, os, struct\n"
        "files = []\n"
        "for _ in range(600):\n"
        "    fd = os.open('/dev/tovra', os.O_RDWR | os.O_SYNC)\n"
        "    fcntl.ioctl(fd, 0x80085100, bytearray(8))\n"
        "    files.append(fd)\n"
        "os._exit(0)\n")
    script = ('for i in 1 2 3; do python3 -c "$0" & done; wait')
    result, events = emulate(["sh", "-c", script, program], timeout=120)
    info = "rc=%d %s" % (result.returncode, result.stderr[-2000:])
    check(result.returncode == 0, info)
    created = {e["qos_id"] for e in ops(events, "create")}
    reported = [i for e in ops(events, "release") + ops(events, "unreleased")
                for i in e["leaked"]]
    check(len(created) == 1800, info)
    check(sorted(reported) == sorted(created),
          "every leaked id reported once: %d created, %d reported, missing %s"
          % (len(created), len(reported),
             sorted(created - set(reported))[:10]))


def case_tovra_emu_usage_errors():
    for args in (["run", "--fail", "request=EWHAT", "--", "true"],
                 ["run", "--fail", "sing=EIO", "--", "true"],
                 ["run", "--fail", "request=EIO@0", "--", "true"],
                 ["run", "--delay", "create=fast", "--", "true"],
                 ["run", "--first-id", "-1", "--", "true"],
                 ["run", "--bogus", "--", "true"], ["run"], ["serve"], [],
                 ["run", "--fail", "open=ENOSYS", "--", "true"],
                 ["run", "--fail", "request=38", "--", "true"],
                 ["run", "--fail", "delete=512", "--", "true"],
                 ["run", "--fail", "create=1000", "--", "true"],
                 ["run", "--events", "", "--", "true"],
                 # The kernel retries an open that fails with these.
                 ["run", "--fail", "open=ECHILD", "--", "true"],
                 ["run", "--fail", "open=ESTALE@1", "--", "true"],
                 ["run", "--node-mode", "999", "--", "true"],
                 ["run", "--node-mode", "01000", "--", "true"],
                 ["run", "--node-mode", "", "--", "true"],
                 ["run", "--node-group", "no-such-group-here", "--", "true"],
                 ["run", "--node-group", "4294967295", "--", "true"],
                 ["run", "--first-id", "0x", "--", "true"],
                 ["run", "--first-id", "0x1g", "--", "true"],
                 ["run", "--first-id", "0x10000000000000000", "--", "true"]):
        result = run([tool("tovra-emu"), *args])
        check(result.returncode == 2, "%s: %s" % (args, result))
        check(result.stderr.startswith("tovra-emu: "), "%s: %s" % (args, result))
    result = run([tool("tovra-emu"), "run", "-xy", "--", "true"])
    check("unknown option '-x'" in result.stderr, str(result))
    result = run([tool("tovra-emu"), "run", "--first-id",
                  "18446744073709551616", "--", "true"])
    check("is above the largest id, 18446744073709551615" in result.stderr,
          str(result))


CHURN = """
import os, sys, time
end = time.monotonic() + float(sys.argv[1])
held = os.open("/dev/tovra", os.O_RDWR)
open(sys.argv[2], "w").write("holding")
while time.monotonic() < end:
    try:
        os.close(os.open("/dev/tovra", os.O_RDWR))
    except OSError:
        break
    time.sleep(0.05)
"""


def emulator_with_churning_holder(seconds=6):
    """tovra-emu whose COMMAND leaves a process behind that holds the node
    and keeps reopening it; COMMAND ends once the holder holds it."""
    scratch = tempfile.mkdtemp()
    events_path = os.path.join(scratch, "events.jsonl")
    flag = os.path.join(scratch, "holding")
    script = ('python3 -c "$0" %d "$1" & '
              'n=0; while [ ! -s "$1" ] && [ $n -lt 200 ]; do '
              'sleep 0.05; n=$((n+1)); done' % seconds)
    emulator = subprocess.Popen(
        [tool("tovra-emu"), "run", "--events", events_path, "--", "sh",
         "-c", script, CHURN, flag], stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True, start_new_session=True)
    return emulator, events_path, scratch


def finish_emulator(emulator, scratch, timeout=30):
    try:
        emulator.wait(timeout=timeout)
    finally:
        # Whatever the case did, nothing of it stays behind.
        try:
            os.killpg(emulator.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        emulator.wait(timeout=30)
        subprocess.run(["rm", "-rf", scratch])


def exit_event(events_path):
    return ops(read_events(events_path), "exit")[0]


def case_a_reopening_holder_does_not_keep_the_emulator():
    emulator, events_path, scratch = emulator_with_churning_holder()
    started = time.monotonic()
    try:
        emulator.wait(timeout=20)
        took = time.monotonic() - started
        waited = exit_event(events_path)["waited_ms"]
    finally:
        finish_emulator(emulator, scratch)
    # At most 2 s in all after COMMAND ended, though every release comes
    # within 50 ms of the one before.
    check(waited <= 2500, "waited %d ms" % waited)
    check(took < 5, "took %.1f s for a holder churning 6 s" % took)


def case_a_signal_ends_the_exit_wait():
    emulator, events_path, scratch = emulator_with_churning_holder()
    try:
        # COMMAND's sh ends at once; give the wait a moment to begin.
        time.sleep(0.5)
        emulator.send_signal(signal.SIGTERM)
        emulator.wait(timeout=20)
        waited = exit_event(events_path)["waited_ms"]
    finally:
        finish_emulator(emulator, scratch)
    check(waited < 1500, "SIGTERM did not end the wait: %d ms" % waited)


def case_signals_ignored_at_start_stay_ignored():
    # As nohup leaves it: SIGHUP ignored. The emulator neither dies of it
    # nor passes it on.
    script = ("trap '' HUP; exec %s run -- sleep 1" % tool("tovra-emu"))
    emulator = subprocess.Popen(["sh", "-c", script], stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
    try:
        time.sleep(0.4)
        os.killpg(emulator.pid, signal.SIGHUP)
        status = emulator.wait(timeout=20)
    finally:
        try:
            os.killpg(emulator.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    check(status == 0, "status %d: %s" % (status, emulator.stderr.read()))


def case_a_reader_that_leaves_is_lost_events_not_sigpipe():
    # COMMAND writes elsewhere: only the emulator's events meet the pipe.
    script = ("%s run --events /dev/stdout -- sh -c '\"$0\" --threads 1 "
              "--hold 300ms >/dev/null' %s | head -c 10 >/dev/null; "
              'echo "${PIPESTATUS[0]}"' % (tool("tovra-emu"), tool("tovractl")))
    result = run(["bash", "-c", script], timeout=60)
    check(result.stdout.strip() == "1", "emulator status: %s" % result)
    check("lost" in result.stderr, str(result))


def case_outputs_that_would_block_or_collide_are_refused():
    with tempfile.TemporaryDirectory() as scratch:
        fifo = os.path.join(scratch, "fifo")
        os.mkfifo(fifo)
        for option in ("--events", "--trace"):
            result = run([tool("tovra-emu"), "run", option, fifo, "--", "true"],
                         timeout=20)
            check(result.returncode == 1 and
                  "a FIFO that no process reads" in result.stderr, str(result))
        same = os.path.join(scratch, "out")
        result = run([tool("tovra-emu"), "run", "--events", same, "--trace",
                      same, "--", "true"], timeout=20)
        check(result.returncode == 2 and "the same file" in result.stderr,
              str(result))
