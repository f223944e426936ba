#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The README's list of expected skips is the tests' own: the same names,
each with the reason the tests give; and every expected skip the cases
raise is one of them."""
import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def readme_list(text):
    """{name: text} of the README's block between the expected-skips
    markers."""
    block = re.search(r"<!-- expected-skips:.*?-->\n(.*?)<!-- /expected-skips -->",
                      text, re.S).group(1)
    entries = {}
    for item in re.split(r"^- ", block, flags=re.M)[1:]:
        name, rest = re.match(r"\*\*(.+?)\*\*: (.*)", item, re.S).groups()
        entries[name] = " ".join(rest.split())
    return entries


class ExpectedSkipsTest(unittest.TestCase):
    def test_the_readme_lists_exactly_the_tests_expected_skips(self):
        with open(os.path.join(ROOT, "README.md")) as stream:
            listed = readme_list(stream.read())
        self.assertEqual(sorted(listed), sorted(harness.EXPECTED_SKIPS))
        for name, reason in harness.EXPECTED_SKIPS.items():
            with self.subTest(name):
                self.assertTrue(listed[name].startswith(reason), listed[name])

    def test_every_expected_skip_raised_is_listed(self):
        folder = os.path.join(ROOT, "tests", "e2e")
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(folder, name)) as stream:
                source = stream.read()
            # Every expected skip is named by a string: True or a name
            # held in a variable would slip past the list.
            for kind in re.findall(r"expected=(\"[^\"]*\"|[A-Za-z]\w*)", source):
                if kind in ("None", "ITS"):
                    continue
                with self.subTest(file=name, kind=kind):
                    self.assertRegex(kind, r'^"[^"]+"$')
                    self.assertIn(kind.strip('"'), harness.EXPECTED_SKIPS)

    def test_an_unlisted_name_is_refused(self):
        with self.assertRaises(ValueError):
            harness.Skip("why", expected="a skip nobody listed")


if __name__ == "__main__":
    unittest.main()
