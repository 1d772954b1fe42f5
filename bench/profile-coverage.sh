#!/usr/bin/env bash
# Coverage of the group means in profiles.csv: data simulated from the model (velmora-simulate,
# seeds SEEDS), a start from velmora-init, a run of velmora with the recommended settings, and
# velmora-summary; then, for every point-estimate group matched to a true group (the true group
# that most of its observations come from) and every continuous variable, whether the 90 %
# interval (q05, q95) of the group's mean covers the true intercept (the group's mean in the
# model: the factors have mean 0), and whether an interval has zero width. Prints a line per seed
# and the total.
#
# Usage: bash bench/profile-coverage.sh [RESULT_DIR]   (default runs/profile-coverage-<date>-<time>)
# Settings from the environment, with their defaults: SEEDS="1 2 3 4 5" N=300 J=24 CNS=12 ORD=18
# G=3 Q=2 SEPARATION=1.5 BURNIN=1000 MAXITER=2000 THIN=5 JOBS=2
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build"
out=${1:-"$root/runs/profile-coverage-$(date +%Y%m%d-%H%M%S)"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
SEEDS=${SEEDS:-"1 2 3 4 5"}
N=${N:-300}
J=${J:-24}
CNS=${CNS:-12}
ORD=${ORD:-18}
G=${G:-3}
Q=${Q:-2}
SEPARATION=${SEPARATION:-1.5}
BURNIN=${BURNIN:-1000}
MAXITER=${MAXITER:-2000}
THIN=${THIN:-5}
JOBS=${JOBS:-2}
echo "Results in $out"

run_seed() {
  local seed=$1 dir="$out/seed$1"
  rm -rf "$dir"
  "$bin/tools/velmora-simulate" --N "$N" --J "$J" --CnsIndx "$CNS" --OrdIndx "$ORD" --G "$G" \
    --Q "$Q" --separation "$SEPARATION" --seed "$seed" --output-dir "$dir/data" >/dev/null
  local command
  command=$("$bin/tools/velmora-init" --data "$dir/data/Y.txt" --N "$N" --J "$J" \
    --CnsIndx "$CNS" --OrdIndx "$ORD" --G "$G" --Q "$Q" --seed "$seed" --run-dir "$dir/run" |
    tail -n 1)
  read -r -a options <<<"${command#velmora }"
  "$bin/src/velmora" "${options[@]}" --Burnin "$BURNIN" --MaxIter "$MAXITER" --Thin "$THIN" \
    --Verb "$((BURNIN + MAXITER + 1))" --allocation marginal --adapt-proposals --alpha 1 \
    --seed "$seed" >"$dir/run/velmora.log"
  "$bin/tools/velmora-summary" --output-dir "$dir/run/Output" --truth-dir "$dir/data/truth" \
    --write-dir "$dir/summary" >"$dir/summary.txt"
}
export -f run_seed
export out bin N J CNS ORD G Q SEPARATION BURNIN MAXITER THIN
printf '%s\n' $SEEDS | xargs -P "$JOBS" -I{} bash -c 'run_seed {}'

# D latent columns: continuous and ordinal one each, a nominal variable K - 1; the continuous
# variables are the first CNS columns, so row g * D + d of lambda.txt holds the intercept of
# continuous variable d + 1 in true group g.
python3 - "$out" "$CNS" $SEEDS <<'PY'
import csv, sys
out, cns, seeds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
total = covered = zero = na = 0
print("seed  pairs  covered  share  zero-width  NA  ARI")
for seed in seeds:
    d = f"{out}/seed{seed}"
    truth = [int(x) for x in open(f"{d}/data/truth/groups.txt").read().split()]
    lam = [list(map(float, line.split())) for line in open(f"{d}/data/truth/lambda.txt") if line.strip()]
    D = len(lam) // (max(truth) + 1)
    point = [int(r["point"]) for r in csv.DictReader(open(f"{d}/summary/membership.csv"))]
    # Each point group's true group: where most of its observations come from.
    match = {}
    for g in set(point):
        counts = {}
        for p, t in zip(point, truth):
            if p == g:
                counts[t] = counts.get(t, 0) + 1
        match[g] = max(counts, key=counts.get)
    n = c = z = m = 0
    for r in csv.DictReader(open(f"{d}/summary/profiles.csv")):
        if r["type"] != "continuous" or int(r["group"]) not in match:
            continue
        if r["q05"] == "NA":
            m += 1
            continue
        true = lam[match[int(r["group"])] * D + int(r["variable"]) - 1][0]
        lo, hi = float(r["q05"]), float(r["q95"])
        n += 1
        c += lo <= true <= hi
        z += hi == lo
    ari = [l for l in open(f"{d}/summary.txt") if l.startswith("Adjusted Rand index")]
    ari = ari[0].split("point estimate ")[1].split(";")[0] if ari else "NA"
    print(f"{seed:>4}  {n:5d}  {c:7d}  {c / max(n, 1):5.3f}  {z:10d}  {m:2d}  {ari}")
    total, covered, zero, na = total + n, covered + c, zero + z, na + m
print(f"all   {total:5d}  {covered:7d}  {covered / max(total, 1):5.3f}  {zero:10d}  {na:2d}")
PY
