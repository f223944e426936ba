#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Draws the timeline picture of docs/tracing.md from a real run: the two
# examples, then tovractl sessions that overlap, one request the driver
# refuses and one client killed while it holds its boost, all under one
# tovra-emu. Into build/default/ unless asked to update the committed one.
# Usage: tracing-picture.sh [--update-docs]
set -euo pipefail
cd "$(dirname "$0")/../.."
case ${1:-} in
  "") picture=build/default/tracing-timeline.png ;;
  --update-docs) picture=docs/tracing-timeline.png ;;
  *) echo "usage: tracing-picture.sh [--update-docs]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh plot
cmake --preset default >/dev/null
cmake --build --preset default --target tovra-emu tovractl tovra_example_c \
  tovra_example_cxx >/dev/null
bin=build/default
events=$(mktemp)
trap 'rm -f "$events"' EXIT
"$bin/tovra-emu" run --events "$events" --fail request=EINVAL@4 -- sh -c '
  "$0/tovra_example_c" >/dev/null
  "$0/tovra_example_cxx" >/dev/null
  "$0/tovractl" --hint 2 --threads 100,101 --hold 300ms >/dev/null &
  sleep 0.1
  "$0/tovractl" --hint 1 --cpu 70 --threads 200 --hold 150ms >/dev/null
  "$0/tovractl" --threads 7 >/dev/null || true
  wait
  "$0/tovractl" --cpu 40 --ddr 20 --threads 300 --hold forever >/dev/null &
  sleep 0.2; kill -KILL $!; wait $! || true' "$bin"
/usr/bin/python3 scripts/dev/plot-events.py "$events" "$picture"
