#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: list_exports.sh NM LIBRARY
# Prints the library's defined dynamic symbols with their version nodes, one
# per line, sorted: the form of the committed exported-symbol lists.
set -euo pipefail
# llvm-nm shows the version node's own symbol as TOVRA_1@@TOVRA_1, GNU nm as
# TOVRA_1: one spelling for both.
"$1" -D --defined-only "$2" | awk '{print $3}' |
  sed -E 's/^([A-Za-z0-9_.]+)@@\1$/\1/' | LC_ALL=C sort -u
