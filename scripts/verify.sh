#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The verification jobs that CI runs after the default build and tests.
# Usage: verify.sh JOB...   (or all: every job, in this order; over an
#        hour on a 2-core machine)
#   asan     ASan + UBSan (LeakSanitizer on) build, all tests
#   tsan     TSan build, all tests, the stress tests included
#   clang    clang++ -Wall -Wextra -Werror build and tests, and clang-tidy
#            over the library sources (.clang-tidy; warnings are errors)
#   format   every source formatted to .clang-format, with an SPDX line;
#            src/ without throw, try, catch or a platform header's path; the
#            library's prototypes of the platform calls compiled against
#            the platform's headers
#   arm64    cross build with g++-aarch64-linux-gnu, unit tests under qemu
#   device   libtovra, its tools and its tests as a device tree builds them
#            (clang 14, libc++, aarch64, the platform's flags, Android.bp's
#            sources and flags, lld), with and without exceptions: linked
#            for Android 13 (API 33) against the platform in
#            $TOVRA_ANDROID_PLATFORM (default ../shared/android), and for
#            glibc, whose unit tests run under qemu; the device ABI files
#   abi      exported symbols and abidiff against the committed baseline
#   fuzz     the libFuzzer target for FUZZ_SECONDS (default 60)
#   android  Android.bp: bpfmt, its source list, a Mini-Soong build
#   install  cmake --install and two consumers built out of tree against it
#            (pkg-config with an rpath and with LD_LIBRARY_PATH, CMake), and
#            every code block of the docs marked to be tested
#   sepolicy the device-tree policy fragments compiled against a stand-in
#            base policy: access for clients, none for others, the
#            neverallow on "device", file_contexts
#   kernel   the reference driver (driver/) built for Debian's x86_64 and
#            arm64 kernels with W=1 and sparse, and libtovra, its tools and
#            examples run against it in QEMU guests; the differential table
#            against tovra-emu (skipped, 77, where QEMU cannot run)
#   kernel-debug  an x86_64 debug kernel (lockdep, KASAN, UBSAN, kmemleak,
#            failslab, userfaultfd, uclamp) built from Debian's
#            linux-source-6.1, checkpatch --strict on the module, and the
#            whole guest suite on that kernel, with kmemleak scans and the
#            races; the module from before the race fix must fail them
#   kernel-gki  an arm64 kernel built by clang 16 from Debian's
#            linux-source-6.1 and configured as GKI (kCFI, shadow call
#            stacks, full preemption, uclamp), the module built by the same
#            clang, the whole guest suite on it; a module with a mistyped
#            release handler must end in a kCFI report; the clang build's
#            imports in the GKI KMI; the module built by clang 14 too
#   trace    tovra-emu's Chrome traces, whole and cut by SIGKILL, loaded by
#            DevTools' trace model (npm), a strict parser
set -euo pipefail
source "$(dirname "$0")/ci/usage.sh" "$@"
cd "$(dirname "$0")/.."

