#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Writes the ABI of LIBRARY to OUT as the baselines hold it: no source
# locations, no compilation folders, and the translation units' paths
# relative to the checkout, so that the same tree dumps the same text from
# any checkout and after edits that only move lines.
# Usage: dump_abi.sh LIBRARY HEADERS_DIR OUT
set -euo pipefail
library=$1 headers=$2 out=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
abidw --headers-dir "$headers" --no-corpus-path --no-show-locs --no-comp-dir-path \
  --out-file "$out" "$library"
sed -i "s#path='$root/#path='#g" "$out"
python3 "$root/tests/abi/canonical_abi.py" "$out"
