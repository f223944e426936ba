#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
#
# Every source file names its license in an SPDX line within its first
# three lines. Usage: check-spdx.sh [FILE...] (default: every tracked source)
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# == 0)); then
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.py' '*.sh' '*.cmake' \
    '*.in' '*.map' '*.bp' '*.te' '*.mk' '*.rc' 'CMakeLists.txt' '*/CMakeLists.txt' \
    '.ci/run' 'android/sepolicy/*' 'tests/sepolicy/*' | sort -u)
else
  files=("$@")
fi
missing=()
for file in "${files[@]}"; do
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' || missing+=("$file")
done
if ((${#missing[@]} != 0)); then
  printf '%s\n' "${missing[@]}" >&2
  echo "${#missing[@]} files lack 'SPDX-License-Identifier: Apache-2.0' in their first lines" >&2
  exit 1
fi
echo "SPDX lines: ${#files[@]} files"
