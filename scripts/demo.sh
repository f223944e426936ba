#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The road of typical use against the emulated driver, showing both sides:
# tovractl's steps and the library's log lines (I/ and E/), and the driver's
# decoded events (tovra-emu: ...).
set -euo pipefail
source "$(dirname "$0")/ci/usage.sh" "$@"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
cmake --preset default >/dev/null
cmake --build --preset default --target tovra tovractl tovra-emu >/dev/null
# The commands are printed as a reader can run them, from the checkout.
echo "\$ export PATH=\"\$PWD/build/default:\$PATH\""
export PATH="$PWD/build/default:$PATH"
# tovractl boosts its own thread, as a process boosts its own threads: no
# CAP_SYS_NICE needed, and the driver's "combined" shows the thread raised.
echo "\$ tovra-emu run -- tovractl --hint 1 --threads self --verbose"
exec tovra-emu run -- tovractl --hint 1 --threads self --verbose 2>&1
