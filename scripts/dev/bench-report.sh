#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs the benchmarks (bench preset: Release, 5 repetitions, medians), prints
# the activation table of docs/performance.md and the instruction counts, and
# draws the contention plot into build/bench/.
# Usage: bench-report.sh [--update-docs]   (--update-docs: draw the plot over
# docs/performance-contention.png instead, to commit it)
set -euo pipefail
cd "$(dirname "$0")/../.."
case ${1:-} in
  "") plot=build/bench/performance-contention.png ;;
  --update-docs) plot=docs/performance-contention.png ;;
  *) echo "usage: bench-report.sh [--update-docs]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh plot
source scripts/ci/parallelism.sh
cmake --workflow --preset bench
python3 bench/ratio_table.py build/bench/bench.json build/bench/bench-traced.json
echo
python3 bench/check_instruction_budgets.py build/bench/bench/tovra_instruction_workload \
  build/bench/bench/tovra_instruction_workload_traced \
  build/bench/libtovra.so bench/instruction_budgets.txt
/usr/bin/python3 bench/plot_contention.py build/bench/bench.json "$plot"
echo "plot (ns per operation against threads): $plot"
