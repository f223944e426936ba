#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Every platform call of the library that reaches the file system, the log,
# the properties or the trace must resolve to the test binary's fakes, so
# that no unit test can reach a real /dev/tovra. A library built with
# _FORTIFY_SOURCE may import __open_2 instead of open: whatever it imports
# of these, the test binary must export a definition of.
# Usage: check_fakes_cover.sh NM LIBRARY TEST_BINARY
set -euo pipefail
nm=$1 library=$2 binary=$3
platform_calls=(open open64 __open_2 __open64_2 openat openat64 __openat_2
                __openat64_2 creat creat64 ioctl close __android_log_print
                property_get atrace_get_enabled_tags atrace_begin_body
                atrace_end_body atrace_int_body)
imported=$("$nm" -D --undefined-only "$library" | awk '{print $NF}' | sed 's/@.*//')
exported=$("$nm" -D --defined-only "$binary" | awk '$2 ~ /^[TW]$/ {print $3}' | sed 's/@.*//')
missing=()
checked=()
for call in "${platform_calls[@]}"; do
  grep -qx "$call" <<<"$imported" || continue
  checked+=("$call")
  grep -qx "$call" <<<"$exported" || missing+=("$call")
done
if ((${#missing[@]} != 0)); then
  echo "$library imports ${missing[*]}, which $binary does not fake:" \
       "a test would reach the real platform" >&2
  exit 1
fi
echo "faked: ${checked[*]}"
