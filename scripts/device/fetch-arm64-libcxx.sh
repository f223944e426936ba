#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Unpacks Debian's libc++ 14 for arm64 into DIR (default build/device/libcxx)
# without installing it: installing it through multiarch next to the amd64
# libc++ of clang 14 makes both packages claim the same files and leaves dpkg
# half-configured. Headers end up in DIR/usr/lib/llvm-14/include/c++/v1 and
# the libraries in DIR/usr/lib/llvm-14/lib.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=${1:-build/device/libcxx}
[[ -f "$root/.complete" ]] && exit 0

packages=(libc++1-14:arm64 libc++-14-dev:arm64 libc++abi1-14:arm64
          libc++abi-14-dev:arm64 libunwind-14:arm64 libunwind-14-dev:arm64)
sudo=()
((EUID != 0)) && sudo=(sudo)
downloads=$(mktemp -d)
added_arch=false
cleanup() {
  if $added_arch; then
    "${sudo[@]}" dpkg --remove-architecture arm64 || true
    "${sudo[@]}" apt-get update -qq || true
  fi
  rm -rf "$downloads"
}
trap cleanup EXIT

source scripts/ci/apt-lock.sh
apt_lock
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
  added_arch=true
fi
"${sudo[@]}" apt-get update -qq
# apt's sandbox user may not write into a private folder; that is harmless.
(cd "$downloads" && chmod 777 . && apt-get download -qq "${packages[@]}")

rm -rf "$root"
mkdir -p "$root"
for package in "$downloads"/*.deb; do
  dpkg-deb -x "$package" "$root"
done
[[ -f "$root/usr/lib/llvm-14/include/c++/v1/string" ]] ||
  { echo "libc++ headers missing after unpacking" >&2; exit 1; }
touch "$root/.complete"
echo "libc++ for arm64 unpacked into $root"
