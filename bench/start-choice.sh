#!/usr/bin/env bash
# The start benchmark: does the default path recover the groups of data simulated from the
# sampler's own model? For each seed of SEEDS, velmora-simulate makes a data set (N 240, G 3,
# Q 2, a mixed layout, settings below) with its truth; then, for each start rule of SELECTS,
# `velmora-init --select RULE --seed SEED` builds the start (EM, its default restarts), velmora
# runs from it with the recommended settings (--allocation marginal --adapt-proposals --alpha 1,
# --seed SEED) for BURNIN burn-in and MAXITER sampling sweeps, every THIN-th recorded, and
# velmora-summary --truth-dir gives the adjusted Rand index (ARI) of the start and of the point
# partition against the true groups. Beside them, the ARI of k-means' own start
# (`velmora-init --start kmeans`, its default runs) on the same data, for reference. Prints the
# table of bench/README.md ("The start") and writes it to RESULT_DIR/table.md.
#
# A rule other than "objective" runs only when velmora-init knows --select; "objective" without
# it is velmora-init's only choice then (the start's own objective), run without the option.
#
# Usage: bash bench/start-choice.sh [RESULT_DIR]   (default runs/start-choice-<date>-<time>)
# Settings from the environment, with their defaults: SEEDS="1 2 3 4 5"
# SELECTS="objective pilot" BURNIN=500 MAXITER=1000 THIN=5 JOBS=4 (chains side by side, one
# thread each) INIT_THREADS=1 (velmora-init --threads); the data: J=60 CNS=20 ORD=40 (CnsIndx
# and OrdIndx: 20 continuous, 20 ordinal, 20 nominal variables) SEPARATION=6 SEPARATING=0.1
# LOADING_SD=0.5 (velmora-simulate's --separation, --separating, --loading-sd). A default run
# takes about 4 minutes on 4 cores, most of them in the summaries' log-likelihood.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j 4 velmora velmora-init velmora-simulate velmora-summary >/dev/null
bin=$build

