#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Nothing that goes on a device uses a libc function newer than Android 13
(API 33): no device source calls one, and no device binary imports one.

The functions are bionic-after-api33.txt beside this script. Device sources
are every source of Android.bp's device modules and the project's headers
they include; device binaries are what device-build.py built (the device
form links glibc, so names are compared, not symbol versions).

Usage: check-api-level.py [--out DIR] [--blueprint FILE]
                          [--source FILE...] [--binary FILE...]
With --source or --binary, only those are checked (for the check's tests).
Exit status 0 when nothing is newer than API 33, 1 otherwise.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import blueprint  # noqa: E402

DEVICE_KINDS = {"cc_library_shared", "cc_binary", "cc_test"}
# LLVM's nm reads the arm64 binaries; the host's does for host objects.
NM = shutil.which("llvm-nm-14") or "nm"
HEADER_DIRS = ["include", "src", "tests/fakes", "tools"]


def newer_functions():
    functions = {}
    with open(os.path.join(HERE, "bionic-after-api33.txt")) as stream:
        for line in stream:
            if line.strip() and not line.startswith("#"):
                name, level = line.split()
                functions[name] = int(level)
    return functions


def calls_in_source(path, functions):
    """(line, name) of each call of a newer function, comments left out."""
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = re.sub(r"//.*|/\*.*?\*/", "", line)
        for name in re.findall(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", code):
            if name in functions:
                found.append((number, name))
    return found


def imports_of(binary, functions):
    # A linked binary's imports are its dynamic symbols; an object has only
    # its own table.
    table = [] if binary.endswith(".o") else ["-D"]
    out = subprocess.run([NM, "-u"] + table + [binary],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("check-api-level: %s %s: %s" % (NM, binary, out.stderr))
    names = {line.split()[-1].split("@")[0] for line in out.stdout.splitlines()
             if line.strip()}
    return sorted(names & set(functions))


def device_sources(blueprint_path):
    modules = blueprint.load(blueprint_path, ROOT)
    sources = set()
    for kind, module in modules.values():
        if kind in DEVICE_KINDS:
            sources.update(os.path.join(ROOT, s) for s in module.get("srcs", []))
    for folder in HEADER_DIRS:
        sources.update(glob.glob(os.path.join(ROOT, folder, "**", "*.h"),
                                 recursive=True))
    return sorted(sources)


def device_binaries(out):
    binaries = [os.path.join(out, form, "libtovra.so")
                for form in ("module", "no-exceptions")]
    binaries += [os.path.join(out, "tests", "libtovra_unit_tests"),
                 os.path.join(out, "examples", "tovra_example_cxx")]
    binaries += sorted(glob.glob(os.path.join(out, "android", "**", "*.o"),
                                 recursive=True))
    missing = [b for b in binaries if not os.path.exists(b)]
    if missing:
        sys.exit("check-api-level: not built (run device-build.py): " +
                 ", ".join(missing))
    return binaries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "build/device"))
    parser.add_argument("--blueprint", default=os.path.join(ROOT, "Android.bp"))
    parser.add_argument("--source", action="append")
    parser.add_argument("--binary", action="append")
    args = parser.parse_args()
    functions = newer_functions()
    only = args.source is not None or args.binary is not None
    sources = args.source or ([] if only else device_sources(args.blueprint))
    binaries = args.binary or ([] if only else device_binaries(args.out))
    problems = []
    for source in sources:
        for line, name in calls_in_source(source, functions):
            problems.append("%s:%d: calls %s, which bionic has from API %d" %
                            (os.path.relpath(source, ROOT), line, name,
                             functions[name]))
    for binary in binaries:
        for name in imports_of(binary, functions):
            problems.append("%s imports %s, which bionic has from API %d" %
                            (os.path.relpath(binary, ROOT), name,
                             functions[name]))
    for problem in problems:
        print("check-api-level: " + problem, file=sys.stderr)
    if problems:
        print("check-api-level: a device runs Android 13 (API 33) or later; "
              "use the project's own helpers (tools/errno_name.h)",
              file=sys.stderr)
        return 1
    print("check-api-level: %d sources and %d binaries use nothing newer than "
          "API 33" % (len(sources), len(binaries)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
