#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The GKI import check: an import outside the recorded KMI fails it, by
name; what a kernel's configuration adds passes only where its GKI
counterpart is recorded."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "kernel", "check-gki-imports.py")


def run(imports, symbols=None):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "imports")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(imports) + "\n")
        command = [sys.executable, SCRIPT, "--imports", path]
        if symbols is not None:
            table = os.path.join(work, "symbols.txt")
            with open(table, "w", encoding="utf-8") as f:
                f.write(symbols)
            command += ["--symbols", table]
        return subprocess.run(command, capture_output=True, text=True)


class GkiImportsTest(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            # imports, status, text on stderr
            (["kfree", "sched_setattr_nocheck", "xa_set_mark"], 0, ""),
            # the debug kernel's own names, with their GKI counterparts
            (["mutex_lock_nested", "__asan_report_load8_noabort",
              "__ubsan_handle_out_of_bounds", "_copy_from_user",
              "queued_spin_lock_slowpath", "__cond_resched"], 0, ""),
            # what seq_escape_str() calls, which no list read has
            (["kfree", "seq_escape_mem"], 1, "imports seq_escape_mem,"),
            # a prefix matches only at the start
            (["x__asan_report"], 1, "imports x__asan_report,"),
        ]
        for imports, status, text in cases:
            with self.subTest(imports=imports):
                result = run(imports)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)

    def test_every_unknown_import_is_named(self):
        result = run(["seq_escape_mem", "kfree", "vfs_read"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("seq_escape_mem", result.stderr)
        self.assertIn("vfs_read", result.stderr)
        self.assertNotIn("imports kfree", result.stderr)

    def test_a_counterpart_outside_the_kmi_is_refused(self):
        symbols = "[kmi]\nkfree qcom\n[build-specific]\nmutex_lock_nested mutex_lock lockdep\n"
        result = run(["kfree"], symbols)
        self.assertEqual(result.returncode, 1)
        self.assertIn("mutex_lock, which [kmi] does not have", result.stderr)


if __name__ == "__main__":
    unittest.main()