out=${1:-"$root/runs/start-choice-$(date +%Y%m%d-%H%M%S)"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
SEEDS=${SEEDS:-"1 2 3 4 5"}
SELECTS=${SELECTS:-"objective pilot"}
BURNIN=${BURNIN:-500}
MAXITER=${MAXITER:-1000}
THIN=${THIN:-5}
JOBS=${JOBS:-4}
INIT_THREADS=${INIT_THREADS:-1}
J=${J:-60}
CNS=${CNS:-20}
ORD=${ORD:-40}
SEPARATION=${SEPARATION:-6}
SEPARATING=${SEPARATING:-0.1}
LOADING_SD=${LOADING_SD:-0.5}
layout=(--N 240 --J "$J" --CnsIndx "$CNS" --OrdIndx "$ORD" --G 3 --Q 2)
echo "Results in $out"

# velmora-init's start rules: --select only where it knows the option.
has_select=0
"$bin/tools/velmora-init" --help | grep -q -- '--select' && has_select=1
selects=()
for select in $SELECTS; do
  if ((has_select)); then
    selects+=("$select")
  elif [ "$select" = objective ]; then
    selects+=(objective)
  else
    echo "start-choice.sh: velmora-init has no --select; leaving out the rule '$select'" >&2
  fi
done
((${#selects[@]} > 0)) || { echo "start-choice.sh: no start rule to run" >&2; exit 1; }

# The adjusted Rand index of two files of labels, one a line.
ari() {
  paste "$1" "$2" | awk '
    function pairs(x) { return x * (x - 1) / 2 }
    { n++; cell[$1 + 0, $2 + 0]++; row[$1 + 0]++; col[$2 + 0]++ }
    END {
      for (k in cell) s += pairs(cell[k])
      for (k in row) a += pairs(row[k])
      for (k in col) b += pairs(col[k])
      e = a * b / pairs(n); m = (a + b) / 2
      printf "%.2f", m == e ? 1 : (s - e) / (m - e)
    }'
}

# The data sets, and k-means' own start on each.
for seed in $SEEDS; do
  data="$out/data-$seed"
  rm -rf "$data" "$out/kmeans-$seed"
  "$bin/tools/velmora-simulate" "${layout[@]}" --separation "$SEPARATION" \
    --separating "$SEPARATING" --loading-sd "$LOADING_SD" --seed "$seed" --output-dir "$data" \
    >/dev/null
  kmeans_select=()
  ((has_select)) && kmeans_select=(--select objective)
  "$bin/tools/velmora-init" --data "$data/Y.txt" "${layout[@]}" --start kmeans \
    "${kmeans_select[@]}" --seed "$seed" --run-dir "$out/kmeans-$seed" >/dev/null
  ari "$data/truth/groups.txt" "$out/kmeans-$seed/Input/ind.txt" >"$out/kmeans-$seed/ari.txt"
done

# One chain: its start by the rule, the run, the summary against the truth, and its row.
run_chain() {
  local seed=$1 select=$2
  local data="$out/data-$seed" dir="$out/chains/$seed-$select"
  rm -rf "$dir"
  local option=()
  ((has_select)) && option=(--select "$select")
  local t0 t1 command
  t0=$(date +%s.%N)
  "$bin/tools/velmora-init" --data "$data/Y.txt" "${layout[@]}" "${option[@]}" --seed "$seed" \
    --threads "$INIT_THREADS" --run-dir "$dir" >"$out/init-$seed-$select.log" 2>&1
  t1=$(date +%s.%N)
  mv "$out/init-$seed-$select.log" "$dir/init.log"
  command=$(tail -n 1 "$dir/init.log")
  # The last line is the velmora command that runs from the state: the program, the state's
  # folders and layout (kept here), then the recommended sampler options, a seed and the log.
  command=${command#* --input-dir }
  read -r -a options <<<"--input-dir ${command%% --allocation *}"
  "$bin/src/velmora" "${options[@]}" --Burnin "$BURNIN" --MaxIter "$MAXITER" --Thin "$THIN" \
    --Verb "$((BURNIN + MAXITER + 1))" --allocation marginal --adapt-proposals --alpha 1 \
    --seed "$seed" >"$dir/velmora.log"
  "$bin/tools/velmora-summary" --output-dir "$dir/Output" --truth-dir "$data/truth" \
    >"$dir/summary.txt"
  # "Adjusted Rand index with the true groups: point estimate A; recorded sweeps B (...); start C"
  local line final start
  line=$(grep '^Adjusted Rand index with the true groups' "$dir/summary.txt")
  final=$(sed -E 's/.*point estimate ([-0-9.]+).*/\1/' <<<"$line")
  start=$(sed -E 's/.*; start ([-0-9.]+).*/\1/' <<<"$line")
  printf '| %s | %s | %s | %.2f | %.2f | %s |\n' "$seed" "$(cat "$out/kmeans-$seed/ari.txt")" \
    "$select" "$start" "$final" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')" \
    >"$dir/row.md"
}
export -f run_chain
export out bin BURNIN MAXITER THIN INIT_THREADS has_select
export layout_text="${layout[*]}"

jobs_file="$out/jobs.txt"
: >"$jobs_file"
for seed in $SEEDS; do
  for select in "${selects[@]}"; do echo "$seed $select" >>"$jobs_file"; done
done
echo "$(wc -l <"$jobs_file") chains on $JOBS threads"
# layout is an array, which export does not pass: each job rebuilds it from its text.
xargs -P "$JOBS" -L 1 bash -c 'read -r -a layout <<<"$layout_text"; run_chain "$@"' _ \
  <"$jobs_file"

{
  echo "Data: velmora-simulate ${layout[*]} --separation $SEPARATION --separating $SEPARATING" \
    "--loading-sd $LOADING_SD; chains: --Burnin $BURNIN --MaxIter $MAXITER --Thin $THIN" \
    "--allocation marginal --adapt-proposals --alpha 1"
  echo
  echo "| seed | k-means start ARI | select | start ARI | final ARI | velmora-init (s) |"
  echo "|---|---|---|---|---|---|"
  while read -r seed select; do cat "$out/chains/$seed-$select/row.md"; done <"$jobs_file"
} | tee "$out/table.md"
