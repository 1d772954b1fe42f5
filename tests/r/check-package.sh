#!/usr/bin/env bash
# R CMD check of the R package velmora on its built tarball, with its testthat tests reading the
# runs of tests/r/make-runs.sh and running the build's velmora-summary. Fails on any ERROR or
# WARNING of the check, when a test failed, warned or was skipped, and when the help pages are not
# what roxygen2 writes from the comments in R/.
#
# Usage: tests/r/check-package.sh BUILD_DIR RUNS_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
runs=$(cd "$2" && pwd)
command -v R >/dev/null || { echo "R is not installed; scripts/setup.sh installs it" >&2; exit 1; }

work="$build/tests/r-check"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The help pages and NAMESPACE are what roxygen2 writes from the comments in R/.
cp -r "$root/R-package" roxygen
Rscript -e 'roxygen2::roxygenise("roxygen")' >roxygen.log 2>&1 || {
  cat roxygen.log
  exit 1
}
for part in man NAMESPACE DESCRIPTION; do
  if ! diff -r "$root/R-package/$part" "roxygen/$part"; then
    echo "R-package/$part is not what roxygen2 writes from R/: run" \
      "Rscript -e 'roxygen2::roxygenise(\"R-package\")' and commit the result" >&2
    exit 1
  fi
done

R CMD build --no-build-vignettes --no-manual "$root/R-package" >build.log 2>&1 || {
  cat build.log
  exit 1
}
tarball=$(ls velmora_*.tar.gz)

export VELMORA_TEST_RUNS="$runs" VELMORA_SUMMARY="$build/tools/velmora-summary" \
  VELMORA_PREDICT="$build/tools/velmora-predict"
# The package records the folder of the programs it is installed with (VELMORA_PROGRAMS).
export VELMORA_PROGRAMS="$build/tools"
# No network here: the check's look-up of the current time is left out.
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=0
manual=--no-manual
command -v pdflatex >/dev/null && manual=
status=0
R CMD check $manual --no-build-vignettes "$tarball" >check.out 2>&1 || status=$?
log=velmora.Rcheck/00check.log
cat "$log"
result=$(grep -E '^Status: ' "$log" || true)
if [ "$status" -ne 0 ] || [ -z "$result" ] || [[ $result == *ERROR* ]] || [[ $result == *WARNING* ]]; then
  echo "R CMD check: ${result:-no status} (exit status $status)" >&2
  for out in velmora.Rcheck/tests/testthat.Rout.fail velmora.Rcheck/00install.out; do
    [ -f "$out" ] && tail -n 60 "$out"
  done
  exit 1
fi
counts=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' \
  velmora.Rcheck/tests/testthat.Rout | tail -n 1)
echo "testthat: $counts"
if [[ ! $counts =~ ^\[\ FAIL\ 0\ \|\ WARN\ 0\ \|\ SKIP\ 0\ \|\ PASS\ [1-9] ]]; then
  echo "R CMD check: the tests failed, warned or skipped: $counts" >&2
  tail -n 60 velmora.Rcheck/tests/testthat.Rout
  exit 1
fi
