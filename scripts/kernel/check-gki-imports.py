#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that a build of the module imports only what an android14-6.1 GKI
kernel exports to vendor modules.

  check-gki-imports.py MODULE.ko...
  check-gki-imports.py --imports FILE   one import per line, as from nm -u

Each import must be in the [kmi] part of gki-android14-6.1-symbols.txt, or be
one its kernel's configuration adds, whose GKI counterpart is there. Exits 1
naming every other import."""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SYMBOLS = os.path.join(HERE, "gki-android14-6.1-symbols.txt")


def read_symbols(path):
    """Returns ({kmi symbol: list}, [(pattern, gki name or None)])."""
    kmi, specific, part = {}, [], None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                part = line
                continue
            fields = line.split()
            if part == "[kmi]" and len(fields) == 2:
                kmi[fields[0]] = fields[1]
            elif part == "[build-specific]" and len(fields) >= 2:
                specific.append((fields[0], None if fields[1] == "-" else fields[1]))
            else:
                raise SystemExit("%s:%d: cannot read %r" % (path, number, line))
    for pattern, gki in specific:
        if gki is not None and gki not in kmi:
            raise SystemExit("%s: %s stands for %s, which [kmi] does not have"
                             % (path, pattern, gki))
    return kmi, specific


def build_specific(name, specific):
    """Whether a kernel's configuration adds NAME (its counterpart, if any,
    was checked against the KMI when the file was read)."""
    return any(name.startswith(pattern[:-1]) if pattern.endswith("*")
               else name == pattern for pattern, _ in specific)


def module_imports(path):
    out = subprocess.run(["nm", "-u", path], check=True, capture_output=True,
                         text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def check(label, imports, kmi, specific):
    """Returns the lines that name imports outside the KMI."""
    problems = []
    for name in sorted(set(imports)):
        if name not in kmi and not build_specific(name, specific):
            problems.append("%s imports %s, which is not in the android14-6.1 "
                            "KMI as recorded" % (label, name))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("modules", nargs="*")
    parser.add_argument("--imports", help="a file of imports instead of a module")
    parser.add_argument("--symbols", default=DEFAULT_SYMBOLS)
    args = parser.parse_args()
    if not args.modules and not args.imports:
        parser.error("give a module or --imports")
    kmi, specific = read_symbols(args.symbols)
    sources = [(m, module_imports(m)) for m in args.modules]
    if args.imports:
        with open(args.imports, encoding="utf-8") as f:
            sources.append((args.imports, [l.strip() for l in f if l.strip()]))
    problems = []
    for label, imports in sources:
        found = check(label, imports, kmi, specific)
        problems += found
        if not found:
            print("%s: %d imports, all in the android14-6.1 KMI"
                  % (label, len(set(imports))))
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        print("look each up in the branch's android/abi_gki_aarch64_* lists; "
              "add it to %s with the list it is in, or stop using it"
              % os.path.relpath(args.symbols), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
