#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds libtovra with the default preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
source scripts/ci/parallelism.sh
cmake --workflow --preset default
# CTest pads every line to the longest test name: names of at most 75
# characters keep its lines under 120.
long_names=$(ctest --preset default -N | sed -n 's/^ *Test *#[0-9]*: //p' | awk 'length($0) > 75')
if [[ -n "$long_names" ]]; then
  echo "test names longer than 75 characters:" >&2
  echo "$long_names" >&2
  exit 1
fi
