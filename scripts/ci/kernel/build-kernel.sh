#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds one of the project's own kernels from Debian's linux-source-6.1.
# Usage: build-kernel.sh debug|gki [DIR]
#   debug  x86_64 by GCC with the checkers (lockdep, KASAN, UBSAN, kmemleak,
#          failslab, uclamp): x86_64_defconfig, kvm_guest.config, then
#          debug.config beside this script. DIR: build/kernel-debug.
#   gki    arm64 by clang (LLVM=-$GKI_LLVM, default 16: kCFI needs 16 or
#          later), configured as GKI: allnoconfig, gki-virt.config (QEMU's
#          virt machine and the guests), then gki.config. DIR:
#          build/kernel-gki.
# Output: DIR/obj (the O= tree, to build modules against) and DIR/bzImage
# (x86_64) or DIR/Image (arm64). A build whose inputs are unchanged is
# reused.
set -euo pipefail
cd "$(dirname "$0")/../../.."
kind=${1:-}
here=$PWD/scripts/ci/kernel
case $kind in
  debug)
    out=$(realpath -m "${2:-build/kernel-debug}")
    make_args=(ARCH=x86_64)
    base=(x86_64_defconfig)
    # The kernel's own fragment, then the project's, whose every line is
    # checked below.
    fragments=(kernel/configs/kvm_guest.config)
    ours=("$here/debug.config")
    image=arch/x86/boot/bzImage
    ;;
  gki)
    out=$(realpath -m "${2:-build/kernel-gki}")
    llvm=${GKI_LLVM:-16}
    command -v "clang-$llvm" >/dev/null || { echo "kernel-gki: no clang-$llvm" >&2; exit 1; }
    make_args=(ARCH=arm64 "LLVM=-$llvm")
    base=(allnoconfig)
    fragments=()
    ours=("$here/gki-virt.config" "$here/gki.config")
    image=arch/arm64/boot/Image
    ;;
  *) echo "usage: build-kernel.sh debug|gki [DIR]" >&2; exit 2 ;;
esac
tarball=$(ls /usr/src/linux-source-6.1.tar.* 2>/dev/null | head -1)
[[ -n $tarball ]] || { echo "kernel-$kind: no /usr/src/linux-source-6.1.tar.*; apt-get install linux-source-6.1" >&2; exit 1; }
stamp=$( (sha256sum "$0" "${ours[@]}"; stat -c %s "$tarball"; echo "${make_args[*]}") |
  sha256sum | cut -c1-16)
if [[ -f $out/$(basename $image) && $(cat "$out/stamp" 2>/dev/null) == "$stamp" ]]; then
  echo "kernel-$kind: $out/$(basename $image) (cached)"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out/obj"
start=$SECONDS
tar -xf "$tarball" -C "$out"
src=$(echo "$out"/linux-source-6.1)
make -s -C "$src" O="$out/obj" "${make_args[@]}" "${base[@]}"
(cd "$src" && KCONFIG_CONFIG="$out/obj/.config" scripts/kconfig/merge_config.sh -m \
  -O "$out/obj" "$out/obj/.config" "${fragments[@]}" "${ours[@]}" >/dev/null)
make -s -C "$src" O="$out/obj" "${make_args[@]}" olddefconfig
# Every option our fragments ask for must have survived olddefconfig.
missing=0
for fragment in "${ours[@]}"; do
  while IFS= read -r line; do
    [[ $line =~ ^CONFIG_([A-Z0-9_]+)=(.*)$ ]] || continue
    name=CONFIG_${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
    if [[ $want == n ]]; then
      grep -qx "$name=[ym]" "$out/obj/.config" && { echo "kernel-$kind: $name still on" >&2; missing=1; }
    else
      grep -qx "$name=$want" "$out/obj/.config" || { echo "kernel-$kind: $name=$want not taken" >&2; missing=1; }
    fi
  done <"$fragment"
done
((missing == 0)) || exit 1
make -s -C "$src" O="$out/obj" "${make_args[@]}" -j"$(nproc)" "$(basename $image)" modules
cp "$out/obj/$image" "$out/"
make -s -C "$src" O="$out/obj" "${make_args[@]}" kernelrelease >"$out/release"
# How modules are built against this tree.
echo "${make_args[*]}" >"$out/make-args"
echo "$stamp" >"$out/stamp"
echo "kernel-$kind: built $(cat "$out/release") in $((SECONDS - start)) s"
