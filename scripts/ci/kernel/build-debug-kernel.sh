#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds an x86_64 debug kernel (lockdep, KASAN, UBSAN, kmemleak, uclamp...)
# from Debian's linux-source-6.1: x86_64_defconfig, then kvm_guest.config,
# then debug.config beside this script. Output in DIR (default
# build/kernel-debug): DIR/obj (the O= tree, to build modules against) and
# DIR/bzImage. A build whose inputs are unchanged is reused.
set -euo pipefail
cd "$(dirname "$0")/../../.."
out=$(realpath -m "${1:-build/kernel-debug}")
fragment=$PWD/scripts/ci/kernel/debug.config
tarball=$(ls /usr/src/linux-source-6.1.tar.* 2>/dev/null | head -1)
[[ -n $tarball ]] || { echo "kernel-debug: no /usr/src/linux-source-6.1.tar.*; apt-get install linux-source-6.1" >&2; exit 1; }
stamp=$( (sha256sum "$fragment" "$0"; stat -c %s "$tarball") | sha256sum | cut -c1-16)
if [[ -f $out/bzImage && $(cat "$out/stamp" 2>/dev/null) == "$stamp" ]]; then
  echo "kernel-debug: $out/bzImage (cached)"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out/obj"
start=$SECONDS
tar -xf "$tarball" -C "$out"
src=$(echo "$out"/linux-source-6.1)
make -s -C "$src" O="$out/obj" x86_64_defconfig
(cd "$src" && KCONFIG_CONFIG="$out/obj/.config" scripts/kconfig/merge_config.sh -m -O "$out/obj" \
  "$out/obj/.config" kernel/configs/kvm_guest.config "$fragment" >/dev/null)
make -s -C "$src" O="$out/obj" olddefconfig
# Every option the fragment asks for must have survived olddefconfig.
missing=0
while IFS= read -r line; do
  [[ $line =~ ^CONFIG_([A-Z0-9_]+)=(.*)$ ]] || continue
  name=CONFIG_${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
  if [[ $want == n ]]; then
    grep -qx "$name=[ym]" "$out/obj/.config" && { echo "kernel-debug: $name still on" >&2; missing=1; }
  else
    grep -qx "$name=$want" "$out/obj/.config" || { echo "kernel-debug: $name=$want not taken" >&2; missing=1; }
  fi
done <"$fragment"
((missing == 0)) || exit 1
make -s -C "$src" O="$out/obj" -j"$(nproc)" bzImage modules
cp "$out/obj/arch/x86/boot/bzImage" "$out/bzImage"
make -s -C "$src" O="$out/obj" kernelrelease >"$out/release"
echo "$stamp" >"$out/stamp"
echo "kernel-debug: built $(cat "$out/release") in $((SECONDS - start)) s"
