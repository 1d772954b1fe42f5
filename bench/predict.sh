#!/usr/bin/env bash
# Groups for new observations, judged against the truth of simulated data (bench/README.md):
#  1. For each separation of SEPARATIONS, on SETS simulated mixed data sets of N rows
#     (continuous, ordinal and nominal variables, 5 % of the entries missing): fit one chain on
#     the first N - NEW rows, then velmora-predict the last NEW. The adjusted Rand index of the
#     new rows' most probable groups against the true ones is compared with that of the fitted
#     rows' point partition (per set, and its mean and spread over the sets); the largest group
#     probability is compared with the share of rows it gets right (bins of 0.1 pooled over the
#     sets, judged from 50 rows); and the fitted rows themselves, predicted, are compared with
#     membership.csv's point partition and with each row's most probable group there.
#  2. Speed: 10,000 new rows (the default data's 500 rows, 20 times over) against 4 chains of
#     the default data (scripts/demo.sh's data and run lengths), on 8 threads, over every
#     recorded sweep (SPEED_SWEEPS per chain instead, if set); and the first 100 rows with
#     --settle 0 (the quadrature for every row and sweep), against which they are compared.
#
# Usage: bench/predict.sh [BUILD_DIR] [WORK_DIR]   (defaults: build, a new folder in /tmp)
# SETS (default 5), N (2000), NEW (400) and SEPARATIONS (default "0.4 1.0") change part 1;
# PARTS (default "1 2") chooses the parts; THREADS (default 4) are part 1's threads of
# velmora-predict, FIT_JOBS (default 2) the sets fitted at once.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=${2:-$(mktemp -d /tmp/velmora-predict-bench.XXXXXX)}
mkdir -p "$work"
cd "$work"
echo "Work folder: $work"
sets=${SETS:-5}
n=${N:-2000}
new=${NEW:-400}
separations=${SEPARATIONS:-0.4 1.0}
parts=${PARTS:-1 2}
threads=${THREADS:-4}
fit_jobs=${FIT_JOBS:-2}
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
one_set() { # FOLDER SEPARATION SEED
  local d=$1 separation=$2 s=$3 fitted=$((n - new))
  [[ -f $d/fitted.csv ]] && return 0  # done in this work folder before
  "$bin/velmora-simulate" --N "$n" "${layout[@]}" --separation "$separation" \
    --missing-rate 0.05 --seed "$s" --output-dir "$d/data" >/dev/null
  head -n "$fitted" "$d/data/Y.txt" >"$d/fit.txt"
  tail -n "$new" "$d/data/Y.txt" >"$d/new.txt"
  fit "$d/run" "$s" --Burnin 300 --MaxIter 600 --Thin 5 --Verb 1000 -- \
    --data "$d/fit.txt" --N "$fitted" "${layout[@]}" --missing keep --seed "$s"
  "$bin/velmora-summary" --output-dir "$d/run/Output" --write-dir "$d/summary" >/dev/null
  "$bin/velmora-predict" "$d/run" --summary-dir "$d/summary" --data "$d/new.txt" \
    --threads "$threads" --write "$d/new.csv" >/dev/null
  "$bin/velmora-predict" "$d/run" --summary-dir "$d/summary" --data "$d/fit.txt" \
    --threads "$threads" --write "$d/fitted.csv" >/dev/null
}

if [[ " $parts " == *" 1 "* ]]; then
  for separation in $separations; do
    for s in $(seq 1 "$sets"); do
      mkdir -p "sep$separation/set$s"
      one_set "sep$separation/set$s" "$separation" "$s" &
      while (($(jobs -rp | wc -l) >= fit_jobs)); do wait -n; done
    done
  done
  wait
  for separation in $separations; do
    echo "Separation $separation: $sets sets of N $n, the last $new rows new"
    SETS=$sets N=$n NEW=$new DIR="sep$separation" /usr/bin/python3 - <<'EOF'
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
sets, n, new, d = (int(os.environ["SETS"]), int(os.environ["N"]), int(os.environ["NEW"]),
                   os.environ["DIR"])
fitted_n = n - new
print("set  ARI fitted (point)  ARI new (predicted)  difference  ARI fitted (predicted)  "
      "predicted = point  predicted = membership's most probable")
