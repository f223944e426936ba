#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The kernel jobs: builds what the guests run (the default and arm64 builds,
# the device form's library) and runs kernel-job.py.
#   kernel-job.sh          Debian's x86_64 and arm64 kernels (verify.sh kernel)
#   kernel-job.sh debug    the x86_64 debug kernel, built here first
#                          (verify.sh kernel-debug)
#   kernel-job.sh gki      the arm64 kernel built by clang and configured as
#                          GKI, built here first (verify.sh kernel-gki)
# Exits 77 where QEMU cannot run, except under CI=true.
set -euo pipefail
cd "$(dirname "$0")/../../.."
source scripts/ci/parallelism.sh
kind=${1:-debian}
# The module from before the create race was fixed: it must fail the race,
# cap and charge tests, which shows that they can fail.
unfixed_module=2bbca99
# The module whose create published the id before writing it: a request on
# the guessed id must win the race with the failed copy.
request_race_module=cc46082
# The module whose close of a file ended every session under one hold of
# its lock, each walking all of its threads' links: the one-thread load must
# end in a soft lockup on the debug kernel.
one_thread_module=303c09f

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
for commit in $unfixed_module $request_race_module $one_thread_module; do
  git rev-parse -q --verify "$commit^{commit}" >/dev/null ||
    { echo "kernel: commit $commit is not in this clone (a shallow one?)" >&2; exit 1; }
done

cmake --preset default >/dev/null
cmake --build --preset default
if [[ $kind == debug ]]; then
  start=$SECONDS
  bash scripts/ci/kernel/build-kernel.sh debug
  echo "kernel-debug: kernel ready after $((SECONDS - start)) s"
  src=build/kernel-debug/linux-source-6.1
  # ENOSYS: the knobs refuse it by name, which is what the warning is for.
  perl "$src/scripts/checkpatch.pl" --strict --no-tree --quiet --ignore ENOSYS \
    -f driver/tovra.c driver/tovra_protocol.h
  echo "kernel-debug: checkpatch --strict: no findings"
  start=$SECONDS
  timeout 2100 python3 scripts/ci/kernel/kernel-job.py --kernel debug \
    --timeout 900 --race-demo "$unfixed_module" \
    --request-race-demo "$request_race_module" --one-thread-demo "$one_thread_module"
  echo "kernel-debug: guests took $((SECONDS - start)) s"
  # This build has the uclamp path, which Debian's kernels leave out.
  python3 scripts/kernel/check-gki-imports.py \
    build/kernel-debug/x86_64/module-production/tovra.ko
  exit 0
fi
bash scripts/ci/kernel/fetch-kernels.sh
if [[ $kind == gki ]]; then
  start=$SECONDS
  bash scripts/ci/kernel/build-kernel.sh gki
  echo "kernel-gki: kernel ready after $((SECONDS - start)) s"
fi
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64
bash scripts/device/fetch-arm64-libcxx.sh
python3 scripts/device/device-build.py --no-run --glibc-only >/dev/null
if [[ $kind == gki ]]; then
  start=$SECONDS
  timeout 1200 python3 scripts/ci/kernel/kernel-job.py --kernel gki \
    --timeout 600 --cfi-demo
  echo "kernel-gki: guests took $((SECONDS - start)) s"
  # The module as GKI's clang builds it: what clang emits (bcmp) counts.
  python3 scripts/kernel/check-gki-imports.py \
    build/kernel-gki/arm64/module-production/tovra.ko
  bash scripts/ci/kernel/clang14-module.sh
  exit 0
fi
# Two guests of about 30 s each, the false-checks guest and the unfixed
# module's boot; the bound keeps a hung guest from eating CI.
timeout 900 python3 scripts/ci/kernel/kernel-job.py --timeout 240 \
  --checks-false --race-demo "$unfixed_module" \
  --request-race-demo "$request_race_module"
# The module's instructions per command, printed (counted, not asserted).
timeout 600 python3 scripts/ci/kernel/kernel-job.py --arch arm64 --cost 1000 \
  --out build/kernel-cost --timeout 300
python3 scripts/kernel/check-gki-imports.py \
  build/kernel/arm64/module-production/tovra.ko
