#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
#
# Compiles the device-tree fragments in android/sepolicy against the
# stand-in base policy here, the way the platform's build runs m4 over its
# macro files and then the policy, and shows that:
#  1. a client domain (tovra_client_domain) gets exactly { open read write
#     ioctl } on the node and exactly the three commands;
#  2. a domain without it gets nothing (hal_power_default, which a rule
#     that leaked to its HAL's attribute would reach), and the shell only
#     getattr;
#  3. the base policy rejects the same rules on a node left at "device";
#  4. file_contexts is valid, maps /dev/tovra to tovra_device, and none of
#     its patterns matches any other node under /dev.
# Each of checks 1, 2 and 4 is also run on a broken fragment, which it must
# reject, so that it is seen to be able to fail.
set -euo pipefail
cd "$(dirname "$0")/../.."
fragments=android/sepolicy
base=scripts/device/sepolicy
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

# The permissions that `source` has on the node, sorted, one line.
permissions() {  # permissions POLICY SOURCE
  sesearch --allow -s "$2" -t tovra_device -c chr_file "$1" |
    sed -n 's/.*{\(.*\)}.*/\1/p; s/.*chr_file \([a-z_]*\);.*/\1/p' |
    tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'
}

check_client() {  # check_client POLICY
  local allowed xperms
  allowed=$(permissions "$1" tovra_example_client)
  echo "permissions: { $allowed }"
  [[ "$allowed" == "ioctl open read write" ]] ||
    { echo "the client's permissions are not exactly { open read write ioctl }"; return 1; }
  xperms=$(sesearch --allowxperm -s tovra_example_client -t tovra_device "$1")
  echo "$xperms"
  [[ "$xperms" == *"ioctl 0x5100-0x5102;" ]] ||
    { echo "the client's ioctls are not exactly 0x5100-0x5102"; return 1; }
}

check_others() {  # check_others POLICY
  local search others shell
  for search in --allow --allowxperm; do
    others=$(sesearch "$search" -s hal_power_default -t tovra_device "$1")
    [[ -z "$others" ]] || { echo "hal_power_default got access: $others"; return 1; }
  done
  shell=$(permissions "$1" shell)
  echo "hal_power_default: (none); shell: { $shell }"
  [[ "$shell" == "getattr" ]] || { echo "the shell may do more than getattr: $shell"; return 1; }
}

# Every path regex of file_contexts matches whole paths; under /dev, only
# /dev/tovra may match any of them.
check_file_contexts() {  # check_file_contexts POLICY FILE
  local label
  setfiles -c "$1" "$2" || return 1
  label=$(selabel_lookup -b file -f "$2" -k /dev/tovra)
  echo "$label"
  [[ "$label" == *"u:object_r:tovra_device:s0" ]] || { echo "/dev/tovra is not tovra_device"; return 1; }
  python3 - "$2" <<'PY'
import re, sys
others = ["/dev/null", "/dev/tovra0", "/dev/tovra/x", "/dev/tovr", "/dev/Tovra",
          "/dev/xtovra", "/dev/block/tovra", "/dev/binder", "/dev/.tovra"]
bad = []
for line in open(sys.argv[1]):
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    pattern = line.split()[0]
    bad += ["%s matches %s" % (pattern, path) for path in others
            if re.fullmatch(pattern, path)]
print("\n".join(bad) if bad else "no pattern matches another node under /dev")
sys.exit(1 if bad else 0)
PY
}

# must_reject NAME COMMAND...: the check must fail on this broken input.
must_reject() {
  local name=$1
  shift
  if "$@" >"$scratch/mutant.log" 2>&1; then
    cat "$scratch/mutant.log" >&2
    fail "the check did not catch: $name"
  fi
  echo "caught: $name ($(tail -1 "$scratch/mutant.log"))"
}

echo "compile:"
build "$scratch/policy.30" "$fragments"/*.te
policy=$scratch/policy.30

echo "1. the example client reaches the node, with the three commands only:"
check_client "$policy" || fail "client"
sed 's/{ open read write ioctl }/{ open read write ioctl create unlink setattr relabelfrom }/' \
  "$fragments/tovra_client.te" >"$scratch/wide_client.te"
build "$scratch/wide.30" "$fragments/device.te" "$scratch/wide_client.te" \
  "$fragments/tovra_example_client.te" >/dev/null
must_reject "a client with create unlink setattr relabelfrom" check_client "$scratch/wide.30"

echo "2. a domain without the macro reaches nothing, the shell only getattr:"
check_others "$policy" || fail "others"
# A rule for the HAL's attribute: every power HAL server would get the node.
{ cat "$fragments/tovra_client.te"; echo 'allow hal_power_server tovra_device:chr_file { open ioctl };'; } \
  >"$scratch/leak.te"
build "$scratch/leak.30" "$fragments/device.te" "$scratch/leak.te" \
  "$fragments/tovra_example_client.te" >/dev/null
must_reject "a rule for the power HAL's attribute" check_others "$scratch/leak.30"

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

echo "4. file_contexts is valid, labels the node and nothing else under /dev:"
check_file_contexts "$policy" "$fragments/file_contexts" || fail "file_contexts"
sed 's#^/dev/tovra #/dev/.* #' "$fragments/file_contexts" >"$scratch/file_contexts"
must_reject "a file_contexts line for all of /dev/.*" \
  check_file_contexts "$policy" "$scratch/file_contexts"
echo "sepolicy: ok"
