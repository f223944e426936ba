#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end tests: the shipped libtovra.so, through tovractl and test
clients, against tovra-emu through the real kernel path (FUSE ioctls).

Usage: e2e.py --bin-dir DIR CASE   (or --list: each case and its CTest
       timeout)
Exit status: 0 passed, 1 failed, 77 skipped (a failure when CI=true).

The cases live in a file per concern; harness.py holds what they share.
"""
import argparse
import sys

import driver_check_cases
import harness
import harness_cases
import lifecycle_cases
import namespace_cases
import signal_cases
import tovractl_cases
import tracing_cases

CASE_MODULES = (tovractl_cases, lifecycle_cases, namespace_cases,
                tracing_cases, driver_check_cases, signal_cases, harness_cases)


def main():
    cases, without_emulator = harness.collect_cases(CASE_MODULES)
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", choices=sorted(cases))
    args = parser.parse_args()
    if args.list:
        print("\n".join("%s %d" % (name, harness.case_seconds(cases[name]) + 10)
                        for name in sorted(cases)))
        return 0
    if args.case is None or args.bin_dir is None:
        parser.error("give --bin-dir and a CASE, or --list")
    return harness.run_one_case(cases[args.case],
                                args.case not in without_emulator,
                                args.bin_dir)


if __name__ == "__main__":
    sys.exit(main())
