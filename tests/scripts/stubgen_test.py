#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The stub generator: which symbols of a map a vendor module on arm64 at
API 33 may link, under which version, and that a map it cannot read fails
by its place."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts", "device"))
import stubgen  # noqa: E402

MAP = """\
# A line of its own is prose, whatever it says: introduced=99
LIB {
  global:
    plain;
    at_33; # introduced=33
    at_34; # introduced=34
    at_tiramisu; # introduced=Tiramisu
    at_s; # introduced=S
    late_elsewhere; # introduced=99 introduced-arm64=21
    early_elsewhere; # introduced=21 introduced-arm64=34
    arch_tag_first; # introduced-arm64=21 introduced=99
    arm_only; # arm x86
    arm64_only; # arm64
    for_vendors; # llndk
    for_apexes; # apex
    for_both; # apex llndk
    system_api; # systemapi
    platform_only; # platform-only
    not_yet; # future
    a_variable; # var
    a_weak_one; # weak
    late_version; # versioned=34
    typo_arch; # introduced-x64_64=28
    used_by; # Used by libcutils, libselinux
  local:
    *;
};

LIB_U { # introduced=34
  global:
    in_a_later_version;
} LIB;

LIB_T { # introduced=33
  global:
    in_version_t;
} LIB;

LIB_ARM { # arm
  global:
    in_an_arm_version;
};

LIB_PRIVATE {
  global:
    private_one;
};

LIB_PLATFORM {
  global:
    platform_one;
};
"""


class StubTest(unittest.TestCase):

    def stubbed(self, text=MAP, api=33):
        return {s.name: s for s in
                stubgen.stub(stubgen.parse(text, "t.map"), "arm64", api, "t.map")}

    def test_what_a_vendor_module_at_33_sees(self):
        names = self.stubbed()
        cases = [  # symbol, in the stub
            ("plain", True), ("at_33", True), ("at_34", False),
            ("at_tiramisu", True), ("at_s", True),
            ("late_elsewhere", True), ("early_elsewhere", False),
            ("arch_tag_first", True),
            ("arm_only", False), ("arm64_only", True),
            ("for_vendors", True), ("for_apexes", False), ("for_both", True),
            ("system_api", False), ("platform_only", False), ("not_yet", False),
            ("typo_arch", True), ("used_by", True),
            ("in_a_later_version", False), ("in_version_t", True),
            ("in_an_arm_version", False), ("private_one", False),
            ("platform_one", False),
        ]
        for name, present in cases:
            with self.subTest(name):
                self.assertEqual(name in names, present)

    def test_a_later_level_sees_what_came_later(self):
        names = self.stubbed(api=34)
        self.assertIn("at_34", names)
        self.assertIn("early_elsewhere", names)
        self.assertIn("in_a_later_version", names)
        self.assertEqual(names["in_a_later_version"].version, "LIB_U")

    def test_versions_kinds_and_unversioned_symbols(self):
        names = self.stubbed()
        self.assertEqual(names["plain"].version, "LIB")
        self.assertEqual(names["in_version_t"].version, "LIB_T")
        self.assertIsNone(names["late_version"].version)
        self.assertEqual(self.stubbed(api=34)["late_version"].version, "LIB")
        self.assertTrue(names["a_variable"].is_var)
        self.assertFalse(names["plain"].is_var)
        self.assertTrue(names["a_weak_one"].is_weak)

    def test_source_and_version_script(self):
        symbols = list(self.stubbed().values())
        source = stubgen.source(symbols)
        self.assertIn("void plain(void) {}", source)
        self.assertIn("int a_variable = 0;", source)
        self.assertIn("__attribute__((weak)) void a_weak_one(void) {}", source)
        script = stubgen.version_script(symbols)
        self.assertIn("LIB {\n  global:\n    plain;\n", script)
        self.assertIn("LIB_T {\n  global:\n    in_version_t;\n};", script)
        # An unversioned symbol is named by no version and nothing is hidden.
        self.assertNotIn("late_version", script)
        self.assertNotIn("local", script)

    def test_a_map_it_cannot_read_fails_by_its_place(self):
        cases = [
            ("LIB {\n  global:\n    f; # introduced=Zebra\n};\n", "t.map: f: unknown API level 'Zebra'"),
            ("LIB {\n  global:\n    f; # introduce=21\n};\n", "t.map:3: unknown tag 'introduce=21'"),
            ("LIB {\n  global:\n    f(x);\n};\n", "t.map:3: expected a symbol"),
            ("LIB {\n  global:\n    f;\n", "t.map: version LIB is not closed"),
            ("f;\n", "t.map:1: expected a version"),
        ]
        for text, message in cases:
            with self.subTest(message):
                with self.assertRaises(stubgen.MapError) as raised:
                    self.stubbed(text)
                self.assertIn(message, str(raised.exception))


class PlatformTest(unittest.TestCase):

    def test_a_named_folder_that_is_no_platform_fails_the_build(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "bionic"))
            result = subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts/device/device-build.py"),
                 "--android-platform", folder, "--out", os.path.join(folder, "out")],
                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"--android-platform names {folder}, which is no Android "
                      "platform: it lacks bionic/libc/libc.map.txt", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_none_found_is_none(self):
        import android_platform
        with tempfile.TemporaryDirectory() as folder:
            environment = os.environ.pop(android_platform.ENVIRONMENT, None)
            try:
                self.assertIsNone(android_platform.locate(
                    None, default=os.path.join(folder, "android")))
            finally:
                if environment is not None:
                    os.environ[android_platform.ENVIRONMENT] = environment


if __name__ == "__main__":
    unittest.main()
