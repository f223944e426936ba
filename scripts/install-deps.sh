#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing libtovra needs on Debian 12, when it is
# missing. Usage: install-deps.sh [base|all|plot|GROUP...]
#   base: the default build and its tests (always installed)
#   all:  every group below
#   plot: matplotlib for Debian's /usr/bin/python3, for the scripts that draw
#         the documentation's pictures
#   GROUP: what one verification job needs beyond base (verify.sh names
#         them): sanitizers, clang, format, arm64, device, abi, fuzz,
#         android, install, sepolicy, kernel, kernel-debug, kernel-gki,
#         trace
set -euo pipefail
source "$(dirname "$0")/ci/usage.sh" "$@"

base=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev
      libbenchmark-dev libfuse3-dev fuse3 util-linux python3 valgrind help2man
      groff-base man-db git)
extra=(clang clang-tidy clang-format libclang-rt-14-dev g++-aarch64-linux-gnu
       qemu-user abigail-tools valgrind binutils-aarch64-linux-gnu
       blueprint-tools mini-soong android-liblog-dev dpkg-dev help2man doxygen
       clang-14 lld-14 llvm-14 android-libcutils-dev
       checkpolicy setools selinux-utils policycoreutils m4
       qemu-system-x86 qemu-system-arm busybox-static gcc-aarch64-linux-gnu
       sparse make libelf1 xz-utils gcc-12-multilib g++-12-multilib
       g++-arm-linux-gnueabihf python3-matplotlib
       linux-source-6.1 bc bison flex libelf-dev libssl-dev cpio perl
       clang-16 lld-16 llvm-16)

# What each job needs beyond base.
declare -A group=(
  [sanitizers]="libclang-rt-14-dev"
  [clang]="clang clang-tidy libclang-rt-14-dev"
  [format]="clang-format android-liblog-dev android-libcutils-dev g++"
  [arm64]="g++-aarch64-linux-gnu qemu-user binutils-aarch64-linux-gnu"
  [device]="clang-14 lld-14 llvm-14 g++-aarch64-linux-gnu qemu-user android-liblog-dev android-libcutils-dev abigail-tools"
  [abi]="abigail-tools"
  [fuzz]="clang libclang-rt-14-dev"
  [android]="blueprint-tools mini-soong android-liblog-dev android-libcutils-dev dpkg-dev"
  [install]="doxygen python3-matplotlib"
  [sepolicy]="checkpolicy setools selinux-utils policycoreutils m4"
  [kernel]="qemu-system-x86 qemu-system-arm busybox-static gcc-aarch64-linux-gnu g++-aarch64-linux-gnu sparse make libelf1 xz-utils gcc-12-multilib g++-12-multilib g++-arm-linux-gnueabihf clang-14 lld-14 llvm-14 qemu-user binutils-aarch64-linux-gnu"
  [kernel-debug]="qemu-system-x86 qemu-system-arm busybox-static sparse make xz-utils linux-source-6.1 bc bison flex libelf-dev libssl-dev cpio perl gcc-12-multilib g++-12-multilib"
  [kernel-gki]="clang-14 lld-14 llvm-14 clang-16 lld-16 llvm-16 linux-source-6.1 bc bison flex libelf-dev libssl-dev cpio perl sparse"
  [trace]=""
  [plot]="python3-matplotlib"
)

wanted=("${base[@]}")
requests=("$@")
((${#requests[@]} == 0)) && requests=(base)
for request in "${requests[@]}"; do
  case $request in
    base) ;;
    all) wanted+=("${extra[@]}") ;;
    *)
      [[ -v "group[$request]" ]] ||
        { echo "install-deps: unknown group '$request'" >&2; exit 2; }
      # shellcheck disable=SC2206
      wanted+=(${group[$request]})
      ;;
  esac
  # The trace job's parser comes from npm; any Node.js with npm will do.
  if [[ $request == all || $request == trace ]] && ! command -v npm >/dev/null; then
    wanted+=(nodejs npm)
  fi
done

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
((EUID != 0)) && sudo=(sudo)
# Another apt (unattended upgrades, a second script) may hold dpkg's lock:
# wait for it, up to TOVRA_APT_LOCK_TIMEOUT seconds (default 600), instead
# of failing at once. apt's progress goes to stderr, never before a
# script's own output.
lock_wait=(-o "DPkg::Lock::Timeout=${TOVRA_APT_LOCK_TIMEOUT:-600}")
# apt's and dpkg's lines go to a log, shown only when they fail: hundreds
# of them would bury the first line of the caller's own output.
log=$(mktemp --suffix=.install-deps.log)
source "$(dirname "$0")/ci/apt-lock.sh"
apt_lock
if ! "${sudo[@]}" apt-get "${lock_wait[@]}" update -qq >"$log" 2>&1 ||
   ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock_wait[@]}" install \
       -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "install-deps: apt-get failed (another apt still holding the dpkg lock" \
       "after ${TOVRA_APT_LOCK_TIMEOUT:-600} s would say so above); the whole" \
       "log is $log" >&2
  exit 1
fi
rm -f "$log"
echo "installed ${#missing[@]} packages" >&2
