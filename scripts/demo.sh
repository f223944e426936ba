#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The road of typical use against the emulated driver, showing both sides:
# tovractl's steps and the library's log lines (I/ and E/), and the driver's
# decoded events (tovra-emu: ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
cmake --preset default >/dev/null
cmake --build --preset default --target tovra tovractl tovra-emu >/dev/null
bin=build/default
echo "\$ tovra-emu run -- tovractl --hint 1 --threads 300,7,42 --verbose"
exec "$bin/tovra-emu" run -- "$bin/tovractl" --hint 1 --threads 300,7,42 --verbose 2>&1
