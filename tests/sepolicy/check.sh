#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
#
# Compiles the device-tree fragments in android/sepolicy against the
# stand-in base policy here, the way the platform's build runs m4 over its
# macro files and then the policy, and shows that:
#  1. a client domain (tovra_client_domain) can open, read and write the node and
#     issue exactly the three commands;
#  2. a domain without it can do neither;
#  3. the base policy rejects the same rules on a node left at "device", so
#     the check can fail;
#  4. file_contexts is valid and maps /dev/tovra to tovra_device.
set -euo pipefail
cd "$(dirname "$0")/../.."
fragments=android/sepolicy
base=tests/sepolicy
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "sepolicy: $*" >&2; exit 1; }

# The platform's order: macros first, then declarations and rules.
build() {  # build OUTPUT TE_FILES...
  local output=$1
  shift
  m4 -s "$base/global_macros" "$fragments/te_macros" "$fragments/ioctl_defines" \
    "$base/base_head.conf" "$fragments/attributes" "$@" "$base/base_tail.conf" \
    >"$output.conf"
  checkpolicy -M -c 30 -o "$output" "$output.conf"
}

echo "compile:"
build "$scratch/policy.30" "$fragments"/*.te
policy=$scratch/policy.30

echo "1. the example client reaches the node, with the three commands only:"
allowed=$(sesearch --allow -s tovra_example_client -t tovra_device -c chr_file "$policy")
echo "$allowed"
for permission in open read write ioctl; do
  grep -qw "$permission" <<<"$allowed" || fail "the client lacks $permission"
done
xperms=$(sesearch --allowxperm -s tovra_example_client -t tovra_device "$policy")
echo "$xperms"
[[ "$xperms" == *"ioctl 0x5100-0x5102;" ]] ||
  fail "the client's ioctls are not exactly 0x5100-0x5102"

echo "2. a domain without the macro reaches nothing:"
for search in --allow --allowxperm; do
  others=$(sesearch "$search" -s hal_power_default -t tovra_device "$policy")
  [[ -z "$others" ]] || fail "hal_power_default got access: $others"
done
echo "(none)"

echo "3. the same rules on a node left at 'device' are rejected:"
sed 's/tovra_device:chr_file/device:chr_file/' "$fragments/tovra_client.te" \
  >"$scratch/at_device.te"
if build "$scratch/at_device.30" "$fragments/device.te" "$scratch/at_device.te" \
  "$fragments/tovra_example_client.te" 2>"$scratch/at_device.log"; then
  fail "a client of the generic device label was accepted"
fi
grep -q "neverallow" "$scratch/at_device.log" || {
  cat "$scratch/at_device.log" >&2
  fail "rejected, but not by the neverallow"
}
grep "violated" "$scratch/at_device.log"

echo "4. file_contexts is valid and labels the node:"
setfiles -c "$policy" "$fragments/file_contexts"
label=$(selabel_lookup -b file -f "$fragments/file_contexts" -k /dev/tovra)
echo "$label"
[[ "$label" == *"u:object_r:tovra_device:s0" ]] || fail "/dev/tovra is not tovra_device"
echo "sepolicy: ok"
