#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs the benchmarks (bench preset: Release, 5 repetitions, medians) and
# regenerates the contention plot of docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh plot
source scripts/ci/parallelism.sh
cmake --workflow --preset bench
/usr/bin/python3 bench/plot_contention.py build/bench/bench.json docs/performance-contention.png
python3 bench/check_instruction_budgets.py build/bench/bench/tovra_instruction_workload \
  build/bench/bench/tovra_instruction_workload_traced \
  build/bench/libtovra.so bench/instruction_budgets.txt
echo "plot: docs/performance-contention.png"
