#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: check_abi.sh LIBRARY BASELINE HEADERS_DIR
# Fails on any change abidiff reports against the committed baseline: bit 4
# (a change) as well as bit 8 (an incompatible one). Both dumps leave out
# source locations (dump_abi.sh), so moving a line changes nothing.
set -uo pipefail
library=$1 baseline=$2 headers=$3
current=$(mktemp --suffix=.abi)
trap 'rm -f "$current"' EXIT
"$(dirname "$0")/dump_abi.sh" "$library" "$headers" "$current" || exit 1
abidiff "$baseline" "$current"
status=$?
if ((status != 0)); then
  echo "abidiff exit status $status: the ABI differs from $baseline." >&2
  echo "For an intended change run scripts/dev/update-abi-baseline.sh." >&2
  exit 1
fi
echo "ABI matches $baseline"
