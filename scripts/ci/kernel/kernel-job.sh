#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The kernel job (verify.sh kernel): fetches Debian's kernels, builds what the
# guests run (the default and arm64 builds, the device form's library) and
# runs kernel-job.py. Exits 77 where QEMU cannot run, except under CI=true.
set -euo pipefail
cd "$(dirname "$0")/../../.."
source scripts/ci/parallelism.sh

skip() {
  echo "kernel: skipped: $*" >&2
  if [[ ${CI:-} == true ]]; then
    echo "kernel: CI=true: a skipped job counts as a failure" >&2
    exit 1
  fi
  exit 77
}
for qemu in qemu-system-x86_64 qemu-system-aarch64; do
  "$qemu" --version >/dev/null 2>&1 || skip "$qemu cannot run here"
done

bash scripts/ci/kernel/fetch-kernels.sh
cmake --preset default >/dev/null
cmake --build --preset default
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64
bash scripts/device/fetch-arm64-libcxx.sh
python3 scripts/device/device-build.py --no-run >/dev/null
# Two guests of about 10 s each; the bound keeps a hung guest from eating CI.
timeout 600 python3 scripts/ci/kernel/kernel-job.py --timeout 240
