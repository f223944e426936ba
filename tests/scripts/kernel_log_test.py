#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The kernel job's log check: each fault report's form is caught, at any
timestamp, and the boot's ordinary lines are not."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..",
                                "scripts", "ci", "kernel"))
import kernel_log  # noqa: E402

REPORTS = [
    "BUG: KASAN: use-after-free in tovra_ioctl+0x1d2/0x5a0 [tovra]",
    "kernel BUG at lib/list_debug.c:53!",
    "WARNING: CPU: 1 PID: 77 at drivers/misc/tovra.c:120 tovra_create+0x1",
    "Oops: 0000 [#1] PREEMPT SMP KASAN NOPTI",
    "UBSAN: array-index-out-of-bounds in drivers/misc/tovra.c:88:9",
    "kmemleak: 3 new suspected memory leaks (see /sys/kernel/debug/kmemleak)",
    "unreferenced object 0xffff888003a1c000 (size 192):",
    "WARNING: possible circular locking dependency detected",
    "INFO: task tovra_driver_st:91 blocked for more than 30 seconds.",
    "general protection fault, probably for non-canonical address 0xdead",
    "list_del corruption, ffff888003a1c000->next is LIST_POISON1",
    "refcount_t: underflow; use-after-free.",
    "BUG: sleeping function called from invalid context at mm/slab.h:742",
    "Call Trace:",
    "watchdog: BUG: soft lockup - CPU#1 stuck for 22s! [tovra_driver_st:83]",
    "CFI failure at __fput+0x8c/0x1f8 (target: tovra_release_mistyped+0x0/0x118 "
    "[tovra]; expected type: 0x8f07ca55)",
    "do_init_module: 'tovra'->init suspiciously returned 1, it should "
    "follow 0/-E convention",
]
CLEAN = [
    "calibrate_delay_direct() failed to get a good estimate for "
    "loops_per_jiffy.",
    "Calibrating delay loop (skipped), value calculated using timer "
    "frequency.. 4000.00 BogoMIPS (lpj=8000000)",
    "tovra: loading out-of-tree module taints kernel.",
    "KT ok host: a fault on the 2nd create only",
    "x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'",
    "kmemleak: Kernel memory leak detector initialized (mem pool available: "
    "15706)",
    "debug: unmapping init [mem 0xffffffff82a5e000-0xffffffff82dfffff]",
    "    expected: the text 'WARNING' in the output",
]


class KernelLogTest(unittest.TestCase):

    def test_each_report_is_found_bare_and_after_a_timestamp(self):
        for line in REPORTS:
            for prefix in ("", "[   12.345678] ", "[    3.100000][  T91] "):
                with self.subTest(line=prefix + line):
                    self.assertEqual(len(kernel_log.fault_reports(
                        "boot\n" + prefix + line + "\nmore\n")), 1)

    def test_ordinary_lines_are_not_reports(self):
        for line in CLEAN:
            with self.subTest(line=line):
                self.assertEqual(kernel_log.fault_reports(
                    "[    0.500000] " + line + "\n"), [])

    def test_a_report_inside_another_line_does_not_count(self):
        self.assertEqual(kernel_log.fault_reports(
            "KT FAIL host: step\n    saw BUG: in the output\n"), [])


if __name__ == "__main__":
    unittest.main()
