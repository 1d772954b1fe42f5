#!/usr/bin/env bash
# R CMD check of the R package velmora as a user who has only R and the package's source would
# run it: outside this repository's environment (no VELMORA_* variables, a PATH without the
# programs, no recorded folder of the programs, an empty user library). Its examples run on the
# tiny run in inst/extdata. Fails on any ERROR or WARNING of the check and when a test failed; the
# tests that need the programs must be skipped, each saying that the programs are not installed,
# and the others must pass.
#
# Usage: tests/r/check-package-alone.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
command -v R >/dev/null || { echo "R is not installed; scripts/setup.sh installs it" >&2; exit 1; }

work="$build/tests/r-check-alone"
rm -rf "$work"
mkdir -p "$work/home" "$work/library"
cd "$work"
alone=(env -i HOME="$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 R_LIBS_USER="$work/library"
  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=0)
"${alone[@]}" R CMD build --no-build-vignettes --no-manual "$root/R-package" >build.log 2>&1 || {
  cat build.log
  exit 1
}
tarball=$(ls velmora_*.tar.gz)
size=$(stat -c %s "$tarball")
echo "$tarball: $size bytes"
status=0
"${alone[@]}" R CMD check --no-manual --no-build-vignettes "$tarball" >check.out 2>&1 || status=$?
log=velmora.Rcheck/00check.log
cat "$log"
result=$(grep -E '^Status: ' "$log" || true)
if [ "$status" -ne 0 ] || [ -z "$result" ] || [[ $result == *ERROR* ]] || [[ $result == *WARNING* ]]; then
  echo "R CMD check alone: ${result:-no status} (exit status $status)" >&2
  for out in velmora.Rcheck/tests/testthat.Rout.fail velmora.Rcheck/velmora-Ex.Rout velmora.Rcheck/00install.out; do
    [ -f "$out" ] && tail -n 60 "$out"
  done
  exit 1
fi
# The examples ran (none is left out) and the tests without the programs passed.
if grep -q 'dontrun' velmora.Rcheck/velmora-Ex.R; then
  echo "R CMD check alone: an example is not run (\\dontrun)" >&2
  exit 1
fi
rout=velmora.Rcheck/tests/testthat.Rout
counts=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -n 1)
echo "testthat: $counts"
if [[ ! $counts =~ ^\[\ FAIL\ 0\ \|\ WARN\ 0\ \|\ SKIP\ [1-9][0-9]*\ \|\ PASS\ [1-9] ]]; then
  echo "R CMD check alone: the tests failed or warned, or none was skipped without the programs: $counts" >&2
  tail -n 60 "$rout"
  exit 1
fi
# Every skip says why: the programs are not installed.
reasons=$(grep -E '^• ' "$rout" | grep -vE '^• (the velmora programs are not installed|this installation of the package recorded no folder of the programs)' || true)
if grep -qE '^• ' "$rout" && [ -n "$reasons" ]; then
  echo "R CMD check alone: tests skipped for another reason:" >&2
  echo "$reasons" >&2
  exit 1
fi
