#!/usr/bin/env bash
# The cost of --precisions group beside --precisions shared: the time of a burn-in sweep at the
# default size (velmora-simulate's default data set, N 500, J 738, D 1079, CnsIndx 26, G 4, Q 2,
# started by velmora-init --start kmeans --select objective, with the option's own starting
# precisions), for each allocation step of ALLOCATIONS. A sweep's time is the difference between
# runs of LONG and SHORT burn-in sweeps (no sampling, one selection sweep) divided by LONG −
# SHORT, so that loading the state and writing the files drop out; each run REPS times, the
# median kept. Prints a markdown table of seconds per sweep and the ratio group / shared.
#
# Usage: bash bench/precisions.sh [WORK_DIR]   (default runs/precisions-<date>-<time>)
# Settings from the environment, with their defaults: ALLOCATIONS="conditional marginal"
# SHORT=10 LONG=60 REPS=3 THREADS=1 (velmora --threads).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j 3 velmora velmora-init velmora-simulate >/dev/null
work=${1:-"$root/runs/precisions-$(date +%Y%m%d-%H%M%S)"}
mkdir -p "$work"
ALLOCATIONS=${ALLOCATIONS:-"conditional marginal"}
SHORT=${SHORT:-10}
LONG=${LONG:-60}
REPS=${REPS:-3}
THREADS=${THREADS:-1}

"$build/tools/velmora-simulate" --output-dir "$work/data" >/dev/null
layout="--N 500 --J 738 --D 1079 --Q 2 --G 4 --CnsIndx 26 --OrdIndx 397"
for precisions in shared group; do
  rm -rf "${work:?}/$precisions"
  # shellcheck disable=SC2086
  "$build/tools/velmora-init" --data "$work/data/Y.txt" --N 500 --J 738 --CnsIndx 26 \
    --OrdIndx 397 --start kmeans --select objective --precisions "$precisions" \
    --run-dir "$work/$precisions" >/dev/null
done

# Seconds of one run of `burnin` sweeps.
run_seconds() {
  local precisions=$1 allocation=$2 burnin=$3 t0
  rm -rf "$work/$precisions/Output" && mkdir "$work/$precisions/Output"
  t0=$(date +%s.%N)
  # shellcheck disable=SC2086
  "$build/src/velmora" --input-dir "$work/$precisions/Input" \
    --output-dir "$work/$precisions/Output" $layout --Burnin "$burnin" --VarSelIter 1 \
    --MaxIter 0 --Verb 100000 --allocation "$allocation" --precisions "$precisions" --seed 1 \
    --threads "$THREADS" --checkpoint-every 0 >/dev/null
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.4f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| allocation | shared (s / sweep) | group (s / sweep) | group / shared |"
echo "|---|---|---|---|"
for allocation in $ALLOCATIONS; do
  declare -A per_sweep
  for precisions in shared group; do
    short=$(for ((r = 0; r < REPS; r++)); do run_seconds "$precisions" "$allocation" "$SHORT"; done |
      median)
    long=$(for ((r = 0; r < REPS; r++)); do run_seconds "$precisions" "$allocation" "$LONG"; done |
      median)
    per_sweep[$precisions]=$(awk -v s="$short" -v l="$long" -v n="$((LONG - SHORT))" \
      'BEGIN { printf "%.4f", (l - s) / n }')
  done
  awk -v a="$allocation" -v s="${per_sweep[shared]}" -v g="${per_sweep[group]}" \
    'BEGIN { printf "| %s | %.4f | %.4f | %.3f |\n", a, s, g, g / s }'
done
