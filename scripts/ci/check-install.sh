#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs the default build into a temporary prefix and builds two consumers
# out of tree against the installed copy: the C++ example through
# find_package(tovra CONFIG), the C example through pkg-config. Both then run
# against the installed tovra-emu.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install build/default --prefix "$prefix" >/dev/null
libdir=$prefix/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/default/CMakeCache.txt)

for file in include/tovra/tovra_qos.h bin/tovractl bin/tovra-emu \
            share/man/man1/tovractl.1 share/man/man1/tovra-emu.1; do
  [[ -e "$prefix/$file" ]] || { echo "not installed: $file" >&2; exit 1; }
done
for file in libtovra.so libtovra.so.1 cmake/tovra/tovraConfig.cmake \
            cmake/tovra/tovraConfigVersion.cmake pkgconfig/tovra.pc; do
  [[ -e "$libdir/$file" ]] || { echo "not installed: lib/$file" >&2; exit 1; }
done
[[ "$(readlink "$libdir/libtovra.so")" == libtovra.so.1 ]] ||
  { echo "libtovra.so should link to libtovra.so.1" >&2; exit 1; }
[[ -e "$prefix/share/man/man1/tovra-driver-check.1" ]] ||
  { echo "not installed: share/man/man1/tovra-driver-check.1" >&2; exit 1; }

# A section 3 page for every exported function and variable (taken from the
# library itself, so a new function without a page fails here), each
# rendering without a warning.
mapfile -t api < <(nm -D --defined-only "$libdir/libtovra.so" |
  awk '{print $3}' | sed 's/@.*//' | grep -E '^(TovraQoS_|gLogLevel$)')
((${#api[@]} == 14)) || { echo "expected 14 C symbols, found ${#api[@]}" >&2; exit 1; }
for name in libtovra "${api[@]}"; do
  page=$prefix/share/man/man3/$name.3
  [[ -e "$page" ]] || { echo "not installed: share/man/man3/$name.3" >&2; exit 1; }
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z "$warnings" ]] || { echo "$name.3: $warnings" >&2; exit 1; }
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "$name" ||
    { echo "$name.3 does not render" >&2; exit 1; }
done
page=$prefix/share/man/man7/tovra.7
[[ -e "$page" ]] || { echo "not installed: share/man/man7/tovra.7" >&2; exit 1; }
warnings=$(groff -man -ww -z "$page" 2>&1)
[[ -z "$warnings" ]] || { echo "tovra.7: $warnings" >&2; exit 1; }
echo "man pages: ${#api[@]} functions and variables, libtovra(3) and tovra(7)"
echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"

# C++ through the CMake package (the examples' own CMakeLists out of tree).
cmake -S examples -B "$scratch/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-consumer" --target tovra_example_cxx >/dev/null
# C through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 examples/typical_use.c -o "$scratch/pkgconfig-consumer" \
  $(pkg-config --cflags --libs tovra) -Wl,-rpath,"$(pkg-config --variable=libdir tovra)"

# The paths pkg-config gives are plain: no "//" from a relative prefix.
pc_paths="$(pkg-config --variable=libdir tovra) $(pkg-config --cflags --libs tovra)"
[[ "$pc_paths" != *//* ]] || { echo "tovra.pc gives a path with //: $pc_paths" >&2; exit 1; }
# As the README says: an rpath, or LD_LIBRARY_PATH at run time.
# shellcheck disable=SC2046
cc -std=c11 examples/typical_use.c -o "$scratch/pkgconfig-consumer-no-rpath" \
  $(pkg-config --cflags --libs tovra)

for consumer in "$scratch/cmake-consumer/tovra_example_cxx" "$scratch/pkgconfig-consumer"; do
  echo "running $(basename "$consumer") under the installed tovra-emu:"
  "$prefix/bin/tovra-emu" run -- "$consumer"
done
echo "running pkgconfig-consumer-no-rpath with LD_LIBRARY_PATH:"
LD_LIBRARY_PATH=$libdir "$prefix/bin/tovra-emu" run -- "$scratch/pkgconfig-consumer-no-rpath"

# The API reference builds without a warning (a broken link or anchor among
# them), into the scratch folder.
doxygen_warnings=$( (cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $scratch/api") |
  doxygen - 2>&1 >/dev/null | grep -i warning || true)
[[ -z "$doxygen_warnings" ]] || { echo "doxygen: $doxygen_warnings" >&2; exit 1; }
echo "doxygen: the API reference builds without a warning"

# Every code block of the docs marked to be tested, against this prefix.
python3 tests/docs/doc_blocks.py "$prefix" README.md docs/*.md

# The demo's commands run as it prints them, from the checkout.
mapfile -t shown < <(bash scripts/demo.sh 2>/dev/null | sed -n 's/^\$ //p')
((${#shown[@]} >= 2)) || { echo "demo.sh printed no commands" >&2; exit 1; }
printf '%s\n' "${shown[@]}" >"$scratch/demo-commands.sh"
bash -e "$scratch/demo-commands.sh" >/dev/null 2>&1 ||
  { echo "demo.sh's printed commands do not run as printed:" >&2
    cat "$scratch/demo-commands.sh" >&2; exit 1; }
echo "demo.sh: its ${#shown[@]} printed commands run as printed"
echo "install: ok"
