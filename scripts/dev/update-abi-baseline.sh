#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Regenerates the committed ABI files of both forms of the library: the host
# form (g++, libstdc++, x86_64, default preset) in tests/abi/, and the device
# form (clang, libc++, bionic at API 33, Android.bp's flags: the android33
# variant of the device build) in tests/abi/device/.
# Each form has an exported-symbol list and an abidw baseline. Run it only
# for an intended ABI change, and say so in the commit message; an
# incompatible change also needs a new soname (TOVRA_SOVERSION) and a new
# version node in src/libtovra.map.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default --target tovra >/dev/null
tests/abi/list_exports.sh nm build/default/libtovra.so >tests/abi/exported_symbols.txt
tests/abi/dump_abi.sh build/default/libtovra.so include/tovra tests/abi/libtovra.so.abi
echo "updated tests/abi/exported_symbols.txt and tests/abi/libtovra.so.abi"

bash scripts/device/fetch-arm64-libcxx.sh
python3 scripts/device/device-build.py --no-run >/dev/null
device_library=build/device/android33/module/libtovra.so
tests/abi/list_exports.sh llvm-nm-14 "$device_library" \
  >tests/abi/device/exported_symbols.txt
tests/abi/dump_abi.sh "$device_library" include/tovra tests/abi/device/libtovra.so.abi
echo "updated tests/abi/device/exported_symbols.txt and tests/abi/device/libtovra.so.abi"
