#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The API-level check: a call of a function bionic added after API 33, in a
source or as a binary's import, fails it with its name; a mention in a
comment and an older function do not."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "device", "check-api-level.py")


def check(*args):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True,
                          text=True)


class ApiLevelTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as stream:
            stream.write(text)
        return path

    def test_sources(self):
        cases = [
            ("const char* n = strerrorname_np(e);\n", 1, "calls strerrorname_np, "
             "which bionic has from API 35"),
            ("int r = close_range (3, ~0U, 0);\n", 1, "calls close_range"),
            ("// strerrorname_np(e) is glibc's\nconst char* t = strerror(e);\n",
             0, ""),
            ("const char* t = strerror(e);\n", 0, ""),
        ]
        for text, status, message in cases:
            with self.subTest(text=text):
                result = check("--source", self.write("a.cpp", text))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)

    def test_binary_imports(self):
        source = self.write("b.c", "#define _GNU_SOURCE\n#include <string.h>\n"
                            "const char* f(int e) { return strerrorname_np(e); }\n")
        obj = os.path.join(self.folder.name, "b.o")
        subprocess.run(["cc", "-c", source, "-o", obj], check=True)
        result = check("--binary", obj)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("imports strerrorname_np", result.stderr)


if __name__ == "__main__":
    unittest.main()