job_asan() { cmake --workflow --preset asan; }
job_tsan() { cmake --workflow --preset tsan; }
job_clang() {
  cmake --workflow --preset clang
  # clang-tidy counts the warnings it suppressed in system headers on every
  # file; its log keeps them, and only findings reach the CI log.
  local log=build/clang/clang-tidy.log
  # The library's files by their whole path: a checkout inside a folder
  # called src/ must not bring in every file.
  local files="^$(pwd)/(src|platform/host)/"
  if ! run-clang-tidy -p build/clang -quiet "$files" >"$log" 2>&1; then
    grep -v -e 'warnings generated\.$' -e '^Suppressed ' "$log" >&2
    echo "clang-tidy: findings above; the whole log is $log" >&2
    return 1
  fi
  echo "clang-tidy: no findings (log: $log)"
}
job_format() {
  # The kernel module follows the kernel's own style, not ours.
  git ls-files '*.c' '*.h' '*.cpp' ':!driver/' | xargs clang-format --dry-run -Werror
  bash scripts/ci/check-spdx.sh
  bash scripts/ci/check-sources.sh
  # The library's prototypes of the platform calls against the platform's
  # own headers (Debian's, Android 10's): a drifted one does not compile.
  g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I /usr/include/android \
    -I platform/bionic-shim -I src tests/header/platform_prototypes.cpp
  echo "format: the platform prototypes match liblog's and libcutils' headers"
}
job_arm64() { cmake --workflow --preset aarch64; }
job_device() {
  bash scripts/device/fetch-arm64-libcxx.sh
  python3 scripts/device/device-build.py
  local lib
  for lib in build/device/{android33/,}{module,no-exceptions}/libtovra.so; do
    tests/abi/check_exports.sh llvm-nm-14 "$lib" tests/abi/device/exported_symbols.txt
  done
  # The device's ABI is the Android build's: bionic's std::mutex is smaller.
  tests/abi/check_abi.sh build/device/android33/module/libtovra.so \
    tests/abi/device/libtovra.so.abi include/tovra
  baseline_is_stable build/device/android33/module/libtovra.so tests/abi/device/libtovra.so.abi
  # The glibc variant's unit tests fake every platform call of its library.
  local form
  for form in module no-exceptions; do
    tests/abi/check_fakes_cover.sh llvm-nm-14 "build/device/$form/libtovra.so" \
      build/device/tests/libtovra_unit_tests
  done
}
# A baseline regenerated from an unchanged tree, in any checkout, is the
# committed one to the byte.
baseline_is_stable() {  # LIBRARY BASELINE
  local dump
  dump=$(mktemp --suffix=.abi)
  tests/abi/dump_abi.sh "$1" include/tovra "$dump"
  if ! diff -u "$2" "$dump" >"$dump.diff"; then
    head -40 "$dump.diff" >&2
    rm -f "$dump" "$dump.diff"
    echo "abi: regenerating $2 changes it; run scripts/dev/update-abi-baseline.sh" >&2
    return 1
  fi
  rm -f "$dump" "$dump.diff"
  echo "abi: $2 regenerates unchanged"
}
job_abi() {
  cmake --preset default >/dev/null
  cmake --build --preset default
  ctest --preset default -L abi
  baseline_is_stable build/default/libtovra.so tests/abi/libtovra.so.abi
}
job_fuzz() {
  local build=build/fuzz corpus
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_SANITIZE=address,undefined \
    -DTOVRA_FUZZ=ON -DTOVRA_BUILD_EMULATOR=OFF >/dev/null
  cmake --build "$build" --target tovra_session_fuzzer
  corpus=$(mktemp -d)
  # The working corpus goes whether the run passes or fails.
  trap 'rm -rf "$corpus"' RETURN
  cp tests/fuzz/corpus/* "$corpus"/
  # Any divergence aborts; the reproducer is left as crash-* in the build.
  if ! (cd "$build" && ./tests/tovra_session_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" \
          -timeout=10 -print_final_stats=1 "$corpus" >fuzz.log 2>&1); then
    tail -n 60 "$build/fuzz.log"
    echo "fuzz: divergence; add $build/crash-* to tests/fuzz/corpus/ once fixed" >&2
    return 1
  fi
  grep -E "^(Done|stat::number_of_executed_units)" "$build/fuzz.log" || true
}

job_android() { bash scripts/device/check-android-bp.sh; }
job_install() { bash scripts/ci/check-install.sh; }
job_sepolicy() { bash scripts/device/check-sepolicy.sh; }
job_kernel() { bash scripts/ci/kernel/kernel-job.sh; }
job_kernel-debug() { bash scripts/ci/kernel/kernel-job.sh debug; }
job_kernel-gki() { bash scripts/ci/kernel/kernel-job.sh gki; }
job_trace() {
  cmake --preset default >/dev/null
  cmake --build --preset default
  # The parser comes from the npm registry, pinned by the lock file.
  local modules=build/trace-node
  mkdir -p "$modules"
  cp tests/trace/package.json tests/trace/package-lock.json "$modules"/
  (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
  python3 tests/trace/check_chrome_traces.py --bin-dir build/default \
    --node-modules "$modules/node_modules"
}

all_jobs=(asan tsan clang format arm64 device abi fuzz android install sepolicy kernel
          kernel-debug kernel-gki trace)
jobs=("$@")
if ((${#jobs[@]} == 0)); then
  echo "verify.sh: name the jobs to run, or all" >&2
  sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
[[ ${jobs[*]} == all ]] && jobs=("${all_jobs[@]}")
for job in "${jobs[@]}"; do
  if [[ " ${all_jobs[*]} " != *" $job "* ]]; then
    echo "verify.sh: unknown job '$job'" >&2
    sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
  fi
done
# What the chosen jobs need, and no more (asan and tsan share a group).
groups=()
for job in "${jobs[@]}"; do
  case $job in
    asan|tsan) groups+=(sanitizers) ;;
    # Its guests run what the kernel job's do.
    kernel-gki) groups+=(kernel kernel-gki) ;;
    *) groups+=("$job") ;;
  esac
done
bash scripts/install-deps.sh "${groups[@]}"
source scripts/ci/parallelism.sh
# Each job's time, and a closing table of them all; a failed job ends it.
timings=()
print_timings() {
  local status=$? row
  ((${#timings[@]} > 0)) || return "$status"
  [[ ${timings[-1]} == *" running" ]] && timings[-1]="$job $((SECONDS - start)) FAILED"
  echo "::: verify: job times"
  for row in "${timings[@]}"; do printf '  %-14s %6s s  %s\n' $row; done
  return "$status"
}
trap print_timings EXIT
for job in "${jobs[@]}"; do
  echo "::: verify: $job"
  start=$SECONDS
  timings+=("$job - running")
  "job_$job"
  timings[-1]="$job $((SECONDS - start)) passed"
  echo "::: verify: $job passed in $((SECONDS - start)) s"
done
