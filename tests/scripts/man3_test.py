#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The section 3 pages come from each declaration's own comment: every NAME
line describes its own symbol, no page carries header text (#define,
#include, namespace) outside its SYNOPSIS, and SYNOPSIS keeps extern.
Usage: man3_test.py [GENERATOR]   (default scripts/docs/gen-man3.py)"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
GENERATOR = os.path.join(ROOT, "scripts/docs/gen-man3.py")

# What each symbol's NAME line must speak of.
NAMES = {
    "gLogLevel": "log switch",
    "TovraQoS_createQoS": "constructs a session",
    "TovraQoS_deleteQoS": "releases the handle",
    "TovraQoS_activateQoS": "whole state",
    "TovraQoS_setScenarioHint": "scenario hint",
    "TovraQoS_setDDRBoostValue": "DDR boost",
    "TovraQoS_setCPUBoostValue": "CPU boost",
    "TovraQoS_getDDRBoostValue": "DDR boost",
    "TovraQoS_getCPUBoostValue": "CPU boost",
    "TovraQoS_setThread": "Adds one thread",
    "TovraQoS_unsetThread": "Removes one thread",
    "TovraQoS_setThreads": "Adds count",
    "TovraQoS_unsetThreads": "Removes count",
    "TovraQoS_getThreadCount": "number of thread IDs",
}


class Man3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, GENERATOR,
                        os.path.join(ROOT, "include/tovra/tovra_qos.h"),
                        cls.folder.name, "1.0.0"], check=True)
        cls.pages = {}
        for name in NAMES:
            with open(os.path.join(cls.folder.name, name + ".3")) as stream:
                cls.pages[name] = stream.read()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_name_lines_describe_their_own_symbol(self):
        for name, words in NAMES.items():
            with self.subTest(name):
                line = re.search(r"^\.SH NAME\n(.*)$", self.pages[name], re.M).group(1)
                self.assertTrue(line.startswith(name + r" \- "), line)
                self.assertIn(words, line)

    def test_no_header_text_outside_the_synopsis(self):
        for name, text in self.pages.items():
            with self.subTest(name):
                body = re.sub(r"\.SH SYNOPSIS\n.*?\.fi\n", "", text, flags=re.S)
                for fragment in ("#define", "#include", "namespace", "#ifdef"):
                    self.assertNotIn(fragment, body)

    def test_see_also_is_a_plain_list(self):
        with open(os.path.join(self.folder.name, "libtovra.3")) as stream:
            overview = stream.read()
        see_also = overview.split(".SH SEE ALSO\n", 1)[1].strip().split("\n")
        for line in see_also[:-1]:
            self.assertRegex(line, r"^\.BR [\w-]+ \(\d\),$")
        self.assertRegex(see_also[-1], r"^\.BR [\w-]+ \(\d\)$")
        for text in self.pages.values():
            self.assertIn(".nh\n", text, "names are not hyphenated")

    def test_log_lines_read_as_they_are_printed(self):
        # A reader sees "request qos fail(text)", not a format string.
        for name, text in self.pages.items():
            with self.subTest(name):
                body = re.sub(r"\.SH SYNOPSIS\n.*?\.fi\n", "", text, flags=re.S)
                self.assertNotRegex(body, r'"[^"]*%[a-z]')
                self.assertNotRegex(body, r'\\en"')
        self.assertIn('"request qos fail(\\fItext\\fP)"',
                      self.pages["TovraQoS_activateQoS"])

    def test_errors_list_each_failure_of_the_return_value(self):
        errors = self.pages["TovraQoS_activateQoS"].split(".SH ERRORS\n", 1)[1]
        errors = errors.split(".SH ", 1)[0]
        self.assertEqual(re.findall(r"^\.B (.*)$", errors, re.M),
                         ["QOS_ERR_BAD_FD (-9)", "QOS_ERR_INVALID (-22)",
                          "errno > 0"])
        # A function that cannot fail has no ERRORS.
        self.assertNotIn(".SH ERRORS", self.pages["TovraQoS_getThreadCount"])

    def test_the_overview_has_the_readmes_example(self):
        with open(os.path.join(self.folder.name, "libtovra.3")) as stream:
            overview = stream.read()
        example = overview.split(".SH EXAMPLES\n", 1)[1].split(".SH ", 1)[0]
        self.assertIn("TovraQoS_activateQoS(qos);", example)

    def test_synopsis_keeps_extern(self):
        self.assertIn(".B extern int gLogLevel;", self.pages["gLogLevel"])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        GENERATOR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
