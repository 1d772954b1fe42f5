#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over every source file of the project, from the
# clang build in build-clang/ (built first), and fails when it warns.
#
# Usage: scripts/tidy.sh [JOBS]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${1:-4}
CXX=clang++ VELMORA_INSTALL=0 bash "$root/scripts/setup.sh" "$root/build-clang" -DCMAKE_BUILD_TYPE=Release
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy-14 -p "$root/build-clang" -j "$jobs" -quiet "$root/(src|tools|bench|fuzz|tests)/" \
  >"$log" 2>&1 || true
if grep -q "warning:\|error:" "$log"; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -A3 "warning:\|error:"
  echo "clang-tidy: warnings above" >&2
  exit 1
fi
echo "clang-tidy: clean"
