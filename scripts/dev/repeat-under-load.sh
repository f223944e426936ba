#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs one end-to-end case N times on two CPUs, each beside a busy loop, as
# a loaded 2-core CI host would, and prints how many passed. A failed run's
# output is kept in OUT. The busy loops end with the script, however it ends.
# Usage: repeat-under-load.sh BUILD_DIR CASE N CPU,CPU [OUT]
#   e.g. repeat-under-load.sh build/tsan ctrl_c_on_a_terminal_reaches_command_once 200 0,1
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ $# -lt 4 || $# -gt 5 ]]; then
  echo "usage: repeat-under-load.sh BUILD_DIR CASE N CPU,CPU [OUT]" >&2
  exit 2
fi
build=$(realpath "$1") case=$2 runs=$3 cpus=$4
out=${5:-$(mktemp -d -t repeat-under-load.XXXXXX)}
mkdir -p "$out"
loads=()
trap 'kill "${loads[@]}" 2>/dev/null || true' EXIT
for cpu in ${cpus//,/ }; do
  taskset -c "$cpu" sh -c 'while :; do :; done' &
  loads+=($!)
done
passed=0 failed=0
for run in $(seq 1 "$runs"); do
  start=$SECONDS
  if taskset -c "$cpus" timeout 900 python3 tests/e2e/e2e.py \
    --bin-dir "$build" "$case" > "$out/run-$run.log" 2>&1; then
    passed=$((passed + 1))
    rm -f "$out/run-$run.log"
  else
    failed=$((failed + 1))
    echo "run $run failed: $out/run-$run.log"
  fi
  echo "$run: $passed passed, $failed failed ($((SECONDS - start)) s)" >> "$out/progress"
done
echo "$case: $passed of $runs passed on CPUs $cpus beside a busy loop each"
[[ $failed == 0 ]]
