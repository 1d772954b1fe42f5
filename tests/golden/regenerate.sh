#!/usr/bin/env bash
# Rebuilds a reference run that test_GoldenChain compares the program with. A reference fixes the
# chain: regenerate it only when a change is meant to alter the draws, and say so in the commit.
#
# Usage: tests/golden/regenerate.sh [--marginal | --collapsed | --missing | --parallel | --group]
#        BUILD_DIR
#
# Without an option: the reference run with the default sampler options (tests/golden/Input,
# options.txt, expected/). With --marginal: the run with --allocation marginal and
# --adapt-proposals (tests/golden/marginal/, with its own copy of the same starting state); with
# --collapsed, the same with --allocation collapsed (tests/golden/collapsed/). Each leaves the
# others untouched. With --missing: the run with the default sampler options on a data set with
# 10 % of its entries missing (NA in Y.txt), started by velmora-init --missing keep
# (tests/golden/missing/). With --parallel: the run with --stream parallel
# (tests/golden/parallel/). With --group: the run with --precisions group --allocation marginal
# --adapt-proposals, started by velmora-init --precisions group (tests/golden/group/).
set -euo pipefail
reference=
if [ "${1:-}" = "--marginal" ] || [ "${1:-}" = "--collapsed" ] || [ "${1:-}" = "--missing" ] ||
  [ "${1:-}" = "--parallel" ] || [ "${1:-}" = "--group" ]; then
  reference=${1#--}
  shift
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target="$here${reference:+/$reference}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ "$reference" = "missing" ]; then
  "$build/tools/velmora-simulate" --N 40 --J 12 --CnsIndx 3 --OrdIndx 8 --Q 2 --G 3 --Kord 4 \
    --Knom 3,2,4,3 --separating 0.5 --missing-rate 0.1 --seed 7 --output-dir data >/dev/null
  "$build/tools/velmora-init" --data data/Y.txt --N 40 --J 12 --CnsIndx 3 --OrdIndx 8 --G 3 \
    --Q 2 --seed 7 --missing keep --select objective --run-dir run >/dev/null
elif [ "$reference" = "group" ]; then
  "$build/tools/velmora-simulate" --N 40 --J 12 --CnsIndx 3 --OrdIndx 8 --Q 2 --G 3 --Kord 4 \
    --Knom 3,2,4,3 --separating 0.5 --seed 7 --output-dir data >/dev/null
  "$build/tools/velmora-init" --data data/Y.txt --N 40 --J 12 --CnsIndx 3 --OrdIndx 8 --G 3 \
    --Q 2 --seed 7 --start kmeans --select objective --precisions group --run-dir run >/dev/null
else
  "$build/tools/velmora-simulate" --N 40 --J 12 --CnsIndx 3 --OrdIndx 8 --Q 2 --G 3 --Kord 4 \
    --Knom 3,2,4,3 --separating 0.5 --seed 7 --output-dir data >/dev/null
  # The reference starts from the k-means start in raw units, as velmora-init built it before
  # the EM start and the standardisation became its defaults.
  "$build/tools/velmora-init" --data data/Y.txt --N 40 --J 12 --CnsIndx 3 --OrdIndx 8 --G 3 \
    --Q 2 --seed 7 --start kmeans --select objective --no-standardise --run-dir run >/dev/null
fi
cd run
env -u GSL_RNG_TYPE -u GSL_RNG_SEED "$build/src/velmora" $(cat "$target/options.txt") >stdout.txt
rm -rf "$target/Input" "$target/expected"
cp -r Input "$target/Input"
mkdir "$target/expected"
cp Output/* stdout.txt "$target/expected/"
