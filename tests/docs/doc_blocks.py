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

The marker is the line right before the block's opening fence.
Usage: doc_blocks.py PREFIX FILE...
"""
import os
import re
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- doc-test: (compile|run|shell)(?: (\d+))? -->$")
FENCE = re.compile(r"^```(\w*)\s*$")


def blocks(path):
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    for index, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            continue
        fence = FENCE.match(lines[index + 1]) if index + 1 < len(lines) else None
        if not fence:
            raise SystemExit("%s:%d: a doc-test marker must come right before "
                             "a fenced block" % (path, index + 1))
        end = next(i for i in range(index + 2, len(lines))
                   if lines[i].startswith("```"))
        yield (index + 2, marker.group(1), int(marker.group(2) or 0),
               fence.group(1), "\n".join(lines[index + 2:end]) + "\n")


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
    for path in sys.argv[2:]:
        for line, mode, status, language, text in blocks(path):
            count += 1
            with tempfile.TemporaryDirectory() as scratch:
                result, ok = test_block(prefix, mode, status, language, text,
                                        scratch)
            print("%-4s %s:%d (%s %s)" % ("ok" if ok else "FAIL", path, line,
                                          mode, language or "text"))
            if not ok:
                failed += 1
                print((result.stdout + result.stderr)[-3000:])
    print("doc blocks: %d tested, %d failed" % (count, failed))
    return 1 if failed or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
