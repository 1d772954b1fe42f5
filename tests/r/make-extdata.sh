#!/usr/bin/env bash
# Remakes the tiny finished run that the R package ships in inst/extdata, so that its examples and
# its tests run without the programs: data of 24 observations (two continuous, one ordinal and one
# nominal variable, two groups) simulated by velmora-simulate, two chains from velmora-init's
# start run by velmora, and velmora-summary's files of the two (with pointwise.csv) in summary/.
# The run folders keep only what the package reads, and their paths are relative.
#
# Usage: tests/r/make-extdata.sh BUILD_DIR [OUT_DIR]   (default OUT_DIR: R-package/inst/extdata)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
out=${2:-"$root/R-package/inst/extdata"}
rm -rf "$out"
mkdir -p "$out"
cd "$out"

layout=(--N 24 --J 4 --CnsIndx 2 --OrdIndx 3 --G 2 --Q 1)
"$build/tools/velmora-simulate" "${layout[@]}" --Kord 3 --Knom 3 --separation 4 --seed 3 \
  --output-dir data >/dev/null
for c in 1 2; do
  "$build/tools/velmora-init" --data data/Y.txt "${layout[@]}" --start kmeans --select objective \
    --seed "$c" --run-dir "run$c" >"run$c.init.txt"
  # velmora-init's command (its seed c), with short run lengths.
  command=$(tail -n 1 "run$c.init.txt")
  rm "run$c.init.txt"
  # shellcheck disable=SC2086
  ${command% > *} --Burnin 40 --MaxIter 60 --Thin 6 --Verb 1000 >"run$c/velmora.log"
  # What read_velmora and velmora-summary do not read is left out.
  rm -f run$c/Output/{GamMat,IndBurn,Jfile,Y_last,ZNew,Z_mean,ZbarStore,Zlast,thetaNew}.txt
  rm -f run$c/Input/{Z,theta,InvPsi,pi,ng,lambda,Gamma}.txt
done
"$build/tools/velmora-summary" run1 run2 --truth-dir data/truth --pointwise --write-dir summary \
  >/dev/null
rm -f data/truth/{pi,Gamma,precisions,theta,lambda}.txt data/Y.txt
du -sh "$out"
