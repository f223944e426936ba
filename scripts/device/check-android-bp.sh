#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Android.bp: formatted by bpfmt, listing every library source,
# and building with Mini-Soong on this host into a library that exports
# exactly the committed symbols and really logs through Android's liblog.
set -euo pipefail
cd "$(dirname "$0")/../.."

echo "bpfmt:"
mapfile -t blueprints < <(git ls-files '*.bp')
if [[ -n "$(bpfmt -d "${blueprints[@]}")" ]]; then
  bpfmt -d "${blueprints[@]}"
  echo "not bpfmt-formatted (run: bpfmt -w ${blueprints[*]})" >&2
  exit 1
fi

echo "sources:"
listed=$(sed -n '/name: "libtovra",/,/^}/p' Android.bp | grep -o '"src/[^"]*\.cpp"' | tr -d '"' | sort)
present=$(find src -name '*.cpp' | sort)
if [[ "$listed" != "$present" ]]; then
  diff <(echo "$listed") <(echo "$present") || true
  echo "libtovra's srcs in Android.bp differ from src/ (- listed, + present)" >&2
  exit 1
fi
for file in $(grep -o '"[a-z][a-z_/]*\.\(c\|cpp\|map\)"' Android.bp | tr -d '"'); do
  [[ -f "$file" ]] || { echo "Android.bp names a missing file: $file" >&2; exit 1; }
done

echo "mini-soong:"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r Android.bp src include platform tools "$scratch"/
android_libdir=/usr/lib/$(dpkg-architecture -q DEB_HOST_MULTIARCH)/android
(
  cd "$scratch"
  mini-soong Android.bp Makefile
  # Mini-Soong gives cc_binary modules no variables, so only the libraries
  # are built from the generated Makefile; tovractl is linked by hand below.
  # Mini-Soong does not apply version_script, which Soong turns into this
  # flag; it is added as Soong would.
  make -f Makefile libtovra.so libtovra_host_cutils.so libtovra_soversion=1.0.0 \
    "libtovra_LDFLAGS=-L$android_libdir -L. -Wl,--version-script,src/libtovra.map"
  readelf -d libtovra.so | grep -q 'NEEDED.*liblog.so' ||
    { echo "libtovra.so does not link Android's liblog" >&2; exit 1; }
  # shellcheck disable=SC2046
  cc -std=gnu11 -Iinclude $(sed -n '/name: "tovractl",/,/^}/p' Android.bp |
    grep -o '"tools/[^"]*\.c"' | tr -d '"') -o tovractl -L. -ltovra \
    -Wl,-rpath-link,".:$android_libdir"
)
tests/abi/check_exports.sh nm "$scratch/libtovra.so" tests/abi/exported_symbols.txt

# The emulator comes from the default build; it is built here when missing,
# so the liblog run is never skipped.
if [[ ! -x build/default/tovra-emu ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target tovra-emu >/dev/null
fi
output=$(LD_LIBRARY_PATH="$scratch:$android_libdir" build/default/tovra-emu run -- \
           "$scratch/tovractl" --hint 1 --threads 300,7,42 --verbose 2>&1)
echo "$output"
grep -q "tovra I .*activateQoS(id:1) called with hint: 1, cpu boost: 90, ddr_boost: 100, threads(3): 7,42,300" <<<"$output" ||
  { echo "the Mini-Soong build did not log through liblog" >&2; exit 1; }
echo "Android.bp: ok"
