#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The module built by clang 14, Debian's default clang and one that 6.1
# supports, with W=1 and sparse: the GKI tree's configuration without kCFI
# (which needs clang 16), prepared for modules in a tree of its own beside
# build-kernel.sh's. Any warning fails.
set -euo pipefail
cd "$(dirname "$0")/../../.."
gki=$(realpath build/kernel-gki)
[[ -f $gki/obj/.config ]] || { echo "clang14-module: build the gki kernel first" >&2; exit 1; }
tree=$gki/obj-clang14 module=$gki/module-clang14
args=(ARCH=arm64 LLVM=-14)
if [[ $(cat "$tree/from" 2>/dev/null) != "$(cat "$gki/stamp")" ]]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  cp "$gki/obj/.config" "$tree/.config"
  "$gki/linux-source-6.1/scripts/config" --file "$tree/.config" -d CFI_CLANG
  make -s -C "$gki/linux-source-6.1" O="$tree" "${args[@]}" olddefconfig
  make -s -C "$gki/linux-source-6.1" O="$tree" "${args[@]}" -j"$(nproc)" modules_prepare
  # modpost needs the kernel's exports; their CRCs do not matter here.
  cp "$gki/obj/Module.symvers" "$tree/"
  cat "$gki/stamp" >"$tree/from"
fi
rm -rf "$module"
cp -r driver "$module"
for knobs in 1 0; do
  log=$module/build-$knobs.log
  make -C "$tree" M="$module" "${args[@]}" W=1 C=1 TOVRA_TEST_KNOBS=$knobs modules >"$log" 2>&1 ||
    { cat "$log" >&2; echo "clang14-module: the build failed" >&2; exit 1; }
  if grep -E "warning:|error:" "$log" >&2; then
    echo "clang14-module: clang 14 warns (TOVRA_TEST_KNOBS=$knobs)" >&2
    exit 1
  fi
  make -s -C "$tree" M="$module" "${args[@]}" clean
done
echo "clang14-module: the module builds with $(clang-14 --version | head -1), W=1 and sparse, no warnings"
