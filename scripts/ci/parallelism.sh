# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts: build and test in parallel by the machine's size,
# unless the caller chose (the presets fix no job count).
cores=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}
# Twice the cores: many end-to-end tests spend their time waiting.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$((cores * 2))}
