#!/usr/bin/env bash
# Makes the small finished runs that the tests of the R package and of the report read, with the
# programs of a build:
#   OUT/table/chain1, chain2, chain3  examples/mixed.csv (named columns and categories, a label
#                                     with a comma, ids in the column id), three chains from one
#                                     start; chain 3 shorter; the table itself in OUT/table/mixed.csv
#   OUT/sim/chain1, chain2            simulated data of three types, some variables removed by the
#                                     selection, and the simulation's truth in OUT/sim/data/truth
#   OUT/sim2/chain1, chain2           the data of OUT/sim with G 2: another model of the same data
#   OUT/sel/chain1, chain2            simulated data with nominal variables of 2 to 4 categories;
#                                     the two chains (other starts and seeds, tolerances that let
#                                     variables near the threshold go either way) keep different
#                                     variables: chain 1 a continuous and a nominal one that chain
#                                     2 removes, chain 2 an ordinal one that chain 1 removes
#   OUT/miss/chain1                   simulated data with 10 % of its entries missing (NA), kept
#                                     in the run and drawn in every sweep
#   OUT/prec/chain1                   the data of OUT/sim, each group with its own precisions
#                                     (--precisions group)
# Each chain is a run folder as velmora-init makes it, with its standard output in velmora.log.
#
# Usage: tests/r/make-runs.sh BUILD_DIR OUT_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
out=$2
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# velmora-init's last line is the velmora command of the state it built (the build's velmora, the
# state, its layout, the recommended options, a seed and the log RUN/velmora.log). INIT_SEED
# (default 1) seeds velmora-init, whose starts stay at the 10 they were made with, chosen by their
# objective as they were (--select objective); the chain runs that command with its own seed,
# shorter run lengths and SAMPLER, further options of velmora.
chain() { # DIR SEED MAXITER INIT-ARGS...
  local dir=$1 seed=$2 maxiter=$3
  shift 3
  "$build/tools/velmora-init" "$@" --restarts 10 --select objective --seed "${INIT_SEED:-1}" \
    --run-dir "$dir" >"$dir.init.txt"
  local command
  command=$(tail -n 1 "$dir.init.txt")
  [[ $command == "$build/src/velmora "*" --seed ${INIT_SEED:-1} > $dir/velmora.log" ]] || {
    echo "make-runs: velmora-init printed no command: $command" >&2
    exit 1
  }
  command=${command% --seed *}
  # shellcheck disable=SC2086
  ${command} --Burnin 100 --MaxIter "$maxiter" --Thin 5 --Verb 1000 --seed "$seed" \
    ${SAMPLER:-} >"$dir/velmora.log"
}

mkdir table
table=(--data "$root/examples/mixed.csv" --types "$root/examples/mixed-types.csv" --G 3 --Q 1)
chain table/chain1 1 200 "${table[@]}"
chain table/chain2 2 200 "${table[@]}"
chain table/chain3 3 150 "${table[@]}"
# The table itself, for the tests that give its rows to the fit as new ones.
cp "$root/examples/mixed.csv" table/mixed.csv

mkdir sim
layout=(--N 120 --J 16 --CnsIndx 4 --OrdIndx 10 --G 3 --Q 1)
"$build/tools/velmora-simulate" "${layout[@]}" --Kord 4 --seed 7 --output-dir sim/data >/dev/null
chain sim/chain1 1 200 --data sim/data/Y.txt "${layout[@]}"
chain sim/chain2 2 200 --data sim/data/Y.txt "${layout[@]}"
mkdir sim2
two=(--N 120 --J 16 --CnsIndx 4 --OrdIndx 10 --G 2 --Q 1)
chain sim2/chain1 1 200 --data sim/data/Y.txt "${two[@]}"
chain sim2/chain2 2 200 --data sim/data/Y.txt "${two[@]}"

mkdir sel
"$build/tools/velmora-simulate" "${layout[@]}" --Kord 4 --Knom 3,4,3,4,2,3 --seed 7 \
  --output-dir sel/data >/dev/null
tolerances="--PropTol_cns 0.99 --PropTol_cat 0.97"
INIT_SEED=3 SAMPLER=$tolerances chain sel/chain1 3 200 --data sel/data/Y.txt "${layout[@]}"
INIT_SEED=1 SAMPLER=$tolerances chain sel/chain2 12 200 --data sel/data/Y.txt "${layout[@]}"
mkdir miss
"$build/tools/velmora-simulate" "${layout[@]}" --Kord 4 --missing-rate 0.1 --seed 7 \
  --output-dir miss/data >/dev/null
chain miss/chain1 1 200 --data miss/data/Y.txt "${layout[@]}" --missing keep
mkdir prec
chain prec/chain1 1 200 --data sim/data/Y.txt "${layout[@]}" --precisions group
echo "Runs in $out"
