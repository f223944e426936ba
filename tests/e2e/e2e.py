#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end tests: the shipped libtovra.so, through tovractl and test
clients, against tovra-emu through the real kernel path (FUSE ioctls).

Usage: e2e.py --bin-dir DIR CASE   (or --list)
Exit status: 0 passed, 1 failed, 77 skipped (a failure when CI=true).
"""
import argparse
import json
import os
import re
import resource
import selectors
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
BIN = ""


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def tool(name):
    return os.path.join(BIN, name)


# What a case may capture of one stream of one command, and write to a file.
OUTPUT_LIMIT = 8 << 20
FILE_LIMIT = 64 << 20


def run(argv, timeout=60, **kwargs):
    """subprocess.run, capturing at most OUTPUT_LIMIT bytes of each stream:
    a command that writes without end, or does not end in time, is killed
    and fails the case."""
    deadline = time.monotonic() + timeout
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          **kwargs) as process:
        streams = {process.stdout: bytearray(), process.stderr: bytearray()}
        with selectors.DefaultSelector() as selector:
            for stream in streams:
                selector.register(stream, selectors.EVENT_READ)
            while selector.get_map():
                left = deadline - time.monotonic()
                if left <= 0:
                    process.kill()
                    raise subprocess.TimeoutExpired(argv, timeout)
                for key, _ in selector.select(min(left, 1.0)):
                    chunk = os.read(key.fd, 65536)
                    if not chunk:
                        selector.unregister(key.fileobj)
                        continue
                    captured = streams[key.fileobj]
                    captured += chunk
                    if len(captured) > OUTPUT_LIMIT:
                        process.kill()
                        raise Failure("%s wrote more than %d bytes" %
                                      (argv[0], OUTPUT_LIMIT))
        returncode = process.wait(timeout=max(deadline - time.monotonic(), 1))
    return subprocess.CompletedProcess(
        argv, returncode,
        streams[process.stdout].decode("utf-8", "replace"),
        streams[process.stderr].decode("utf-8", "replace"))


def emulate(command, emu_options=(), timeout=60):
    """Runs COMMAND under tovra-emu with an events file; returns the
    completed process and the decoded events."""
    with tempfile.TemporaryDirectory() as scratch:
        events_path = os.path.join(scratch, "events.jsonl")
        argv = [tool("tovra-emu"), "run", "--events", events_path,
                *emu_options, "--", *command]
        result = run(argv, timeout=timeout)
        events = []
        if os.path.exists(events_path):
            with open(events_path) as stream:
                events = [json.loads(line) for line in stream if line.strip()]
    # Lines are numbered and written under one lock: always 1, 2, 3, ...
    check([e["seq"] for e in events] == list(range(1, len(events) + 1)),
          "events out of order or missing: " + describe(result, events))
    return result, events


def ops(events, op):
    return [event for event in events if event["op"] == op]


def describe(result, events):
    return ("rc=%d\nstdout:\n%s\nstderr:\n%s\nevents:\n%s" %
            (result.returncode, result.stdout, result.stderr,
             "\n".join(json.dumps(e) for e in events)))


def require_environment():
    probe = run([tool("tovra-emu"), "run", "--", "true"])
    if probe.returncode != 0:
        raise Skip("tovra-emu cannot serve /dev/tovra here: " +
                   probe.stderr.strip())


def tovractl(*args):
    return [tool("tovractl"), *args]


# ---- cases ----------------------------------------------------------------

def case_typical_use():
    result, events = emulate(tovractl("--hint", "1", "--threads", "300,7,42"))
    info = describe(result, events)
    check(result.returncode == 0, info)
    check(result.stdout.splitlines() == [
        "create: ok", "hint: ok (0)", "threads: ok, 3 IDs in the set (0)",
        "activate: ok (0)",
        "delete: session released (a refusal by the driver shows only in "
        "the log)"], info)
    check([e["op"] for e in events] ==
          ["open", "create", "request", "delete", "release", "exit"], info)
    check(events[-1]["unreleased"] == 0, info)
    check(events[0]["flags"] == "0x109002", "O_RDWR|O_SYNC(+O_LARGEFILE): " + info)
    request = ops(events, "request")[0]
    check(request["thread_count"] == 3 and request["threads"] == [7, 42, 300],
          info)
    check(request["cpu_boost"] == 90 and request["ddr_boost"] == 100, info)
    check(request["qos_id"] == ops(events, "create")[0]["qos_id"], info)
    check(all(e["violations"] == [] and e["result"] == 0 for e in events), info)
    check(ops(events, "release")[0]["leaked"] == [], info)
    check(result.stderr == "", "log level 0 writes nothing: " + info)


def case_verbose_shows_every_info_line():
    result, events = emulate(tovractl("--hint", "1", "--threads", "300,7,42",
                                      "--verbose"), ["--first-id", "42"])
    info = describe(result, events)
    check(result.returncode == 0, info)
    check(result.stderr.splitlines() == [
        "I/tovra: create qos success, qos_id=2a",
        "I/tovra: activateQoS(id:2a) called with hint: 1, cpu boost: 90, "
        "ddr_boost: 100, threads(3): 7,42,300",
        "I/tovra: request qos success, qos_id=2a",
        "I/tovra: delete qos success, qos_id=2a"], info)


def case_first_id_zero_is_valid():
    result, events = emulate(tovractl("--threads", "1"), ["--first-id", "0"])
    info = describe(result, events)
    check(result.returncode == 0, info)
    check(ops(events, "request")[0]["qos_id"] == "0", info)
    check(ops(events, "delete")[0]["result"] == 0, info)


FAILURES = {
    "open": ("EACCES", "E/tovra: open tovra device node fail, "
             "errno(13/Permission denied)"),
    "create": ("EPERM", "E/tovra: create qos fail(Operation not permitted)"),
    "request": ("EINVAL", "E/tovra: request qos fail(Invalid argument)"),
    "delete": ("EIO", "E/tovra: delete qos fail(Input/output error)"),
}


def injected(command):
    error, line = FAILURES[command]
    result, events = emulate(tovractl("--threads", "5"),
                             ["--fail", "%s=%s" % (command, error)])
    info = describe(result, events)
    check(line in result.stderr.splitlines(), info)
    failed = [e for e in events if e["result"] == error]
    check(len(failed) == 1, "exactly one command failed, none retried: " + info)
    check(failed[0]["op"] == command, info)
    return result, events, info


def case_fail_open():
    result, events, info = injected("open")
    check(result.returncode == 1, info)
    check(result.stdout.startswith("create: failed, no session: Permission "
                                   "denied"), "errno reaches the caller: " + info)
    check([e["op"] for e in events] == ["open", "exit"], info)


def case_fail_create():
    result, events, info = injected("create")
    check(result.returncode == 1, info)
    check([e["op"] for e in events] == ["open", "create", "release", "exit"],
          "descriptor closed, nothing else sent: " + info)


def case_fail_request():
    result, events, info = injected("request")
    check(result.returncode == 1, info)
    check("activate: refused by the driver: Invalid argument (22)"
          in result.stdout.splitlines(), info)
    check(ops(events, "delete")[0]["result"] == 0, "still deleted: " + info)


def case_fail_delete():
    result, events, info = injected("delete")
    # The library releases the handle all the same; the driver still holds
    # the id, so closing the file shows it as leaked.
    check(not any(line.startswith("delete: ok")
                  for line in result.stdout.splitlines()),
          "a refused delete is not claimed ok: " + info)
    check("delete: session released (a refusal by the driver shows only in "
          "the log)" in result.stdout.splitlines(), info)
    release = ops(events, "release")[0]
    check(release["leaked"] == [ops(events, "create")[0]["qos_id"]], info)


def case_fail_only_nth_request():
    script = "%s --threads 1 && %s --threads 1" % (tool("tovractl"),
                                                   tool("tovractl"))
    result, events = emulate(["sh", "-c", script],
                             ["--fail", "request=EINVAL@2"])
    info = describe(result, events)
    results = [e["result"] for e in ops(events, "request")]
    check(results == [0, "EINVAL"], info)
    check(result.returncode == 1, info)


def case_library_refusal_is_not_sent():
    result, events = emulate(tovractl("--cpu", "40"))
    info = describe(result, events)
    check("activate: refused by the library: Invalid argument (-22)"
          in result.stdout.splitlines(), info)
    check("E/tovra: Set CPU Boost without given threads is not allowed"
          in result.stderr.splitlines(), info)
    check(ops(events, "request") == [], info)
    result, events = emulate(tovractl("--cpu", "101", "--hint", "4",
                                      "--threads", "3"))
    info = describe(result, events)
    check("cpu: refused by the library: Invalid argument (-22)"
          in result.stdout.splitlines(), info)
    check("hint: refused by the library: Invalid argument (-22)"
          in result.stdout.splitlines(), info)
    check("E/tovra: Unknown hint value: 4" in result.stderr.splitlines(), info)
    check(result.returncode == 1, info)
    check(ops(events, "request")[0]["cpu_boost"] == 0, info)


def case_two_clients_at_once():
    # Both hold until both are holding, so the sessions surely overlap.
    script = ('%(ctl)s --threads 11 --hold forever > "$0" & a=$!; '
              '%(ctl)s --threads 22 --hold forever > "$1" & b=$!; '
              'until grep -q "^hold:" "$0" && grep -q "^hold:" "$1"; do '
              'sleep 0.05; done; kill -TERM $a $b; wait $a && wait $b')
    with tempfile.NamedTemporaryFile() as first, \
            tempfile.NamedTemporaryFile() as second:
        result, events = emulate(["sh", "-c", script % {"ctl": tool("tovractl")},
                                  first.name, second.name], timeout=60)
    info = describe(result, events)
    check(result.returncode == 0, info)
    creates = ops(events, "create")
    check(len(creates) == 2, info)
    check(creates[0]["qos_id"] != creates[1]["qos_id"], info)
    check(creates[0]["file"] != creates[1]["file"], info)
    by_file = {e["file"]: e["qos_id"] for e in creates}
    for request in ops(events, "request"):
        check(request["qos_id"] == by_file[request["file"]], info)
        check(request["violations"] == [], info)
    check(sorted(r["threads"] for r in ops(events, "request")) == [[11], [22]],
          info)
    sequence = [e["op"] for e in events]
    check(sequence.index("delete") > max(i for i, op in enumerate(sequence)
                                         if op == "request"),
          "both sessions were alive at once: " + info)
    check(all(e["leaked"] == [] for e in ops(events, "release")), info)


TOVRACTL_OUTCOMES = [
    # (arguments, exit status, a line stdout must hold)
    (["--threads", "-5"], 1, "threads: only 0 of 1 ID in the set; not added: -5"),
    (["--threads", "5"], 0, "threads: ok, 1 ID in the set (0)"),
    (["--threads", "4,-5,4,-7"], 1,
     "threads: only 1 of 3 IDs in the set; not added: -5,-7"),
    (["--threads", "4,9,4"], 0, "threads: ok, 2 IDs in the set (0)"),
    (["--pid", "2147483647"], 1, None),
]


def case_tovractl_reports_what_it_did():
    for args, status, line in TOVRACTL_OUTCOMES:
        result, events = emulate(tovractl(*args))
        info = "%s: %s" % (args, describe(result, events))
        check(result.returncode == status, info)
        if line is not None:
            check(line in result.stdout.splitlines(), info)
        else:
            check("tovractl: --pid: no process 2147483647" in result.stderr,
                  info)
            check(ops(events, "open") == [], "nothing ran: " + info)


def case_tovractl_write_error_fails():
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [tool("tovra-emu"), "run", "--", *tovractl("--threads", "1")],
            stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    check(result.returncode == 1, "rc=%d %s" % (result.returncode, result.stderr))
    check("tovractl: cannot write the output" in result.stderr, result.stderr)
    for args in (["--help"], ["--version"]):
        with open("/dev/full", "w") as full:
            result = subprocess.run(tovractl(*args), stdout=full,
                                    stderr=subprocess.PIPE, text=True)
        check(result.returncode == 1, "%s: rc=%d" % (args, result.returncode))


DRIVER_CHECK_FAULTS = [
    # (tovra-emu options, the required checks that must fail)
    ([], []),
    (["--fail", "request=EINVAL"], ["a sound request is accepted"]),
    (["--fail", "delete=EIO"], ["delete is accepted"]),
    (["--fail", "create=EPERM"], ["create gives an id"]),
    (["--fail", "open=EACCES"], ["open with O_RDWR|O_SYNC"]),
    # Refused cleanup deletes, in any check, recommended ones included.
    (["--fail", "delete=EIO@1", "--fail", "delete=EIO@2", "--fail",
      "delete=EIO@12"], ["deletes of the checker's own ids are accepted"]),
    # One create that fails late, inside a recommended check.
    (["--fail", "create=EBUSY@14"], ["every create gives an id"]),
]


def case_driver_check_passes_and_names_what_fails():
    for options, must_fail in DRIVER_CHECK_FAULTS:
        result, events = emulate([tool("tovra-driver-check")], options)
        info = "%s: %s" % (options, describe(result, events))
        lines = result.stdout.splitlines()
        check(len(lines) >= 17 and lines[-1].startswith("/dev/tovra: "), info)
        failed = [line.split(None, 2)[2].split(":")[0] for line in lines[:-1]
                  if line.startswith("FAIL  required")]
        check(all(name in failed for name in must_fail), info)
        check(result.returncode == (1 if must_fail else 0), info)
        if not must_fail:
            check(not any(line.startswith("FAIL") for line in lines), info)
    result = run([tool("tovra-driver-check"), "--node", "/no/such/node"])
    check(result.returncode == 1, str(result))
    check("FAIL  required     open with O_RDWR|O_SYNC" in result.stdout,
          str(result))
    for args in (["--bogus"], ["--node"], ["--node", ""], ["extra"]):
        result = run([tool("tovra-driver-check"), *args])
        check(result.returncode == 2 and result.stdout == "", "%s: %s" %
              (args, result))


def case_driver_check_times_out_and_keeps_its_lines():
    # A driver that does not answer: each command fails its check after the
    # timeout, and the lines are there as each check ends.
    result, events = emulate([tool("tovra-driver-check"), "--timeout", "1"],
                             ["--delay", "create=600000"], timeout=120)
    info = describe(result, events)
    check(result.returncode == 1, info)
    check("FAIL  required     create gives an id: create no answer within 1 s"
          in result.stdout, info)
    check(result.stdout.splitlines()[-1].startswith("/dev/tovra: "), info)
    result = run([tool("tovra-driver-check"), "--timeout", "0"])
    check(result.returncode == 2, str(result))


def require_root():
    if os.geteuid() != 0:
        raise Skip("needs root")


def run_private(script, *args, timeout=60):
    """Runs a shell script as root in a mount namespace of its own, whose
    mounts reach nobody else. Where "/" is no mount point (a chroot) its
    propagation cannot be made private, so such a test cannot run safely."""
    result = run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                  script, *args], timeout=timeout)
    if "cannot change root filesystem propagation" in result.stderr:
        raise Skip("/ is not a mount point here (a chroot): a private mount "
                   "namespace for the test's own mounts cannot be made")
    return result


def end_process(pid_text):
    """Kills a process the case started outside its own children, and waits
    until it is gone (a zombie at most), at most 10 s."""
    try:
        pid = int(pid_text)
        os.kill(pid, signal.SIGKILL)
    except (ValueError, ProcessLookupError):
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stream:
                if stream.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except OSError:
            return
        time.sleep(0.02)


def case_holder_of_the_node_does_not_hang_the_emulator():
    # The background holder outlives COMMAND; its output must not keep the
    # pipes of this test open either.
    with tempfile.TemporaryDirectory() as scratch:
        marker = os.path.join(scratch, "log")
        holder = os.path.join(scratch, "pid")
        try:
            result, events = emulate(
                ["sh", "-c", ('ANDROID_PROP_debug_tovra_loglevel=1 %s --threads 1 '
                              '--hold 8s 2>"$0" >/dev/null & echo $! >"$1"; '
                              'until grep -q "request qos success" "$0"; do '
                              'sleep 0.05; done; exit 0') % tool("tovractl"),
                 marker, holder], timeout=30)
        finally:
            # The holder outlives the emulator; the case ends it itself.
            with open(holder) as stream:
                end_process(stream.read())
    info = describe(result, events)
    check(result.returncode == 0, info)
    unreleased = ops(events, "unreleased")
    created = ops(events, "create")[0]["qos_id"]
    check(len(unreleased) == 1 and unreleased[0]["leaked"] == [created], info)
    check(events[-1]["op"] == "exit" and events[-1]["unreleased"] == 1, info)
    check("still open after COMMAND ended; leaked ids: %s" % created
          in result.stderr, info)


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
        with open(events_path) as stream:
            events = [json.loads(line) for line in stream if line.strip()]
    info = "rc=%d events=%s" % (emulator.returncode, events)
    check(emulator.returncode == 128 + signal.SIGTERM, info)
    check(len(ops(events, "interrupted")) == 1, info)


def case_killed_emulator_takes_command_with_it():
    with tempfile.TemporaryDirectory() as scratch:
        pid_file = os.path.join(scratch, "pid")
        emulator = subprocess.Popen(
            [tool("tovra-emu"), "run", "--", "sh", "-c",
             'echo $$ > "$0"; exec sleep 60', pid_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(pid_file) or not open(pid_file).read():
            check(time.monotonic() < deadline, "COMMAND never started")
            time.sleep(0.05)
        command = int(open(pid_file).read())
        emulator.kill()
        emulator.wait()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % command) as stat:
                    if stat.read().split(")")[1].split()[0] == "Z":
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            os.kill(command, signal.SIGKILL)
            raise Failure("COMMAND %d outlived the emulator" % command)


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


def case_dangling_symlink_at_the_node_is_not_followed():
    require_root()
    with tempfile.TemporaryDirectory() as scratch:
        target = os.path.join(scratch, "created-outside")
        script = ('mount -t tmpfs tovra-e2e "$0/dev" && '
                  'for n in fuse null zero urandom; do touch "$0/dev/$n"; '
                  'mount --bind /dev/$n "$0/dev/$n"; done && '
                  'ln -s "$1" "$0/dev/tovra" && mount --move "$0/dev" /dev && '
                  '"$2" run -- "$3" --threads 1')
        os.mkdir(os.path.join(scratch, "dev"))
        result = run_private(script, scratch, target, tool("tovra-emu"),
                      tool("tovractl"))
        check(result.returncode == 0, str(result))
        check(not os.path.lexists(target), "the link's target was created")


def case_root_that_is_not_a_mount_point():
    # A chroot whose root is a plain directory, as in sbuild or pbuilder.
    require_root()
    with tempfile.TemporaryDirectory() as root:
        binds = [d for d in ("/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc",
                             "/dev", "/proc", "/sys", "/tmp")
                 if os.path.isdir(d) and not os.path.islink(d)]
        links = [d for d in ("/lib", "/lib64", "/bin", "/sbin")
                 if os.path.islink(d)]
        build = os.path.realpath(BIN)
        steps = []
        for d in binds + [build]:
            steps.append('mkdir -p "$0%s" && mount --rbind %s "$0%s"' % (d, d, d))
        for d in links:
            steps.append('ln -s %s "$0%s"' % (os.readlink(d), d))
        steps.append('chroot "$0" %s run -- %s --threads 1' %
                     (os.path.join(build, "tovra-emu"),
                      os.path.join(build, "tovractl")))
        result = run_private(" && ".join(steps), root, timeout=60)
        check(result.returncode == 0, str(result))
        check("activate: ok (0)" in result.stdout, str(result))
    check(not os.path.exists("/dev/tovra") or
          "tovra-emu" not in open("/proc/self/mountinfo").read(),
          "a mount leaked out of the namespace")


def case_unprivileged_command_keeps_its_user():
    require_root()
    # /dev/fuse may be root's alone; a node of its own, in a namespace of
    # its own, lets the unprivileged user reach FUSE.
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        script = ('mknod -m 666 "$0/fuse" c 10 229 && '
                  'mount --bind "$0/fuse" /dev/fuse && '
                  'exec setpriv --reuid=65534 --regid=65534 --clear-groups '
                  '"$1" run -- id -u')
        probe = run_private(script, scratch, tool("tovra-emu"))
    if probe.returncode != 0 and "user namespace" in probe.stderr:
        raise Skip("no unprivileged user namespaces here: " + probe.stderr)
    check(probe.returncode == 0, str(probe))
    check(probe.stdout.strip() == "65534", "COMMAND ran as %r, not as the user"
          % probe.stdout.strip())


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
        emulate([tool("tovra_raw_client"), "boost"], ["--trace", trace_path])
        trace = load_chrome_trace(trace_path)
    violations = [e["args"]["violation"] for e in trace
                  if e.get("name") == "violation"]
    check(violations == ["cpu_boost 101 is above 100"], json.dumps(trace))


def case_open_without_read_write_is_refused():
    program = ("import errno, os\n"
               "for flags in (os.O_RDONLY, os.O_WRONLY):\n"
               "    try:\n"
               "        os.close(os.open('/dev/tovra', flags))\n"
               "        print('opened')\n"
               "    except OSError as error:\n"
               "        print(errno.errorcode[error.errno])\n")
    result, events = emulate(["python3", "-c", program])
    info = describe(result, events)
    check(result.stdout.split() == ["EACCES", "EACCES"], info)
    opens = ops(events, "open")
    check(len(opens) == 2 and all(e["violations"] == ["access mode is not O_RDWR"]
                                  for e in opens), info)


def case_pid_adds_every_thread_of_a_process():
    # The threaded client is not needed: a shell has exactly one thread,
    # whose ID is its process ID.
    result, events = emulate(["sh", "-c", 'exec %s --pid $$ --threads 1'
                              % tool("tovractl")])
    info = describe(result, events)
    check(result.returncode == 0, info)
    threads = ops(events, "request")[0]["threads"]
    check(len(threads) == 2 and threads[0] == 1, info)


def signal_during_hold(signal_name):
    """Runs tovractl --hold forever under the emulator, sends it a signal once
    it is holding, and returns its exit status, output and the events."""
    script = ('%s --threads 1 --hold forever > "$0" & pid=$!; '
              'until grep -q "^hold:" "$0"; do sleep 0.05; done; '
              'kill -%s $pid; wait $pid; status=$?; cat "$0"; exit $status')
    with tempfile.NamedTemporaryFile() as out:
        return emulate(["sh", "-c", script % (tool("tovractl"), signal_name),
                        out.name], timeout=30)


def case_killed_client_leaks_its_id():
    result, events = signal_during_hold("KILL")
    info = describe(result, events)
    check(result.returncode == 128 + signal.SIGKILL, info)
    create = ops(events, "create")[0]
    check(ops(events, "delete") == [], info)
    check(ops(events, "release")[0]["leaked"] == [create["qos_id"]], info)


def case_sigterm_ends_hold_and_still_deletes():
    result, events = signal_during_hold("TERM")
    info = describe(result, events)
    check(result.returncode == 0, info)
    check("hold: ended by Terminated" in result.stdout, info)
    check(ops(events, "delete")[0]["result"] == 0, info)
    check(ops(events, "release")[0]["leaked"] == [], info)


MALFORMED = {
    "descending": "threads[2] is not above the entry before it",
    "duplicate": "threads[2] is not above the entry before it",
    "negative": "threads[0] is negative",
    "boost": "cpu_boost 101 is above 100",
    "count": "thread_count 33 is above 32",
    "tail": "threads[5] after the valid entries is not zero",
    "reserved": "reserved is not zero",
    "dead-id": "is not alive on this file",
}


def case_checker_reports_malformed_records():
    for defect, violation in MALFORMED.items():
        result, events = emulate([tool("tovra_raw_client"), defect])
        info = describe(result, events)
        check(result.stdout.strip() == defect + ": EINVAL", info)
        request = ops(events, "request")[0]
        check(any(violation in v for v in request["violations"]), info)
        check(request["result"] == "EINVAL", info)
    result, events = emulate([tool("tovra_raw_client"), "sound"])
    info = describe(result, events)
    check(result.stdout.strip() == "sound: 0", info)
    check(ops(events, "request")[0]["violations"] == [], info)
    result, events = emulate([tool("tovra_raw_client"), "unknown-command"])
    info = describe(result, events)
    check(result.stdout.strip() == "unknown-command: ENOTTY", info)


def case_threaded_client():
    result, events = emulate([tool("tovra_threaded_client")], timeout=120)
    info = describe(result, events)
    check(result.returncode == 0, info)
    creates = ops(events, "create")
    check(len(creates) == 4, info)
    check(len({e["qos_id"] for e in creates}) == 4, info)
    check(all(e["violations"] == [] for e in events), info)
    check(all(e["leaked"] == [] for e in ops(events, "release")), info)


def case_examples_run():
    expected = {
        "tovra_example_c": ("activated 3 threads", 90, 100),
        "tovra_example_cxx": ("activate: 0, threads 7,42,300, cpu 60, ddr 0", 60, 50),
    }
    for example, (line, cpu, ddr) in expected.items():
        check(os.path.exists(tool(example)), "missing " + example)
        result, events = emulate([tool(example)])
        info = describe(result, events)
        check(result.returncode == 0, info)
        check(line in result.stdout, info)
        request = ops(events, "request")[0]
        check(request["threads"] == [7, 42, 300], info)
        check((request["cpu_boost"], request["ddr_boost"]) == (cpu, ddr), info)
        check(all(e["violations"] == [] for e in events), info)
        check(all(e["leaked"] == [] for e in ops(events, "release")), info)


USAGE_ERRORS = [
    ["--cpu", "12x"], ["--cpu", ""], ["--cpu", "-1"], ["--ddr", "65536"],
    ["--hint", "+1"], ["--threads", "1,,2"], ["--threads", "4294967296"],
    ["--threads", "2147483648"], ["--hold", "5 s"], ["--hold", "soon"],
    ["--pid", "0"], ["--bogus"], ["--cpu"], ["extra"],
]


def case_tovractl_usage_errors():
    for args in USAGE_ERRORS:
        result = run(tovractl(*args))
        check(result.returncode == 2, "%s: %s" % (args, result))
        check(result.stderr.startswith("tovractl: "), "%s: %s" % (args, result))
        check(result.stdout == "", "nothing ran for %s" % args)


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
                 ["run", "--fail", "open=ESTALE@1", "--", "true"]):
        result = run([tool("tovra-emu"), *args])
        check(result.returncode == 2, "%s: %s" % (args, result))
        check(result.stderr.startswith("tovra-emu: "), "%s: %s" % (args, result))
    result = run([tool("tovra-emu"), "run", "-xy", "--", "true"])
    check("unknown option '-x'" in result.stderr, str(result))


# The same bad command lines give the same answers from all three tools:
# (arguments, status, the stderr line, or a stdout prefix for status 0).
TOOLS = {"tovractl": [], "tovra-driver-check": [], "tovra-emu": ["run"]}
TOOL_COMMAND_LINES = [
    (["--bogus"], 2, "{tool}: unknown or ambiguous option '--bogus'"),
    (["--bogus=1"], 2, "{tool}: unknown or ambiguous option '--bogus'"),
    (["-V"], 2, "{tool}: unknown option '-V'"),
    (["-xv"], 2, "{tool}: unknown option '-x'"),
    (["--help=1"], 2, "{tool}: option '--help' does not allow an argument"),
    ([{"tovractl": "--hint", "tovra-driver-check": "--node",
       "tovra-emu": "--events"}], 2,
     "{tool}: option '--{option}' requires an argument"),
    (["--help"], 0, "Usage: {tool}"),
    (["--he"], 0, "Usage: {tool}"),
    (["--version"], 0, "{tool} 1."),
    (["--vers"], 0, "{tool} 1."),
]


def case_pid_of_a_process_with_more_threads_than_a_set_holds():
    # A child with 40 threads: tovractl takes the 32 lowest IDs and says so.
    code = ("import threading, sys, time\n"
            "stop = threading.Event()\n"
            "threads = [threading.Thread(target=stop.wait) for _ in range(39)]\n"
            "[t.start() for t in threads]\n"
            "print('ready', flush=True)\n"
            "sys.stdin.read()\n"
            "stop.set()\n")
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        check(child.stdout.readline().strip() == "ready", "child did not start")
        result, events = emulate(tovractl("--pid", str(child.pid)))
        info = describe(result, events)
        check(result.returncode == 0, info)
        check("pid: process %d has 40 threads and a set holds 32: taking the 32 "
              "lowest IDs" % child.pid in result.stdout.splitlines(), info)
        check("threads: ok, 32 IDs in the set (0)" in result.stdout, info)
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % child.pid))
        sent = ops(events, "request")[0]["threads"]
        check(sent == tids[:32], "the 32 lowest: %s" % info)
    finally:
        child.stdin.close()
        child.wait(timeout=30)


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
    with open(events_path) as stream:
        events = [json.loads(line) for line in stream if line.strip()]
    return [e for e in events if e["op"] == "exit"][0]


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


def case_tools_answer_bad_command_lines_alike():
    for name, prefix in TOOLS.items():
        for arguments, status, want in TOOL_COMMAND_LINES:
            argv = [a[name] if isinstance(a, dict) else a for a in arguments]
            option = argv[0].lstrip("-")
            for before in ([], prefix) if status == 0 else (prefix,):
                result = run([tool(name), *before, *argv], timeout=30)
                info = "%s %s: %s" % (name, before + argv, result)
                check(result.returncode == status, info)
                text = want.format(tool=name, option=option)
                if status == 0:
                    check(result.stdout.startswith(text), info)
                    check(result.stderr == "", info)
                else:
                    check(result.stderr.splitlines()[0] == text, info)
                    check(result.stderr.splitlines()[1] ==
                          "Try '%s --help'." % name, info)
                    check(result.stdout == "", info)
        # Help and version on a full disk: status 1 and a message.
        for flag in ("--help", "--version"):
            with open("/dev/full", "w") as full:
                result = subprocess.run([tool(name), flag], stdout=full,
                                        stderr=subprocess.PIPE, text=True,
                                        timeout=30)
            check(result.returncode == 1 and
                  result.stderr.startswith(name + ": cannot write the output"),
                  "%s %s >/dev/full: %s" % (name, flag, result))


DELIVERED_ERRNOS = [("request", "EINTR", 4), ("request", "200", 200),
                    ("request", "511", 511), ("open", "EAGAIN", 11),
                    ("request", "ECHILD", 10), ("request", "ESTALE", 116)]


def case_injected_errnos_arrive_exactly():
    for command, error, number in DELIVERED_ERRNOS:
        result, events = emulate(tovractl("--threads", "1"),
                                 ["--fail", "%s=%s" % (command, error)])
        info = describe(result, events)
        if command == "open":
            check("errno(%d/" % number in result.stderr, info)
        else:
            check("activate: refused by the driver: %s (%d)" %
                  (os.strerror(number), number) in result.stdout, info)


def case_differential_table_matches_the_expected_answers():
    # The table that the kernel job also sends to the reference driver; the
    # committed answers are what both drivers must give.
    expected_path = os.path.join(os.path.dirname(__file__), os.pardir,
                                 "kernel", "expected_cases.txt")
    with open(expected_path) as stream:
        expected = stream.read().splitlines()
    result, events = emulate([tool("tovra_protocol_cases")])
    check(result.returncode == 0, describe(result, events))
    got = result.stdout.splitlines()
    differing = [(want, have) for want, have in zip(expected, got)
                 if want != have]
    check(len(got) == len(expected) and not differing,
          "differs from expected_cases.txt: %s\n%s" %
          (differing, describe(result, events)))


NEEDS_EMULATOR = {name for name in dir(sys.modules[__name__])
                  if name.startswith("case_")} - {
                      "case_tovractl_usage_errors",
                      "case_tools_answer_bad_command_lines_alike"}


# A case gets this long before it is ended, under CTest's own 180 s.
CASE_SECONDS = 170


def processes_left_in_my_group():
    """Every live process of this process group but this one."""
    me, group, left = os.getpid(), os.getpgrp(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open("/proc/%s/stat" % entry) as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp.
        if int(fields[2]) == group and fields[0] != "Z":
            left.append(int(entry))
    return left


def end_what_the_case_started():
    """Kills what the case left running; returns their descriptions. A
    process on its way out (killed with the emulator a moment ago) gets 2 s
    to go first."""
    deadline = time.monotonic() + 2
    while processes_left_in_my_group() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = []
    for pid in processes_left_in_my_group():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as stream:
                command = stream.read().replace(b"\0", b" ").decode(
                    "utf-8", "replace").strip()
            if not command:
                continue  # already on its way out
            os.kill(pid, signal.SIGKILL)
            left.append("%d %s" % (pid, command))
        except OSError:
            continue
    return left


def run_case(name):
    if name in NEEDS_EMULATOR:
        require_environment()
    globals()[name]()


def main():
    global BIN
    cases = sorted(name[len("case_"):] for name in globals()
                   if name.startswith("case_"))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(cases))
        return 0
    BIN = args.bin_dir
    name = "case_" + args.case
    # The case and everything it starts share a process group of their own,
    # which is ended with the case, also when it runs out of time.
    if os.getpgrp() != os.getpid():
        os.setpgid(0, 0)
    # No file a case or its commands write grows past FILE_LIMIT.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    if soft == resource.RLIM_INFINITY or soft > FILE_LIMIT:
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, hard))

    def out_of_time(signum, frame):
        raise Failure("the case took longer than %d s" % CASE_SECONDS)

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(CASE_SECONDS)
    status = 0
    try:
        run_case(name)
        print("passed")
    except Skip as skip:
        print("SKIPPED: %s" % skip)
        if os.environ.get("CI") == "true":
            print("CI=true: a skipped end-to-end test counts as a failure")
            status = 1
        else:
            status = SKIP
    except Failure as failure:
        print("FAILED: %s" % failure)
        status = 1
    finally:
        signal.alarm(0)
        left = end_what_the_case_started()
    if left:
        print("FAILED: the case left processes running (now killed): %s" %
              "; ".join(left))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
