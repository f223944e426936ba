# SPDX-License-Identifier: Apache-2.0
"""tovra-driver-check against the emulator, the emulator's own protocol
checker, and the table of protocol cases shared with the reference driver."""
import os

from harness import check, describe, emulate, ops, run, tool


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
