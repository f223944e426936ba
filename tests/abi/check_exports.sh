#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: check_exports.sh NM LIBRARY EXPECTED_LIST
# Compares the library's defined dynamic symbols, with their version nodes,
# with the committed list and checks that the platform calls are left for the
# dynamic linker to bind.
set -euo pipefail
nm_tool=$1 library=$2 expected=$3

actual=$("$(dirname "$0")/list_exports.sh" "$nm_tool" "$library")
if ! diff -u "$expected" <(echo "$actual"); then
  echo "exported symbols differ from $expected (- committed, + built)" >&2
  exit 1
fi

undefined=$("$nm_tool" -D --undefined-only "$library" | awk '{print $2}' | sed 's/@.*//')
for call in __android_log_print property_get atrace_get_enabled_tags \
  atrace_begin_body atrace_end_body atrace_int_body; do
  if ! grep -qx "$call" <<<"$undefined"; then
    echo "$call must stay undefined in $library" >&2
    exit 1
  fi
done
echo "exports match $(wc -l <"$expected") committed symbols"
