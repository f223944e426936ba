# SPDX-License-Identifier: Apache-2.0
"""tovractl and the test clients against the emulator: what a device engineer
types, what reaches the driver, and what comes back."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

from harness import (check, describe, emulate, ops, run, shell_wait, tool,
                     tovractl)


# Cases that run no emulator.
WITHOUT_EMULATOR = {"tovractl_usage_errors",
                    "tools_answer_bad_command_lines_alike"}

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
    # In hex after 0x, as the ids print: the same id as its decimal.
    for first in ("0x2a", "42"):
        result, events = emulate(tovractl("--threads", "1"),
                                 ["--first-id", first])
        check(ops(events, "create")[0]["qos_id"] == "2a",
              first + ": " + describe(result, events))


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
    check("activate: not sent, since a step before it failed"
          in result.stdout.splitlines(), info)
    check(ops(events, "request") == [], info)
    check(len(ops(events, "delete")) == 1, info)


def case_two_clients_at_once():
    # Both hold until both are holding, so the sessions surely overlap.
    script = ('%(ctl)s --threads 11 --hold forever > "$0" & a=$!; '
              '%(ctl)s --threads 22 --hold forever > "$1" & b=$!; '
              + shell_wait('grep -q "^hold:" "$0" && grep -q "^hold:" "$1"') +
              '; kill -TERM $a $b; wait $a && wait $b')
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
              + shell_wait('grep -q "^hold:" "$0"') + '; '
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


def case_threaded_client():
    result, events = emulate([tool("tovra_threaded_client")], timeout=120)
    info = describe(result, events)
    check(result.returncode == 0, info)
    creates = ops(events, "create")
    check(len(creates) == 4, info)
    check(len({e["qos_id"] for e in creates}) == 4, info)
    check(all(e["violations"] == [] for e in events), info)
    check(all(e["leaked"] == [] for e in ops(events, "release")), info)


def case_tovractl_boosts_its_own_thread():
    # "self" is tovractl's own thread: a real one, the caller's own, so no
    # capability is needed and the driver raises it.
    result, events = emulate([tool("tovractl"), "--threads", "self,300"])
    info = describe(result, events)
    check(result.returncode == 0, info)
    request = ops(events, "request")[0]
    check(len(request["threads"]) == 2 and 300 in request["threads"], info)
    own = [t for t in request["threads"] if t != 300]
    check([c["thread"] for c in request["combined"]] == own, info)


def case_help_ranges_are_the_librarys():
    # The ranges tovractl --help states are the library's: the top of each
    # is accepted, one more is refused by the library (nothing sent).
    help_text = run([tool("tovractl"), "--help"]).stdout
    for option in ("hint", "cpu", "ddr"):
        stated = re.search(r"--%s N .*\((\d+) to (\d+)" % option, help_text)
        check(stated is not None, "no range for --%s in:\n%s" % (option,
                                                               help_text))
        top = int(stated.group(2))
        result, events = emulate([tool("tovractl"), "--" + option, str(top),
                                  "--threads", "self"])
        check(result.returncode == 0, "--%s %d: %s" % (option, top,
                                                     describe(result, events)))
        result, events = emulate([tool("tovractl"), "--" + option,
                                  str(top + 1), "--threads", "self"])
        info = "--%s %d: %s" % (option, top + 1, describe(result, events))
        check(result.returncode == 1, info)
        check("refused by the library" in result.stdout, info)
        check(ops(events, "request") == [], info)


def case_examples_run():
    # Each example boosts threads of its own: the IDs it prints are the ones
    # the request names, and every one of them is a live thread (the
    # emulator's "combined" lists only those).
    expected = {
        "tovra_example_c": (r"activated 3 threads: (\d+) (\d+) (\d+)$", 90, 100),
        "tovra_example_cxx": (r"activate: 0, threads (\d+),(\d+), cpu 60, "
                              r"ddr 0 \(0: the default\)$", 60, 50),
    }
    for example, (pattern, cpu, ddr) in expected.items():
        check(os.path.exists(tool(example)), "missing " + example)
        result, events = emulate([tool(example)])
        info = describe(result, events)
        check(result.returncode == 0, info)
        match = re.search(pattern, result.stdout, re.M)
        check(match is not None, info)
        printed = sorted(int(tid) for tid in match.groups())
        request = ops(events, "request")[0]
        check(request["threads"] == printed, info)
        check(sorted(c["thread"] for c in request["combined"]) == printed,
              info)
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
    # A process of COMMAND's with 1101 threads, more than any buffer of
    # tovractl's would hold: it takes the 32 lowest
    # IDs and says so. Pids and thread IDs are those of COMMAND's namespace,
    # so the process runs inside it and reports them itself.
    code = ("import json, os, subprocess, sys, threading\n"
            "stop = threading.Event()\n"
            "threads = [threading.Thread(target=stop.wait) for _ in range(1100)]\n"
            "[t.start() for t in threads]\n"
            "tids = sorted(int(t) for t in os.listdir('/proc/self/task'))\n"
            "ran = subprocess.run([sys.argv[1], '--pid', str(os.getpid())],\n"
            "                     capture_output=True, text=True)\n"
            "stop.set()\n"
            "print(json.dumps({'pid': os.getpid(), 'tids': tids,\n"
            "                  'rc': ran.returncode, 'out': ran.stdout}))\n")
    result, events = emulate([sys.executable, "-c", code, tool("tovractl")])
    info = describe(result, events)
    check(result.returncode == 0, info)
    seen = json.loads(result.stdout)
    check(seen["rc"] == 0 and len(seen["tids"]) == 1101, info)
    check("pid: process %d has 1101 threads and a set holds 32: taking the 32 "
          "lowest IDs" % seen["pid"] in seen["out"].splitlines(), info)
    check("threads: ok, 32 IDs in the set (0)" in seen["out"], info)
    sent = ops(events, "request")[0]["threads"]
    check(sent == seen["tids"][:32], "the 32 lowest: %s" % info)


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


def case_man_page_examples_run():
    # Every example of the tools' pages that runs the emulator runs as
    # written (one of the reader's own program aside), from a scratch folder.
    pages = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "man")
    examples = []
    for name in sorted(os.listdir(pages)):
        with open(os.path.join(pages, name)) as page:
            examples += [(name, line.strip()) for line in page
                         if line.startswith("tovra-emu run ")
                         and "./my-daemon" not in line]
    check(len(examples) >= 6, "found only %r" % examples)
    tools = os.path.abspath(os.path.dirname(tool("tovra-emu")))
    environment = dict(os.environ, PATH=tools + ":" + os.environ["PATH"])
    with tempfile.TemporaryDirectory() as scratch:
        for name, example in examples:
            result = run(["sh", "-c", example], timeout=60, cwd=scratch,
                         env=environment)
            check(result.returncode == 0, "%s: %s: %s" % (name, example,
                                                         result))
