#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds libtovra with the default preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
source scripts/parallelism.sh
cmake --workflow --preset default
