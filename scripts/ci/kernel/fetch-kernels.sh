#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Downloads Debian's current kernel image and headers for amd64 and arm64 and
# unpacks each into a private root, DIR/x86_64/root and DIR/arm64/root
# (default DIR: build/kernel). Nothing is installed: the host keeps its own
# kernel, and arm64 is a dpkg architecture only for the download.
# Writes DIR/<arch>/release (the kernel release) and DIR/<arch>/headers (the
# headers folder to build modules against).
set -euo pipefail
cd "$(dirname "$0")/../../.."
out=$(realpath -m "${1:-build/kernel}")
sudo=()
((EUID != 0)) && sudo=(sudo)

# The first dependency of package $1 whose name starts with $2.
first_dependency() {
  apt-cache depends "$1" | awk -v p="$2" '$1 == "Depends:" {
    x = $2; gsub(/[<>]/, "", x); sub(/:.*/, "", x)
    if (!found && index(x, p) == 1) { print x; found = 1 } }'
}

source scripts/ci/apt-lock.sh

unpack_root() {  # arch image-deb other-debs...
  local arch=$1 image=$2 root=$out/$1/root deb
  shift 2
  rm -rf "$root"
  mkdir -p "$root"
  dpkg-deb --fsys-tarfile "$image" | tar -x -C "$root" ./boot
  for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done
  # The flavour's Makefile includes the common one by its /usr/src path.
  local makefile
  for makefile in "$root"/usr/src/linux-headers-*/Makefile; do
    sed -i "s#^include /usr/src/#include $root/usr/src/#" "$makefile"
  done
}

fetch_amd64() {
  local debs=$out/debs/amd64 image release headers common kbuild
  # apt-cache and apt-get download read the cache another run may change.
  apt_lock
  image=$(first_dependency linux-image-amd64 linux-image-)
  release=${image#linux-image-}
  headers=linux-headers-$release
  common=$(first_dependency "$headers" linux-headers-)
  kbuild=$(first_dependency "$headers" linux-kbuild-)
  [[ -n $image && -n $common && -n $kbuild ]] ||
    { echo "fetch-kernels: amd64 package names not resolved" >&2; return 1; }
  if [[ $(cat "$out/x86_64/release" 2>/dev/null) != "$release" ]]; then
    rm -rf "$debs"
    mkdir -p "$debs"
    (cd "$debs" && chmod 777 . && apt-get download -qq "$image" "$headers" "$common" "$kbuild")
    unpack_root x86_64 "$debs/${image}"_*.deb "$debs"/*headers*.deb "$debs"/linux-kbuild-*.deb
    echo "$out/x86_64/root/usr/src/$headers" > "$out/x86_64/headers"
    echo "$release" > "$out/x86_64/release"
  fi
  apt_unlock
  echo "amd64: $image"
}

fetch_arm64() {
  local debs=$out/debs/arm64 added=false image release headers common
  if [[ -f "$out/arm64/release" ]] &&
     [[ -f "$out/arm64/root/boot/vmlinuz-$(cat "$out/arm64/release")" ]] &&
     [[ $(cat "$out/arm64/amd64-release" 2>/dev/null) == "$(cat "$out/x86_64/release")" ]]; then
    echo "arm64: linux-image-$(cat "$out/arm64/release") (cached)"
    return 0
  fi
  apt_lock
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
    added=true
  fi
  # Whatever happens below, the architecture goes again at once.
  trap 'if $added; then "${sudo[@]}" dpkg --remove-architecture arm64; "${sudo[@]}" apt-get update -qq || true; fi' RETURN
  "${sudo[@]}" apt-get update -qq
  image=$(first_dependency linux-image-arm64:arm64 linux-image-)
  release=${image#linux-image-}
  headers=linux-headers-$release
  common=$(first_dependency "$headers:arm64" linux-headers-)
  [[ -n $image && -n $common ]] ||
    { echo "fetch-kernels: arm64 package names not resolved" >&2; return 1; }
  rm -rf "$debs"
  mkdir -p "$debs"
  (cd "$debs" && chmod 777 . && apt-get download -qq "$image:arm64" "$headers:arm64" busybox-static:arm64)
  # The common headers are Architecture: all; take amd64's when they match.
  if [[ ! -f $(echo "$out"/debs/amd64/"$common"_*.deb) ]]; then
    (cd "$debs" && apt-get download -qq "$common")
    common_deb=$(echo "$debs/$common"_*.deb)
  else
    common_deb=$(echo "$out"/debs/amd64/"$common"_*.deb)
  fi
  # kbuild's helper programs in the arm64 headers are arm64 binaries; the
  # amd64 linux-kbuild of the same version stands in for them.
  unpack_root arm64 "$debs/${image}"_*.deb "$debs/$headers"_*.deb "$common_deb" \
    "$out"/debs/amd64/linux-kbuild-*.deb
  dpkg-deb --fsys-tarfile "$debs"/busybox-static_*.deb |
    tar -x -C "$out/arm64" ./bin/busybox
  echo "$out/arm64/root/usr/src/$headers" > "$out/arm64/headers"
  echo "$release" > "$out/arm64/release"
  cat "$out/x86_64/release" > "$out/arm64/amd64-release"
  echo "arm64: $image"
}

mkdir -p "$out/x86_64" "$out/arm64"
fetch_amd64
fetch_arm64
