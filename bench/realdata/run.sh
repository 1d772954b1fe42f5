#!/usr/bin/env bash
# The real-data benchmark: penguins, iris and breast cancer, exported from R's packages at run
# time, clustered by the peers (mclust, k-means, PAM on Gower distances) and by velmora: for each
# data set, number of factors (QS), start (STARTS) and allocation step (ALLOCATIONS), CHAINS
# chains, chain c started by `velmora-init --start S --seed c` and run by velmora with the
# recommended settings (--adapt-proposals, --alpha ALPHA, --seed c) for BURNIN burn-in and
# MAXITER sampling sweeps, every THIN-th recorded, then velmora-summary on the chain. Scores each
# chain's point partition (the summary's membership.csv) against the known classes (score.R) and prints the table of bench/README.md.
#
# Usage: bash bench/realdata/run.sh [RESULT_DIR]   (default runs/realdata-<date>-<time>)
# Settings from the environment, with their defaults: SETS="penguins iris breast" QS="1 2"
# STARTS="kmeans em" RESTARTS=10 (velmora-init --restarts)
# ALLOCATIONS="conditional marginal collapsed" CHAINS=5 ALPHA=1 BURNIN=500 MAXITER=1000 THIN=5
# STREAM=design (velmora's --stream: design or parallel) PRECISIONS=shared (velmora-init's
# --precisions: shared or group, always shared for breast, which has no continuous column;
# velmora runs with the precision options of the command that velmora-init prints, under group
# its weaker prior too) JOBS=4 (chains run side by side, one
# thread each). SETS also takes thyroid, wdbc and ionosphere (continuous data). EXTRA="" adds
# options to every velmora run (for instance EXTRA="--beta1 1 --beta2 0.1" for the weaker prior
# of the precisions under shared; not an option the printed command already gives).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/bench/realdata"
bash "$root/scripts/setup.sh" --packages "$here/packages.txt" "$root/build" >/dev/null
bin="$root/build"

out=${1:-"$root/runs/realdata-$(date +%Y%m%d-%H%M%S)"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
SETS=${SETS:-"penguins iris breast"}
QS=${QS:-"1 2"}
STARTS=${STARTS:-"kmeans em"}
RESTARTS=${RESTARTS:-10}
ALLOCATIONS=${ALLOCATIONS:-"conditional marginal collapsed"}
CHAINS=${CHAINS:-5}
ALPHA=${ALPHA:-1}
BURNIN=${BURNIN:-500}
MAXITER=${MAXITER:-1000}
THIN=${THIN:-5}
STREAM=${STREAM:-design}
PRECISIONS=${PRECISIONS:-shared}
EXTRA=${EXTRA:-}
JOBS=${JOBS:-4}
echo "Results in $out"

Rscript "$here/export.R" "$out"
Rscript "$here/peers.R" "$out" "$CHAINS" >/dev/null

# One chain: init, run, and its line of the manifest (written to its own file, joined below).
run_chain() {
  local data=$1 G=$2 Q=$3 start=$4 allocation=$5 chain=$6
  # The breast cancer data have no continuous column: their precisions are always shared.
  local precisions=$PRECISIONS
  [ "$data" = breast ] && precisions=shared
  local dir="$out/chains/$data-Q$Q-$start-$allocation-$chain"
  rm -rf "$dir"
  local t0 command
  t0=$(date +%s.%N)
  command=$("$bin/tools/velmora-init" --data "$out/$data.csv" --types "$out/$data-types.csv" \
    --G "$G" --Q "$Q" --start "$start" --restarts "$RESTARTS" --seed "$chain" \
    --precisions "$precisions" --run-dir "$dir" |
    tail -n 1)
  # The last line is the velmora command that runs from the state: the program, the state's
  # folders and layout (kept here), then the recommended sampler options, a seed and the log.
  # Of those options the precisions' form and its prior are kept (--precisions group --beta1 1
  # --beta2 0.1 under group, nothing under shared); the others are set here.
  command=${command#* --input-dir }
  local precision_options=${command#* --alpha 1}
  precision_options=${precision_options%% --seed *}
  read -r -a options <<<"--input-dir ${command%% --allocation *}"
  # shellcheck disable=SC2086 # EXTRA and the precision options are split into their options
  "$bin/src/velmora" "${options[@]}" --Burnin "$BURNIN" --MaxIter "$MAXITER" --Thin "$THIN" \
    --Verb "$((BURNIN + MAXITER + 1))" --allocation "$allocation" --adapt-proposals \
    --alpha "$ALPHA" --seed "$chain" --stream "$STREAM" $precision_options $EXTRA \
    >"$dir/velmora.log"
  # The chain's point partition (membership.csv) and its summary.
  "$bin/tools/velmora-summary" --output-dir "$dir/Output" --write-dir "$dir/summary" \
    >"$dir/summary.txt"
  local seconds
  seconds=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  echo "$data,$Q,$start,$allocation,$ALPHA,$chain,$dir,$seconds" >"$dir/manifest-line.csv"
}
export -f run_chain
export out bin RESTARTS BURNIN MAXITER THIN ALPHA STREAM PRECISIONS EXTRA

jobs_file="$out/jobs.txt"
: >"$jobs_file"
for data in $SETS; do
  case $data in
    penguins | iris | thyroid) G=3 ;;
    breast | wdbc | ionosphere) G=2 ;;
    *)
      echo "run.sh: SETS takes penguins, iris, breast, thyroid, wdbc and ionosphere, not $data" >&2
      exit 1
      ;;
  esac
  for Q in $QS; do
    for start in $STARTS; do
      for allocation in $ALLOCATIONS; do
        for ((chain = 1; chain <= CHAINS; chain++)); do
          echo "$data $G $Q $start $allocation $chain" >>"$jobs_file"
        done
      done
    done
  done
done
echo "$(wc -l <"$jobs_file") chains on $JOBS threads"
xargs -P "$JOBS" -L 1 bash -c 'run_chain "$@"' _ <"$jobs_file"

{
  echo "data,Q,start,allocation,alpha,chain,dir,seconds"
  while read -r data G Q start allocation chain; do
    cat "$out/chains/$data-Q$Q-$start-$allocation-$chain/manifest-line.csv"
  done <"$jobs_file"
} >"$out/manifest.csv"
Rscript "$here/score.R" "$out" | tee "$out/table.md"
