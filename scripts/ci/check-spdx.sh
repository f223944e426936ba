#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
#
# Every source file names its license in an SPDX line within its first
# three lines: GPL-2.0-only for the kernel module in driver/ (the kernel's
# licence, with its text in driver/COPYING), Apache-2.0 for everything else.
# Usage: check-spdx.sh [FILE...] (default: every tracked source)
set -euo pipefail
cd "$(dirname "$0")/../.."
if (($# == 0)); then
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.py' '*.js' '*.sh' '*.cmake' \
    '*.in' '*.map' '*.bp' '*.te' '*.mk' '*.rc' 'CMakeLists.txt' '*/CMakeLists.txt' \
    '.ci/run' 'android/sepolicy/*' 'scripts/device/sepolicy/*' 'driver/Kbuild' \
    'driver/Makefile' | sort -u)
else
  files=("$@")
fi
missing=()
for file in "${files[@]}"; do
  license=Apache-2.0
  [[ $file == driver/* ]] && license=GPL-2.0-only
  head -n 3 "$file" | grep -Eq "SPDX-License-Identifier: $license( |$)" ||
    missing+=("$file (wants $license)")
done
if ((${#missing[@]} != 0)); then
  printf '%s\n' "${missing[@]}" >&2
  echo "${#missing[@]} files lack the SPDX line of their licence in their first lines" >&2
  exit 1
fi
if [[ -n $(git ls-files driver/) ]]; then
  grep -q 'GNU GENERAL PUBLIC LICENSE' driver/COPYING ||
    { echo "driver/COPYING must hold the GPL-2.0 text" >&2; exit 1; }
fi
echo "SPDX lines: ${#files[@]} files"
