#!/bin/bash
# Regenerates the committed ABI baseline from a default-preset build. Run it
# only for an intended ABI change, and say so in the commit message; an
# incompatible change also needs a new soname (TOVRA_SOVERSION).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target tovra >/dev/null
abidw --headers-dir include/tovra --out-file tests/abi/libtovra.so.abi \
  build/default/libtovra.so
echo "updated tests/abi/libtovra.so.abi"
