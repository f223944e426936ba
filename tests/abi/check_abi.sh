#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: check_abi.sh LIBRARY BASELINE HEADERS_DIR
# Fails on any change abidiff reports against the committed baseline: bit 4
# (a change) as well as bit 8 (an incompatible one). Locations stay in the
# dump, so nothing is filtered out.
set -uo pipefail
library=$1 baseline=$2 headers=$3
current=$(mktemp --suffix=.abi)
trap 'rm -f "$current"' EXIT
abidw --headers-dir "$headers" --out-file "$current" "$library" || exit 1
abidiff "$baseline" "$current"
status=$?
if ((status != 0)); then
  echo "abidiff exit status $status: the ABI differs from $baseline." >&2
  echo "For an intended change run scripts/update-abi-baseline.sh." >&2
  exit 1
fi
echo "ABI matches $baseline"
