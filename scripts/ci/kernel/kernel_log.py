# SPDX-License-Identifier: Apache-2.0
"""The kernel's own fault reports in a console log, by their exact forms.

A report starts a line (after the printk timestamp and an optional caller
id such as "[    T1]"); words inside other messages, like loops_per_jiffy,
are not reports.
"""
import re

_PREFIX = r"^(?:\[\s*\d+\.\d+\]\s*)?(?:\[\s*[TC]\d+\]\s*)?"
_REPORTS = [
    r"BUG:",
    r"kernel BUG at\b",
    r"WARNING:",
    r"Oops:",
    r"Oops\b",
    r"KASAN:",
    r"UBSAN:",
    r"kmemleak: \d+ new suspected memory leaks",
    r"unreferenced object 0x[0-9a-f]+",
    r"WARNING: possible circular locking dependency detected",
    r"WARNING: possible recursive locking detected",
    r"INFO: task \S+ blocked for more than",
    r"INFO: rcu_\w+ (?:self-)?detected stall",
    r"general protection fault\b",
    r"list_(?:add|del) corruption\b",
    r"refcount_t: ",
    r"BUG: sleeping function called from invalid context",
    r"Kernel panic\b",
    r"CFI failure at\b",
    r"watchdog: BUG: soft lockup\b",
    r"Call [Tt]race:",
    r"do_init_module: '\S+'->init suspiciously returned",
]
REPORT = re.compile(_PREFIX + r"(?:" + "|".join(_REPORTS) + r")", re.MULTILINE)


def fault_reports(text):
    """The lines of `text` that are the kernel's fault reports."""
    return [match.group(0).strip() + text[match.end():].split("\n", 1)[0]
            for match in REPORT.finditer(text)]
