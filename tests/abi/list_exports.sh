#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: list_exports.sh NM LIBRARY
# Prints the library's defined dynamic symbols with their version nodes, one
# per line, sorted: the form of the committed exported-symbol lists.
set -euo pipefail
"$1" -D --defined-only "$2" | awk '{print $3}' | LC_ALL=C sort -u
