#!/usr/bin/env bash
# Groups for new observations, judged against the truth of simulated data (bench/README.md):
#  1. On SETS simulated mixed data sets (continuous, ordinal and nominal variables, 5 % of the
#     entries missing): fit one chain on 80 % of the rows, then velmora-predict the other 20 %.
#     The adjusted Rand index of their most probable groups against the true ones is compared
#     with that of the fitted rows' point partition; the largest group probability is compared
#     with the share of rows it gets right (bins of 0.1, pooled over the sets); and the fitted
#     rows themselves, predicted, are compared with membership.csv's point partition.
#  2. Speed: 10,000 new rows (the default data's 500 rows, 20 times over) against 4 chains of
#     the default data (scripts/demo.sh's data and run lengths), on 8 threads, averaged over
#     SPEED_SWEEPS (default 1: the last) recorded sweeps per chain; and the first 100 rows over
#     every recorded sweep, against which the thinned average is compared.
#
# Usage: bench/predict.sh [BUILD_DIR] [WORK_DIR]   (defaults: build, a new folder in /tmp)
# SETS (default 5) and SEPARATION (default 0.8) change part 1; PARTS (default "1 2") chooses the
# parts; THREADS (default 4) are part 1's threads of velmora-predict.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=${2:-$(mktemp -d /tmp/velmora-predict-bench.XXXXXX)}
mkdir -p "$work"
cd "$work"
echo "Work folder: $work"
sets=${SETS:-5}
separation=${SEPARATION:-0.8}
parts=${PARTS:-1 2}
threads=${THREADS:-4}
bin=$build/tools

# velmora-init's last line is the velmora command of its state (with the recommended settings and
# a seed, which is replaced here).
fit() { # RUN_DIR SEED VELMORA-OPTIONS... -- INIT-OPTIONS...
  local dir=$1 seed=$2
  shift 2
  local sampler=()
  while [[ $1 != -- ]]; do sampler+=("$1"); shift; done
  shift
  "$bin/velmora-init" "$@" --run-dir "$dir" >"$dir.init.txt"
  local command
  command=$(tail -n 1 "$dir.init.txt")
  command=${command% --seed *}
  # shellcheck disable=SC2086
  ${command} --seed "$seed" "${sampler[@]}" >"$dir/velmora.log"
}

layout=(--J 40 --CnsIndx 10 --OrdIndx 25 --Q 2 --G 3)
[[ " $parts " == *" 1 "* ]] && for s in $(seq 1 "$sets"); do
  "$bin/velmora-simulate" --N 500 "${layout[@]}" --separation "$separation" --missing-rate 0.05 \
    --seed "$s" --output-dir "set$s/data" >/dev/null
  # Rows 1 ... 400 are fitted, 401 ... 500 are new.
  head -n 400 "set$s/data/Y.txt" >"set$s/fit.txt"
  tail -n 100 "set$s/data/Y.txt" >"set$s/new.txt"
  fit "set$s/run" "$s" --Burnin 300 --MaxIter 600 --Thin 5 --Verb 1000 -- \
    --data "set$s/fit.txt" --N 400 "${layout[@]}" --missing keep --seed "$s"
  "$bin/velmora-summary" --output-dir "set$s/run/Output" --write-dir "set$s/summary" >/dev/null
  "$bin/velmora-predict" "set$s/run" --summary-dir "set$s/summary" --data "set$s/new.txt" \
    --threads "$threads" --write "set$s/new.csv" >/dev/null
  "$bin/velmora-predict" "set$s/run" --summary-dir "set$s/summary" --data "set$s/fit.txt" \
    --threads "$threads" --write "set$s/fitted.csv" >/dev/null
done

[[ " $parts " == *" 1 "* ]] && SETS=$sets /usr/bin/python3 - <<'EOF'
import csv, math, os

def ari(a, b):
    n = len(a)
    pairs = lambda counts: sum(c * (c - 1) / 2 for c in counts)
    joint, ra, rb = {}, {}, {}
    for x, y in zip(a, b):
        joint[x, y] = joint.get((x, y), 0) + 1
        ra[x] = ra.get(x, 0) + 1
        rb[y] = rb.get(y, 0) + 1
    index, sa, sb = pairs(joint.values()), pairs(ra.values()), pairs(rb.values())
    expected = sa * sb / (n * (n - 1) / 2)
    top = (sa + sb) / 2
    return 1.0 if top == expected else (index - expected) / (top - expected)

