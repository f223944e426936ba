#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds libtovra with the default preset and runs every test.
set -euo pipefail
source "$(dirname "$0")/ci/usage.sh" "$@"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
source scripts/ci/parallelism.sh
status=0
cmake --workflow --preset default || status=$?
# CTest says only "Skipped"; the reasons are in its log, pass or fail.
log=build/default/Testing/Temporary/LastTest.log
[[ -f $log ]] && python3 scripts/ci/print-skips.py build/default
((status == 0)) || exit "$status"
# CTest pads every line to the longest test name: names of at most 75
# characters keep its lines under 120. ctest -N rewrites LastTest.log, so
# the run's log is kept as it was.
cp "$log" "$log.run"
long_names=$(ctest --preset default -N | sed -n 's/^ *Test *#[0-9]*: //p' | awk 'length($0) > 75')
mv "$log.run" "$log"
if [[ -n "$long_names" ]]; then
  echo "test names longer than 75 characters:" >&2
  echo "$long_names" >&2
  exit 1
fi
