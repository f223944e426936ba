#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the code blocks of the documentation that are marked to be tested,
against an installed package, as a reader would use them:

  <!-- doc-test: compile -->   C or C++: compiled (-c) through pkg-config
  <!-- doc-test: run -->       C or C++: built through pkg-config with an
                               rpath, and run under the installed tovra-emu
  <!-- doc-test: shell -->     shell: run as written with PREFIX/bin on PATH,
                               in a scratch folder; every command must
                               succeed
  <!-- doc-test: shell N -->   the same, where the last command is shown
                               failing on purpose with status N
  <!-- doc-test: manual WHY --> not run here, for the reason WHY (a device,
                               a guest, the running kernel's headers)

The marker is the line right before the block's opening fence. Every shell
block (sh, bash, console) must have one: an unmarked block fails, so that
no command in the docs goes untried by accident. Shell blocks run as from
the source tree: the scratch folder has the tree's scripts/ in it.
Usage: doc_blocks.py PREFIX FILE...
"""
import os
import re
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- doc-test: (?:(compile|run|shell)(?: (\d+))?"
                    r"|manual (\S.*\S)) -->$")
FENCE = re.compile(r"^```(\w*)\s*$")
SHELLS = ("sh", "bash", "shell", "console")
SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def blocks(path):
    """Yields (line, mode, status, language, text) for each fenced block
    that has a marker, mode "manual" with the reason as text for those not
    run, and mode None for an unmarked shell block."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    index = 0
    while index < len(lines):
        marker = MARKER.match(lines[index])
        fence = FENCE.match(lines[index])
        if marker:
            fence = FENCE.match(lines[index + 1]) if index + 1 < len(lines) else None
            if not fence:
                raise SystemExit("%s:%d: a doc-test marker must come right "
                                 "before a fenced block" % (path, index + 1))
            index += 1
        elif not fence:
            index += 1
            continue
        end = next(i for i in range(index + 1, len(lines))
                   if lines[i].startswith("```"))
        text = "\n".join(lines[index + 1:end]) + "\n"
        if marker and marker.group(3):
            yield index + 1, "manual", 0, fence.group(1), marker.group(3)
        elif marker:
            yield (index + 1, marker.group(1), int(marker.group(2) or 0),
                   fence.group(1), text)
        elif fence.group(1) in SHELLS:
            yield index + 1, None, 0, fence.group(1), text
        index = end + 1


def pkg_config(prefix, *arguments):
    """pkg-config as the README says to call it: PKG_CONFIG_PATH names the
    folder of the installed tovra.pc."""
    folders = [root for root, _, files in os.walk(prefix) if "tovra.pc" in files]
    environment = dict(os.environ, PKG_CONFIG_PATH=":".join(folders))
    return subprocess.run(["pkg-config", *arguments, "tovra"], check=True,
                          capture_output=True, text=True,
                          env=environment).stdout.split()


def test_block(prefix, mode, status, language, text, scratch):
    """Returns the completed process and whether it did what was meant."""
    tools = os.path.join(prefix, "bin")
    if mode == "shell":
        environment = dict(os.environ, PATH=tools + ":" + os.environ["PATH"])
        os.symlink(os.path.join(SOURCE, "scripts"),
                   os.path.join(scratch, "scripts"))
        commands = text.rstrip("\n").split("\n")
        # Every command but the last must succeed; the last gives `status`.
        script = "set -uo pipefail\n" + "".join(
            "%s || exit 100\n" % line for line in commands[:-1]
            if line.strip()) + commands[-1] + "\n"
        result = subprocess.run(["bash", "-c", script], cwd=scratch,
                                env=environment, capture_output=True,
                                text=True, timeout=120)
        return result, result.returncode == status
    cxx = language in ("cpp", "c++", "cxx")
    source = os.path.join(scratch, "block.cpp" if cxx else "block.c")
    with open(source, "w") as stream:
        stream.write(text)
    compiler = (["c++", "-std=c++17"] if cxx else ["cc", "-std=c11"])
    compiler += ["-Wall", "-Wextra", "-Werror"] + pkg_config(prefix, "--cflags")
    if mode == "compile":
        result = subprocess.run(compiler + ["-c", source, "-o", source + ".o"],
                                capture_output=True, text=True)
        return result, result.returncode == 0
    program = os.path.join(scratch, "block")
    libdir = pkg_config(prefix, "--variable=libdir")[0]
    build = subprocess.run(compiler + [source, "-o", program] +
                           pkg_config(prefix, "--libs") +
                           ["-Wl,-rpath," + libdir],
                           capture_output=True, text=True)
    if build.returncode != 0:
        return build, False
    result = subprocess.run([os.path.join(tools, "tovra-emu"), "run", "--",
                             program], capture_output=True, text=True,
                            timeout=120)
    return result, result.returncode == 0


def main():
    prefix = os.path.abspath(sys.argv[1])
    failed = 0
    count = 0
    manual = 0
    for path in sys.argv[2:]:
        for line, mode, status, language, text in blocks(path):
            if mode == "manual":
                manual += 1
                print("--   %s:%d (manual: %s)" % (path, line, text))
                continue
            if mode is None:
                failed += 1
                print("FAIL %s:%d: a shell block without a doc-test marker "
                      "(shell, or manual with its reason)" % (path, line))
                continue
            count += 1
            with tempfile.TemporaryDirectory() as scratch:
                result, ok = test_block(prefix, mode, status, language, text,
                                        scratch)
            print("%-4s %s:%d (%s %s)" % ("ok" if ok else "FAIL", path, line,
                                          mode, language or "text"))
            if not ok:
                failed += 1
                print((result.stdout + result.stderr)[-3000:])
    print("doc blocks: %d tested, %d failed, %d manual" % (count, failed,
                                                          manual))
    return 1 if failed or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
