#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Boots a QEMU guest of Debian's kernel with the reference module loaded and
# libtovra, its tools and examples on PATH, for trying them by hand.
# Usage: try-guest.sh [x86_64|arm64|debug|gki] [COMMAND...]
#   x86_64 (the default) and arm64: Debian's kernels (fetched first);
#   debug: the x86_64 debug kernel (built first, about 12 min on 2 cores);
#   gki: the arm64 kernel built by clang as GKI is configured (built first,
#   about 5 min on 2 cores).
# Without COMMAND the guest's console is a shell here (exit it to power
# off); with one, the guest runs it, prints "KT_TRY_STATUS N" and powers off.
# Needs what the kernel job needs: bash scripts/install-deps.sh all.
set -euo pipefail
source "$(dirname "$0")/../ci/usage.sh" "$@"
cd "$(dirname "$0")/../.."
source scripts/ci/parallelism.sh
target=${1:-x86_64}
[[ $# -gt 0 ]] && shift
case $target in
  x86_64|arm64) kernel=(--kernel debian --arch "$target") ;;
  debug) kernel=(--kernel debug --arch x86_64) ;;
  gki) kernel=(--kernel gki --arch arm64) ;;
  *) echo "try-guest.sh: unknown target '$target' (x86_64, arm64, debug or gki; --help)" >&2; exit 2 ;;
esac
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
# The arm64 guests take their busybox from Debian's arm64 kernel's folder.
[[ $target == debug ]] || bash scripts/ci/kernel/fetch-kernels.sh >/dev/null
[[ $target == debug || $target == gki ]] && bash scripts/ci/kernel/build-kernel.sh "$target"
if [[ $target == arm64 || $target == gki ]]; then
  cmake --preset aarch64 >/dev/null
  cmake --build --preset aarch64 >/dev/null
  bash scripts/device/fetch-arm64-libcxx.sh >/dev/null
  python3 scripts/device/device-build.py --no-run --glibc-only >/dev/null
fi
exec python3 scripts/ci/kernel/kernel-job.py "${kernel[@]}" --try --command "$*"
