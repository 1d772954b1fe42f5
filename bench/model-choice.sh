#!/usr/bin/env bash
# Does the workflow's leave-one-out comparison choose the number of groups? The workflow
# (workflow/Snakefile) with the recommended settings (velmora-init --restarts 100; velmora
# --allocation marginal --adapt-proposals --alpha 1) over G = 2, 3, 4, 5 on
#   sim1 ... sim5  data simulated by velmora-simulate with G 3 (seeds 1 ... 5; continuous, ordinal
#                  and nominal variables), Q 2
#   penguins       the penguins of bench/realdata/ (three species), Q 1
# and, for each, the models' line of results/models.csv: the model LOO ranks first, whether G 3 is
# first or within one standard error of the first, whether G 2 is first, and the R-hat and ESS
# beside. The table goes to RESULT_DIR/model-choice.csv and to the standard output.
#
# Usage: bash bench/model-choice.sh [RESULT_DIR]   (default runs/model-choice-<date>-<time>)
# Settings from the environment, with their defaults: SETS="sim1 sim2 sim3 sim4 sim5 penguins"
# N=200 J=24 CNS=8 ORD=16 (the simulated layout: N observations, J variables, the first CNS
# continuous, then ordinal up to ORD, then nominal) CHAINS=3 BURNIN=500 MAXITER=1000 THIN=5
# LOO_SWEEPS=200 (scored sweeps per chain, the config's loo: sweeps) CORES=4 (snakemake --cores);
# TABLE_ONLY=1 prints the table of the sets already run in RESULT_DIR.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build"
out=${1:-"$root/runs/model-choice-$(date +%Y%m%d-%H%M%S)"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
SETS=${SETS:-"sim1 sim2 sim3 sim4 sim5 penguins"}
N=${N:-200}
J=${J:-24}
CNS=${CNS:-8}
ORD=${ORD:-16}
CHAINS=${CHAINS:-3}
BURNIN=${BURNIN:-500}
MAXITER=${MAXITER:-1000}
THIN=${THIN:-5}
LOO_SWEEPS=${LOO_SWEEPS:-200}
CORES=${CORES:-4}
echo "Results in $out"

for set in $SETS; do
  [ -n "${TABLE_ONLY:-}" ] && break
  dir="$out/$set"
  mkdir -p "$dir"
  case $set in
    sim[0-9]*)
      data="data:
  simulate: {N: $N, J: $J, CnsIndx: $CNS, OrdIndx: $ORD, G: 3, Q: 2, seed: ${set#sim}}
Q: [2]" ;;
    penguins)
      Rscript "$root/bench/realdata/export.R" "$dir" 2>/dev/null
      data="data:
  file: $dir/penguins.csv
  types: $dir/penguins-types.csv
Q: [1]" ;;
    *) echo "model-choice.sh: SETS takes sim1 ... sim5 and penguins, not $set" >&2 && exit 1 ;;
  esac
  cat >"$dir/config.yaml" <<CONF
bin: $bin
results: results
$data
G: [2, 3, 4, 5]
chains: $CHAINS
seed: 1
threads: 1
init: {restarts: 100}
velmora: {Burnin: $BURNIN, MaxIter: $MAXITER, Thin: $THIN, Verb: $((BURNIN + MAXITER + 1)),
  allocation: marginal, adapt-proposals: true, alpha: 1}
loo: {sweeps: $LOO_SWEEPS, threads: 1}
CONF
  start=$(date +%s)
  snakemake -s "$root/workflow/Snakefile" --directory "$dir" --configfile "$dir/config.yaml" \
    --cores "$CORES" >"$dir/snakemake.log" 2>&1 ||
    { echo "$set: the workflow failed: $(tail -n 20 "$dir/snakemake.log")" >&2; continue; }
  echo "$set: $(($(date +%s) - start)) s"
done

# shellcheck disable=SC2086
python3 - "$out" $SETS <<'PY' | tee "$out/model-choice.csv"
import csv, sys
from pathlib import Path
out, sets = Path(sys.argv[1]), sys.argv[2:]
print("set,first,g3_first_or_within_1se,g2_first,G,rank,elpd_diff,elpd_diff_se,pareto_k_high,"
      "occupied_mean,rhat_max,ess_min,ari_chains,ari_truth")
for name in sets:
    path = out / name / "results" / "models.csv"
    if not path.exists():
        print(f"{name},failed")
        continue
    rows = list(csv.DictReader(open(path)))
    first = next(r for r in rows if r["rank"] == "1")
    g3 = next(r for r in rows if r["G"] == "3")
    g3_ok = g3["rank"] == "1" or -float(g3["elpd_diff"]) <= float(g3["elpd_diff_se"])
    g2_first = first["G"] == "2"
    for r in sorted(rows, key=lambda r: int(r["rank"])):
        print(",".join([name, first["model"], str(g3_ok), str(g2_first), r["G"], r["rank"]]
                       + [r[c] for c in ("elpd_diff", "elpd_diff_se", "pareto_k_high",
                                         "occupied_mean", "rhat_max", "ess_min", "ari_chains",
                                         "ari_truth")]))
PY
