#!/usr/bin/env bash
# Do the summary's warnings tell good runs from bad ones? On the chains of a finished
# bench/realdata/run.sh, velmora-summary over the CHAINS chains of each combination (data set, Q,
# start, allocation step), and a line per combination: whether the chains agree (every pair's
# adjusted Rand index of their point partitions at least 0.9: one mode), the R-hat of the
# log-likelihood over all chains, the warnings and notes of warnings.csv by kind, and the verdict:
# chains that agree with an R-hat of the log-likelihood at most 1.01 should get no warning, chains
# that disagree always one. Prints the table of bench/README.md and writes it to
# RESULT_DIR/warnings.md.
#
# Usage: bash bench/realdata/warnings.sh RESULT_DIR   (the folder of run.sh)
# Settings from the environment: THREADS=2 (velmora-summary --threads), SUMMARY_ARGS (more options
# of velmora-summary, e.g. "--rhat-max 1.05").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin="$root/build"
out=$(cd "$1" && pwd)
THREADS=${THREADS:-2}
read -r -a extra <<<"${SUMMARY_ARGS:-}"
[ -f "$out/manifest.csv" ] || { echo "warnings.sh: $out/manifest.csv is missing (run run.sh first)" >&2; exit 1; }

mkdir -p "$out/combined"
# The combinations, in the manifest's order, each with its chains' folders.
tail -n +2 "$out/manifest.csv" | awk -F, '{ key = $1 "-Q" $2 "-" $3 "-" $4; if (!(key in seen)) { seen[key] = 1; order[++n] = key } dirs[key] = dirs[key] " " $7 } END { for (k = 1; k <= n; ++k) print order[k] dirs[order[k]] }' |
  while read -r key dirs; do
    args=()
    for d in $dirs; do args+=(--output-dir "$d/Output"); done
    "$bin/tools/velmora-summary" "${args[@]}" --threads "$THREADS" "${extra[@]}" \
      --write-dir "$out/combined/$key" >"$out/combined/$key.txt"
  done

python3 - "$out" <<'PY' | tee "$out/warnings.md"
import csv, os, sys
out = sys.argv[1]
rows = []
order = []
with open(f"{out}/manifest.csv") as f:
    for r in csv.DictReader(f):
        key = f"{r['data']}-Q{r['Q']}-{r['start']}-{r['allocation']}"
        if key not in order:
            order.append(key)
print("| data | Q | start | allocation | agreeing pairs | R-hat of the log-likelihood | warnings | notes | expected | verdict |")
print("|---|---|---|---|---|---|---|---|---|---|")
tally = {}
for key in order:
    d = f"{out}/combined/{key}"
    data, q, start, allocation = key.split("-")
    pairs = list(csv.DictReader(open(f"{d}/chain_agreement.csv")))
    agree = sum(float(p["ari"]) >= 0.9 for p in pairs)
    rhat = [r["rhat"] for r in csv.DictReader(open(f"{d}/diagnostics.csv"))
            if r["chain"] == "all" and r["quantity"] == "loglik"]
    rhat = float(rhat[0]) if rhat and rhat[0] != "NA" else float("nan")
    signs = list(csv.DictReader(open(f"{d}/warnings.csv")))
    def kinds(severity):
        seen = []
        for s in signs:
            if s["severity"] == severity and s["kind"] not in seen:
                seen.append(s["kind"])
        return seen
    warned, noted = kinds("warning"), kinds("note")
    if agree < len(pairs):
        expected, ok = "warning", "modes" in warned
    elif rhat <= 1.01:
        expected, ok = "none", not warned
    else:
        expected, ok = "(either)", None
    verdict = "-" if ok is None else ("yes" if ok else "NO")
    tally.setdefault(expected, [0, 0])
    tally[expected][0] += 1
    tally[expected][1] += ok is True
    print(f"| {data} | {q[1:]} | {start} | {allocation} | {agree}/{len(pairs)} | {rhat:.3f} | "
          f"{', '.join(warned) or 'none'} | {', '.join(noted) or 'none'} | {expected} | {verdict} |")
print()
for expected, (n, ok) in tally.items():
    if expected != "(either)":
        print(f"expected {expected}: {ok} of {n} as expected")
    else:
        print(f"chains that agree with an R-hat of the log-likelihood above 1.01: {n}")
PY
