# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts, before they do anything: -h or --help as the first
# argument prints the script's header comment, its usage, on stdout, and
# exits 0.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
