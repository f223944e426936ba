#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Instructions per activation of an arm64 build, counted under qemu-aarch64
# by bench/qemu_instruction_counter.c: the difference between the
# workload's totals at 2000 and at 1000 activations, divided by 1000. It
# includes the benchmark driver's ioctl and the loop, the same for every
# build, so two builds compare exactly.
# Usage: arm64_instruction_counts.sh [BUILD_DIR [LIBRARY_DIR]]
#   BUILD_DIR: an arm64 CMake build (default build/aarch64)
#   LIBRARY_DIR: where the workloads find libtovra.so.1 and what it needs
#                (default BUILD_DIR), for another build of the library
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build/aarch64}")
libraries=$(realpath "${2:-$build}")
cd "$(dirname "$0")/.."
plugin=$(mktemp -d)
trap 'rm -rf "$plugin"' EXIT
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$plugin/counter.so" \
  bench/qemu_instruction_counter.c
total() {  # workload activations
  qemu-aarch64 -plugin "$plugin/counter.so" -L /usr/aarch64-linux-gnu \
    -E LD_LIBRARY_PATH="$libraries" -E LD_BIND_NOW=1 "$1" "$2" 2>&1 >/dev/null |
    sed -n 's/^instructions: //p'
}
for workload in tovra_instruction_workload tovra_instruction_workload_traced; do
  program=$build/bench/$workload
  low=$(total "$program" 1000)
  high=$(total "$program" 2000)
  echo "$workload: $(( (high - low) / 1000 )) instructions per activation"
done