rows = lambda fn: list(csv.DictReader(open(fn)))
bins = {}
print("set  ARI fitted (point)  ARI new (predicted)  difference  fitted rows predicted as membership.csv's point")
worst_gap, worst_agree, sums = 0.0, 1.0, [0.0, 0.0]
for s in range(1, int(os.environ["SETS"]) + 1):
    truth = [int(x) for x in open(f"set{s}/data/truth/groups.txt").read().split()]
    member = rows(f"set{s}/summary/membership.csv")
    new = rows(f"set{s}/new.csv")
    fitted = rows(f"set{s}/fitted.csv")
    a_fit = ari([int(r["point"]) for r in member], truth[:400])
    a_new = ari([int(r["point"]) for r in new], truth[400:])
    agree = sum(r["point"] == f["point"] for r, f in zip(member, fitted)) / len(member)
    worst_gap, worst_agree = max(worst_gap, abs(a_new - a_fit)), min(worst_agree, agree)
    sums = [sums[0] + a_fit, sums[1] + a_new]
    print(f"{s:3d}  {a_fit:18.3f}  {a_new:19.3f}  {a_new - a_fit:10.3f}  {agree:.3f}")
    # The predicted groups are the summary's: the share right is counted against the true groups
    # matched to them, each summary group to the true group it shares the most fitted rows with.
    match = {}
    for g in {r["point"] for r in member}:
        ts = [t for r, t in zip(member, truth[:400]) if r["point"] == g]
        match[g] = max(set(ts), key=ts.count)
    for r, t in zip(new, truth[400:]):
        top = 1 - float(r["uncertainty"])
        b = min(int(top * 10), 9)
        right, total = bins.get(b, (0, 0))
        bins[b] = (right + (match.get(r["point"]) == t), total + 1)
sets = int(os.environ["SETS"])
print(f"mean ARI over the sets: fitted {sums[0] / sets:.3f}, new {sums[1] / sets:.3f}, "
      f"difference {(sums[1] - sums[0]) / sets:+.3f}")
print(f"largest |ARI new - ARI fitted| {worst_gap:.3f} (target at most 0.02); "
      f"smallest share of fitted rows predicted as their point group {worst_agree:.3f} (target 0.98)")
print("largest probability  rows  mean stated  share right  gap")
for b in sorted(bins):
    right, total = bins[b]
    stated = [1 - float(r["uncertainty"]) for s in range(1, int(os.environ["SETS"]) + 1)
              for r in rows(f"set{s}/new.csv") if min(int((1 - float(r["uncertainty"])) * 10), 9) == b]
    mean = sum(stated) / len(stated)
    note = "" if total >= 50 else "  (fewer than 50 rows: not judged)"
    print(f"{b / 10:.1f} to {(b + 1) / 10:.1f}  {total:10d}  {mean:11.3f}  {right / total:11.3f}  "
          f"{right / total - mean:+.3f}{note}")
EOF

[[ " $parts " == *" 2 "* ]] || exit 0
# Part 2: the default data, 4 chains of scripts/demo.sh's run lengths, 2 threads each.
"$bin/velmora-simulate" --seed 1 --output-dir default/data >/dev/null
for c in 1 2 3 4; do
  fit "default/chain$c" "$c" --Burnin 300 --MaxIter 600 --Thin 10 --Verb 1000 --threads 2 -- \
    --data default/data/Y.txt --seed 1 --threads 2 &
done
wait
"$bin/velmora-summary" --output-dir default/chain1/Output --output-dir default/chain2/Output \
  --output-dir default/chain3/Output --output-dir default/chain4/Output --threads 8 \
  --write-dir default/summary >/dev/null
for k in $(seq 20); do cat default/data/Y.txt; done >default/new.txt
chains=(default/chain1 default/chain2 default/chain3 default/chain4)
timed() { # LABEL ARGS...
  local label=$1 start end
  shift
  start=$(date +%s.%N)
  "$bin/velmora-predict" "${chains[@]}" --summary-dir default/summary --threads 8 "$@"
  end=$(date +%s.%N)
  echo "$label: $(/usr/bin/python3 -c "print(f'{$end - $start:.1f}')") s"
}
sweeps=${SPEED_SWEEPS:-1}
head -n 100 default/data/Y.txt >default/first100.txt
timed "10,000 new rows, $sweeps sweeps per chain, 8 threads" --data default/new.txt \
  --sweeps "$sweeps" --write default/new.csv
timed "100 rows, every recorded sweep, 8 threads" --data default/first100.txt \
  --write default/all.csv
/usr/bin/python3 - <<'EOF'
import csv
rows = lambda fn: list(csv.DictReader(open(fn)))
all_, thin = rows("default/all.csv"), rows("default/new.csv")[:100]
member = rows("default/summary/membership.csv")
columns = [k for k in all_[0] if k.startswith("p") and k[1:].isdigit()]
gap = max(abs(float(a[k]) - float(b[k])) for a, b in zip(all_, thin) for k in columns)
same = sum(a["point"] == b["point"] for a, b in zip(all_, thin)) / len(all_)
fitted = sum(a["point"] == m["point"] for a, m in zip(all_, member)) / len(all_)
print(f"thinned against every sweep: largest probability difference {gap:.3g}, "
      f"same most probable group {same:.3f}; every sweep against membership.csv's point {fitted:.3f}")
EOF
