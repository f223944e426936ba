# SPDX-License-Identifier: Apache-2.0
"""tovra-driver-check against the emulator, the emulator's own protocol
checker, and the table of protocol cases shared with the reference driver."""
import os
import re

from harness import (check, describe, emulate, ops, run,
                     run_emulator_as_nobody, tool)


DRIVER_CHECK_FAULTS = [
    # (tovra-emu options, {required check that must fail: its whole line
    # after the name})
    ([], {}),
    (["--fail", "request=EINVAL"], {
        "a sound request is accepted":
            "refused; boosts 50/30, 1 thread: refused: Invalid argument (22)"}),
    (["--fail", "delete=EIO"], {
        "delete is accepted": "refused; refused: Input/output error (5)"}),
    (["--fail", "create=EPERM"], {
        "create gives an id": "create refused: Operation not permitted (1)"}),
    # Refused cleanup deletes, in any check, recommended ones included.
    (["--fail", "delete=EIO@1", "--fail", "delete=EIO@2", "--fail",
      "delete=EIO@12"], {
        "deletes of the checker's own ids are accepted":
            "a delete of a live id was refused; 3 of 17 refused; "
            # Id 1 went to the checker's first look at the node.
            "create gives an id: delete of 2 refused: Input/output error (5)"}),
    # One create that fails late, inside a recommended check.
    (["--fail", "create=EBUSY@14"], {
        "every create gives an id":
            "a create failed; 1 of 21 failed; create refused: Device or "
            "resource busy (16)"}),
]


def case_driver_check_passes_and_names_what_fails():
    for options, must_fail in DRIVER_CHECK_FAULTS:
        result, events = emulate([tool("tovra-driver-check")], options)
        info = "%s: %s" % (options, describe(result, events))
        lines = result.stdout.splitlines()
        check(len(lines) >= 22 and lines[-1].startswith("/dev/tovra: "), info)
        failed = {line.split(None, 2)[2].split(": ", 1)[0]:
                  line.split(None, 2)[2].split(": ", 1)[1]
                  for line in lines[:-1] if line.startswith("FAIL  required")}
        for name, detail in must_fail.items():
            check(failed.get(name, "").startswith(detail),
                  "%s: wanted '%s: %s'" % (info, name, detail))
        check(result.returncode == (1 if must_fail else 0), info)
        if not must_fail:
            # Only the owner rule may be left unchecked: as root the checker
            # holds CAP_SYS_NICE.
            skipped = [l for l in lines if l.startswith("SKIP")]
            check(not any(line.startswith("FAIL") for line in lines), info)
            check(all("needs CAP_SYS_NICE" in l for l in skipped) and
                  (len(skipped) == 1) == (os.geteuid() == 0), info)


def case_driver_check_wants_einval_for_each_malformed_record():
    # A driver that refuses every request, but with EIO: each malformed
    # record is refused, yet not as the protocol says.
    result, events = emulate([tool("tovra-driver-check")],
                             ["--fail", "request=EIO"])
    info = describe(result, events)
    malformed = [l for l in result.stdout.splitlines()
                 if "malformed record is refused: " in l]
    check(len(malformed) >= 6, info)
    for line in malformed:
        check(line.startswith("FAIL  recommended") and
              line.endswith(": refused, but not with EINVAL; refused: "
                            "Input/output error (5)"), line + "\n" + info)
    check(result.returncode == 1, info)


def case_driver_check_exit_statuses_agree_with_the_docs():
    # The one table of exit statuses, in the driver protocol, and --help
    # name the same statuses; the other pages only link to the table.
    docs = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir,
                        "docs")
    with open(os.path.join(docs, "driver-protocol.md")) as stream:
        protocol = stream.read()
    table = protocol.split('<a id="checker-exit-status"></a>', 1)[1]
    table = table.split("\n\n", 2)[1]
    documented = sorted(int(m) for m in re.findall(r"^\| (\d) \|", table,
                                                   re.M))
    help_text = run([tool("tovra-driver-check"), "--help"]).stdout
    exit_part = help_text.split("Exit status:", 1)[1].split(".", 1)[0]
    stated = sorted(int(m) for m in re.findall(r"\b(\d) (?:when|on)\b",
                                                exit_part))
    check(documented == stated == [0, 1, 2, 3],
          "driver-protocol.md: %s, --help: %s" % (documented, stated))
    with open(os.path.join(docs, "emulator.md")) as stream:
        check("driver-protocol.md#checker-exit-status" in stream.read(),
              "emulator.md does not link to the table")


def case_driver_check_on_a_node_without_the_protocol_says_so_once():
    # /dev/null opens and answers every ioctl with ENOTTY: one line says
    # that it knows no create, and no check runs to fail alike.
    result = run([tool("tovra-driver-check"), "--node", "/dev/null"])
    info = str(result)
    check(result.returncode == 1, info)
    lines = result.stdout.splitlines()
    check(len(lines) == 2, info)
    check(lines[0].startswith("FAIL  required     create gives an id: ENOTTY: "
                              "/dev/null does not know the protocol's create "
                              "command (0x80085100)"), info)
    check(lines[1] == "/dev/null: not a tovra driver; no other check ran",
          info)


def case_driver_check_without_a_driver_runs_no_check():
    # A node that cannot be opened is no driver: the reason, and no check.
    cases = [
        ([tool("tovra-driver-check"), "--node", "/no/such/node"], None,
         "cannot open /no/such/node: No such file or directory"),
        ([tool("tovra-driver-check")], ["--fail", "open=EACCES"],
         "cannot open /dev/tovra: Permission denied"),
    ]
    for argv, options, reason in cases:
        if options is None:
            result = run(argv)
        else:
            result, _ = emulate(argv, options)
        lines = result.stdout.splitlines()
        check(result.returncode == 3, str(result))
        check(lines[0] == reason, "%r: %s" % (reason, result))
        check(len(lines) == 2 and lines[1].endswith(
            ": no driver to check; no check ran"), str(result))
        check(not any(l.startswith(("pass", "FAIL")) for l in lines),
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


# Cases of tools/protocol_cases.h and a violation the emulator names.
MALFORMED = {
    "descending": "threads[1] is not above the entry before it",
    "duplicate": "threads[2] is not above the entry before it",
    "negative": "threads[0] is negative",
    "cpu-101": "cpu_boost 101 is above 100",
    "count-33": "thread_count 33 is above 32",
    "tail-not-zero": "threads[5] after the valid entries is not zero",
    "reserved-1": "reserved is not zero",
    "unknown-id": "is not alive on this file",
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


def case_driver_check_as_another_user_checks_the_owner_rule():
    # As uid 65534 the checker holds no CAP_SYS_NICE: the emulator must
    # refuse a request naming another process's thread, and the check that
    # root leaves unrun passes.
    result = run_emulator_as_nobody("run", "--events", os.devnull, "--",
                                    tool("tovra-driver-check"))
    info = str(result)
    check(result.returncode == 0, info)
    check("pass  recommended  another process's thread needs CAP_SYS_NICE"
          in result.stdout, info)
    check("not run" not in result.stdout, info)
