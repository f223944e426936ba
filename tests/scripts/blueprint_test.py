#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The device build's Blueprint reader: what bpfmt rejects is an error with
its place, every property it does not model is named, and the real
Android.bp reads as Soong would merge it."""
import os
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "device"))
import blueprint  # noqa: E402

GOOD = """\
cc_defaults {
    name: "d",
    cflags: ["-Wall"],
}

cc_library_shared {
    name: "lib",
    defaults: ["d"],
    srcs: [
        "a.cpp",
        "b.cpp",
    ],
    cflags: ["-fno-plt"],
    target: {
        android: { shared_libs: ["libcutils"] },
        linux_glibc: { shared_libs: ["libhost"] },
    },
}
"""

# (name, text, message fragment, line, column)
BAD = [
    ("missing comma in a list", 'cc_binary {\n    name: "x",\n    srcs: ["a.c" "b.c"],\n}\n',
     "expected ',' or ']'", 3, 18),
    ("missing comma between properties", 'cc_binary {\n    name: "x"\n    srcs: ["a.c"],\n}\n',
     "expected ',' or '}'", 3, 5),
    ("a string where a list is needed", 'cc_binary {\n    name: "x",\n    srcs: "a.c",\n}\n',
     "'srcs' must be a list", 3, 5),
    ("a number in a list of strings", 'cc_binary {\n    name: "x",\n    cflags: [1],\n}\n',
     "'cflags' must hold strings", 3, 14),
    ("a property set twice", 'cc_binary {\n    name: "x",\n    name: "y",\n}\n',
     "set twice", 3, 5),
    ("a module defined twice", 'cc_binary { name: "x" }\ncc_test { name: "x" }\n',
     "defined twice", 2, 11),
    ("arch", 'cc_binary {\n    name: "x",\n    arch: { arm64: { cflags: ["-O3"] } },\n}\n',
     "'arch' is not modelled", 3, 5),
    ("multilib", 'cc_binary {\n    name: "x",\n    multilib: { lib64: {} },\n}\n',
     "'multilib' is not modelled", 3, 5),
    ("another target", 'cc_binary {\n    name: "x",\n    target: { host: { cflags: [] } },\n}\n',
     "target 'host' is not modelled", 3, 15),
    ("an unknown property", 'cc_binary {\n    name: "x",\n    sanitize: { cfi: true },\n}\n',
     "'sanitize' is not modelled", 3, 5),
    ("a source above the tree", 'cc_binary {\n    name: "x",\n    srcs: ["../outside.c"],\n}\n',
     "outside the tree", 3, 5),
    ("an absolute source", 'cc_binary {\n    name: "x",\n    srcs: ["/etc/passwd"],\n}\n',
     "outside the tree", 3, 5),
    ("a variable", 'cc_binary {\n    name: "x",\n    srcs: my_sources,\n}\n',
     "variables", 3, 11),
    ("an unknown module type", 'java_library { name: "x" }\n',
     "'java_library' is not modelled", 1, 1),
    ("unterminated", 'cc_binary {\n    name: "x",\n',
     "expected", 3, 1),
    ("defaults that do not exist", 'cc_binary {\n    name: "x",\n    defaults: ["nope"],\n}\n',
     "no cc_defaults", 1, 1),
]


class BlueprintTest(unittest.TestCase):
    def test_good_file_merges_as_soong_does(self):
        modules = blueprint.parse(GOOD, "Android.bp", ROOT)
        kind, lib = modules["lib"]
        self.assertEqual(kind, "cc_library_shared")
        self.assertEqual(lib["cflags"], ["-Wall", "-fno-plt"])
        self.assertEqual(lib["srcs"], ["a.cpp", "b.cpp"])
        self.assertEqual(lib["shared_libs"], ["libcutils"], "android merged, host not")
        self.assertNotIn("target", lib)

    def test_each_fault_is_an_error_at_its_place(self):
        for name, text, fragment, line, column in BAD:
            with self.subTest(name):
                with self.assertRaises(blueprint.BlueprintError) as caught:
                    blueprint.parse(text, "Android.bp", ROOT)
                message = str(caught.exception)
                self.assertIn(fragment, message)
                self.assertTrue(message.startswith("Android.bp:%d:%d: " % (line, column)),
                                message)

    def test_reads_utf8(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Android.bp")
            with open(path, "w", encoding="utf-8") as stream:
                stream.write('// Größe\ncc_binary {\n    name: "naïve",\n}\n')
            self.assertIn("naïve", blueprint.load(path))

    def test_the_project_android_bp(self):
        modules = blueprint.load(os.path.join(ROOT, "Android.bp"), ROOT)
        _, library = modules["libtovra"]
        self.assertIn("src/tovra_qos_activation.cpp", library["srcs"])
        self.assertIn("libcutils", library["shared_libs"])

    def test_device_build_reports_without_a_traceback(self):
        import subprocess
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Android.bp")
            with open(path, "w") as stream:
                stream.write('cc_binary { name: "x" srcs: [] }\n')
            result = subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts/device/device-build.py"),
                 "--blueprint", path, "--parse-only"],
                capture_output=True, text=True)
            self.assertEqual(result.returncode, 1)
            self.assertNotIn("Traceback", result.stderr)
            self.assertRegex(result.stderr, r"Android.bp:1:23: expected ',' or '}'")


if __name__ == "__main__":
    unittest.main()
