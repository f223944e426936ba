#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing libtovra needs on Debian 12, when it is
# missing. Usage: install-deps.sh [base|all|plot]
#   plot: base and matplotlib for Debian's /usr/bin/python3, for the scripts
#         that draw the documentation's pictures
set -euo pipefail

base=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev
      libbenchmark-dev libfuse3-dev fuse3 util-linux python3 valgrind help2man
      groff-base man-db)
extra=(clang clang-tidy clang-format libclang-rt-14-dev g++-aarch64-linux-gnu
       qemu-user abigail-tools valgrind binutils-aarch64-linux-gnu
       blueprint-tools mini-soong android-liblog-dev dpkg-dev help2man doxygen
       clang-14 lld-14 llvm-14 android-libcutils-dev
       checkpolicy setools selinux-utils policycoreutils m4
       qemu-system-x86 qemu-system-arm busybox-static gcc-aarch64-linux-gnu
       sparse make libelf1 xz-utils gcc-12-multilib g++-12-multilib
       g++-arm-linux-gnueabihf python3-matplotlib
       linux-source-6.1 bc bison flex libelf-dev libssl-dev cpio)

wanted=("${base[@]}")
[[ "${1:-base}" == all ]] && wanted+=("${extra[@]}")
# The trace job's parser comes from npm; any Node.js with npm will do.
[[ "${1:-base}" == all ]] && ! command -v npm >/dev/null && wanted+=(nodejs npm)
[[ "${1:-base}" == plot ]] && wanted+=(python3-matplotlib)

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
if ! "${sudo[@]}" apt-get "${lock_wait[@]}" update -qq >&2 ||
   ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock_wait[@]}" install \
       -y -qq --no-install-recommends "${missing[@]}" >&2; then
  echo "install-deps: apt-get failed (another apt still holding the dpkg lock" \
       "after ${TOVRA_APT_LOCK_TIMEOUT:-600} s would say so above)" >&2
  exit 1
fi
