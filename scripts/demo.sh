#!/usr/bin/env bash
# The main job, end to end on data the project makes itself: simulates the default data set
# (500 observations of 26 continuous, 371 ordinal and 341 nominal variables from 4 groups), builds
# its starting state (continuous columns standardised, groups from the EM start), runs velmora
# with the recommended settings and shortened run lengths, prints a summary of the run against
# the simulation's truth, and writes the run's report (report.html, one HTML page).
# Each run goes to a new folder below runs/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" "$root/build"
bin="$root/build"

run="$root/runs/demo-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run"
cd "$run"
echo "Run folder: $run"

threads=$(nproc)
((threads > 2)) && threads=2

"$bin/tools/velmora-simulate" --seed 1 --output-dir data
# The default start: continuous columns standardised (scaling.csv), groups from the EM start.
"$bin/tools/velmora-init" --data data/Y.txt --restarts 100 --seed 1 --threads "$threads" \
  --run-dir .
burnin=300 maxiter=600
echo "velmora: $burnin burn-in and $maxiter sampling sweeps on $threads threads (standard output in velmora.log)"
# The recommended settings for real data (README): the groups drawn with the factor scores
# integrated out, threshold proposals tuned in the burn-in, a weight prior that keeps the weights
# where the data put them.
"$bin/src/velmora" --Burnin "$burnin" --MaxIter "$maxiter" --Thin 10 --Verb 50 \
  --allocation marginal --adapt-proposals --alpha 1 --threads "$threads" >velmora.log
grep -E '^(Burn|VarSel|J is|Sample)' velmora.log | tr '\n' ' '
echo

# The summary scores every recorded sweep by the model's likelihood, on the run's threads; its
# files (results/) are what the report reads.
"$bin/tools/velmora-summary" . --truth-dir data/truth \
  --MaxIter "$maxiter" --threads "$threads" --write-dir results

# The report of the run: one HTML page.
"$bin/tools/velmora-report" . --summary-dir results --truth-dir data/truth -o report.html >/dev/null
echo "Report: $run/report.html"