diffs, fits, news, refits, agree_point, agree_top = [], [], [], [], [], []
bins = {}
for s in range(1, sets + 1):
    truth = [int(x) for x in open(f"{d}/set{s}/data/truth/groups.txt").read().split()]
    member = rows(f"{d}/set{s}/summary/membership.csv")
    new_rows = rows(f"{d}/set{s}/new.csv")
    fitted = rows(f"{d}/set{s}/fitted.csv")
    columns = [k for k in member[0] if k.startswith("p") and k[1:].isdigit()]
    a_fit = ari([int(r["point"]) for r in member], truth[:fitted_n])
    a_new = ari([int(r["point"]) for r in new_rows], truth[fitted_n:])
    a_refit = ari([int(r["point"]) for r in fitted], truth[:fitted_n])
    point = sum(r["point"] == f["point"] for r, f in zip(member, fitted)) / len(member)
    top = sum(max(columns, key=lambda k: float(r[k]))[1:] == f["point"]
              for r, f in zip(member, fitted)) / len(member)
    fits.append(a_fit), news.append(a_new), diffs.append(a_new - a_fit), refits.append(a_refit)
    agree_point.append(point), agree_top.append(top)
    print(f"{s:3d}  {a_fit:18.3f}  {a_new:19.3f}  {a_new - a_fit:+10.3f}  {a_refit:21.3f}  "
          f"{point:17.3f}  {top:.3f}")
    # The predicted groups are the summary's: the share right is counted against the true groups
    # matched to them, each summary group to the true group it shares the most fitted rows with.
    match = {}
    for g in {r["point"] for r in member}:
        ts = [t for r, t in zip(member, truth[:fitted_n]) if r["point"] == g]
        match[g] = max(set(ts), key=ts.count)
    for r, t in zip(new_rows, truth[fitted_n:]):
        p = 1 - float(r["uncertainty"])
        b = min(int(p * 10), 9)
        bins.setdefault(b, []).append((p, match.get(r["point"]) == t))

m = sum(diffs) / sets
sd = math.sqrt(sum((v - m) ** 2 for v in diffs) / (sets - 1)) if sets > 1 else float("nan")
print(f"mean ARI over the sets: fitted {sum(fits) / sets:.3f}, new {sum(news) / sets:.3f}; "
      f"difference {m:+.3f}, sd over the sets {sd:.3f}, standard error of the mean "
      f"{sd / math.sqrt(sets):.3f} (target: within 0.02); the fitted rows predicted "
      f"{sum(refits) / sets:.3f}, {(sum(refits) - sum(fits)) / sets:+.3f} from their point "
      f"partition on the same rows")
print(f"fitted rows predicted in their point group: {min(agree_point):.3f} to "
      f"{max(agree_point):.3f}, mean {sum(agree_point) / sets:.3f} (target 0.98); in "
      f"membership.csv's most probable group: {min(agree_top):.3f} to {max(agree_top):.3f}, "
      f"mean {sum(agree_top) / sets:.3f}")
print("largest probability  rows  mean stated  share right  gap")
for b in sorted(bins):
    cases = bins[b]
    stated = sum(p for p, _ in cases) / len(cases)
    right = sum(ok for _, ok in cases) / len(cases)
    note = "" if len(cases) >= 50 else "  (fewer than 50 rows: not judged)"
    print(f"{b / 10:.1f} to {(b + 1) / 10:.1f}  {len(cases):10d}  {stated:11.3f}  {right:11.3f}  "
          f"{right - stated:+.3f}{note}")
EOF
  done
fi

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
for _ in $(seq 20); do cat default/data/Y.txt; done >default/new.txt
chains=(default/chain1 default/chain2 default/chain3 default/chain4)
timed() { # LABEL ARGS...
  local label=$1 start end
  shift
  start=$(date +%s.%N)
  "$bin/velmora-predict" "${chains[@]}" --summary-dir default/summary --threads 8 "$@"
  end=$(date +%s.%N)
  echo "$label: $(/usr/bin/python3 -c "print(f'{$end - $start:.1f}')") s"
}
sweeps=(${SPEED_SWEEPS:+--sweeps "$SPEED_SWEEPS"})
label="every recorded sweep"
[[ -n ${SPEED_SWEEPS:-} ]] && label="$SPEED_SWEEPS sweeps per chain"
head -n 100 default/data/Y.txt >default/first100.txt
timed "10,000 new rows, $label, 8 threads" --data default/new.txt "${sweeps[@]}" \
  --write default/new.csv
timed "100 rows, $label, --settle 0 (the quadrature for every row), 8 threads" \
  --data default/first100.txt "${sweeps[@]}" --settle 0 --write default/exact.csv
/usr/bin/python3 - <<'EOF'
import csv
rows = lambda fn: list(csv.DictReader(open(fn)))
exact, fast = rows("default/exact.csv"), rows("default/new.csv")[:100]
member = rows("default/summary/membership.csv")
columns = [k for k in exact[0] if k.startswith("p") and k[1:].isdigit()]
gap = max(abs(float(a[k]) - float(b[k])) for a, b in zip(exact, fast) for k in columns)
same = sum(a["point"] == b["point"] for a, b in zip(exact, fast)) / len(exact)
fitted = sum(a["point"] == m["point"] for a, m in zip(fast, member)) / len(fast)
print(f"settled by bounds against the quadrature: largest probability difference {gap:.3g}, "
      f"same most probable group {same:.3f}; against membership.csv's point {fitted:.3f}")
EOF
