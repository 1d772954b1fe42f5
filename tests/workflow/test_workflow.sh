#!/usr/bin/env bash
# The workflow (workflow/Snakefile) for real on config/tiny.yaml:
#   config  dry runs: a true option passes a bare flag, a false one nothing; entries that the
#           schema refuses stop the workflow naming the entry
#   local   the whole grid with --cores 4, killed while its chains run and resumed with
#           --rerun-incomplete: the resumed chains continue their velmora.log; models.csv
#           complete, with the models' LOO comparison on the variables every chain retained; a
#           second run has nothing to do; on a copy of it, `pool: stacked` weighs each model's
#           chains in its summary by the weights of the R step, without running chains again
#   slurm   a single-node Slurm started here (munged, slurmctld, slurmd on localhost), the grid
#           through workflow/slurm: every chain ran as a Slurm job whose id its job.txt records;
#           a chain requeued while it runs (as on pre-emption) runs again in the same job and
#           continues from its checkpoint (velmora --resume);
#           models.csv complete; a second run has nothing to do
#   failure one model with a bad velmora option, with --keep-going, locally (over the finished
#           local run) and through Slurm: its chains fail and are named, its summary is not made,
#           the other model is summarised; the comparison of the earlier run is set aside as stale
#   resume  the chains killed and resumed locally are those of the uninterrupted Slurm run
# Where Slurm cannot be started the test fails. The daemons it starts are stopped by pid.
#
# Usage: test_workflow.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: test_workflow.sh BUILD_DIR}" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "$(date +%T) $*"; }

for tool in snakemake munged slurmctld slurmd sbatch scontrol squeue python3; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found (scripts/setup.sh installs snakemake, munge and slurm-wlm)"
done

# Nothing of a Slurm or a Snakemake profile this test may run under or beside reaches the runs:
# the local runs are local, and the test's own Slurm gets only the test's settings.
while read -r name; do unset "$name"; done < <(
  compgen -e | grep -E '^((SLURM|SBATCH|SALLOC|SQUEUE)_|SNAKEMAKE_PROFILE$)' || true)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-workflow.XXXXXX")
chmod 755 "$tmp" # munged wants every folder above its socket searchable
daemons=()
snakemake_pid=
slurm_conf=
cleanup() {
  local status=$?
  if [ -n "$snakemake_pid" ]; then
    kill "$snakemake_pid" 2>/dev/null || true
    wait "$snakemake_pid" 2>/dev/null || true
  fi
  if [ -n "$slurm_conf" ]; then
    SLURM_CONF=$slurm_conf timeout 20 scancel --quiet --user="$(id -un)" 2>/dev/null || true
  fi
  # Stop the daemons in the reverse order of their start, each by its pid.
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    kill "${daemons[i]}" 2>/dev/null || true
    wait "${daemons[i]}" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    echo "test_workflow: kept $tmp for inspection" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT

bin=$build

workflow() {
  local workdir=$1
  shift
  snakemake -s "$root/workflow/Snakefile" --directory "$workdir" --config "bin=$bin" "$@"
}

# models.csv has one complete line per model of config/tiny.yaml (G 2 and 3, Q 2, 2 chains of
# 80 recorded sweeps), with a posterior of the occupied groups that sums to 1, and the groups of
# the point estimate, the largest R-hat, the smallest ESS and the index with the true groups that
# the model's summary.txt reports.
check_models() {
  python3 - "$1" <<'PY'
import csv, re, sys
from pathlib import Path
path = sys.argv[1]
with open(path, newline="") as handle:
    reader = csv.DictReader(handle)
    header, rows = reader.fieldnames, list(reader)
expected = (["model", "G", "Q", "chains", "sweeps", "groups_point", "occupied_mean",
             "p_occupied_1", "p_occupied_2", "p_occupied_3", "rhat_max", "ess_min",
             "ari_chains", "ari_truth", "time_s", "time_max_s", "elpd_loo", "elpd_loo_se",
             "p_loo", "pareto_k_high", "elpd_diff", "elpd_diff_se", "rank"])
problems = []
if header != expected:
    problems.append(f"header {header}")
if [row["model"] for row in rows] != ["G2_Q2", "G3_Q2"]:
    problems.append(f"models {[row['model'] for row in rows]}")
for row in rows:
    empty = [name for name in expected if row.get(name, "") == ""]
    if empty:
        problems.append(f"{row['model']}: empty {empty}")
        continue
    g = int(row["G"])
    shares = [float(row[f"p_occupied_{k}"]) for k in range(1, 4)]
    checks = {
        "chains": row["chains"] == "2",
        "sweeps": row["sweeps"] == "160",
        "groups_point": 1 <= int(row["groups_point"]) <= g,
        "occupied_mean": 1 <= float(row["occupied_mean"]) <= g,
        "p_occupied": abs(sum(shares) - 1) < 1e-9 and all(s == 0 for s in shares[g:]),
        "rhat_max": float(row["rhat_max"]) > 0.5,
        "ess_min": float(row["ess_min"]) > 0,
        "ari_chains": -1 <= float(row["ari_chains"]) <= 1,
        "ari_truth": -1 <= float(row["ari_truth"]) <= 1,
        "time": 0 < float(row["time_max_s"]) <= float(row["time_s"]),
    }
    report = (Path(path).parent / row["model"] / "summary.txt").read_text()
    groups = re.search(r"^Groups: (\d+) in the point estimate", report, re.M)
    diagnostics = re.search(r"largest R-hat ([0-9.]+), smallest bulk ESS ([0-9]+), smallest "
                            r"tail ESS ([0-9]+)", report)
    if not groups or not diagnostics:
        problems.append(f"{row['model']}: summary.txt has no groups or diagnostics line")
        continue
    checks["groups_point = report"] = row["groups_point"] == groups[1]
    truth = re.search(r"^Adjusted Rand index with the true groups: point estimate ([0-9.-]+);",
                      report, re.M)
    checks["ari_truth = report"] = bool(truth) and abs(float(row["ari_truth"]) - float(truth[1])) < 5.1e-5
    # The report rounds to 3 decimals and to whole numbers, models.csv to 6 digits.
    checks["rhat_max = report"] = abs(float(row["rhat_max"]) - float(diagnostics[1])) < 5.1e-4
    ess_report = min(int(diagnostics[2]), int(diagnostics[3]))
    checks["ess_min = report"] = abs(float(row["ess_min"]) - ess_report) < 0.51
    problems += [f"{row['model']}: {name} ({row.get(name.split()[0])})"
                 for name, ok in checks.items() if not ok]
# The comparison: both models scored on the variables that every chain of both kept, 40 sweeps of
# each of 2 chains; the best model (rank 1) has the largest elpd_loo, each elpd_diff is the
# model's elpd_loo minus the best's.
results = Path(path).parent
common = None
for chain in sorted(results.glob("G*_Q*/chain*/Output/VarsRetained.txt")):
    kept = {int(word) for word in chain.read_text().split()}
    common = kept if common is None else common & kept
listed = [int(word) for word in (results / "loo" / "variables.txt").read_text().split()]
if listed != sorted(common):
    problems.append(f"loo/variables.txt {listed}, not the common variables {sorted(common)}")
if len(rows) == 2 and not problems:
    elpd = {row["model"]: float(row["elpd_loo"]) for row in rows}
    best = max(elpd, key=elpd.get)
    for row in rows:
        report = (results / row["model"] / "loo.txt").read_text()
        if f"({len(listed)} variables listed by --variables)" not in report:
            problems.append(f"{row['model']}: loo.txt does not score the {len(listed)} variables")
        with open(results / row["model"] / "loo" / "pointwise.csv") as handle:
            lines = handle.read().splitlines()
        if len(lines) != 1 + 2 * 40 or len(lines[0].split(",")) != 2 + 150:
            problems.append(f"{row['model']}: pointwise.csv is not 80 sweeps of 150 observations")
        checks = {
            "rank": row["rank"] == ("1" if row["model"] == best else "2"),
            "elpd_diff": abs(float(row["elpd_diff"]) - (elpd[row["model"]] - elpd[best])) < 0.02,
            "elpd_diff_se": (float(row["elpd_diff_se"]) == 0) == (row["model"] == best),
            "elpd_loo_se": float(row["elpd_loo_se"]) > 0,
            "p_loo": float(row["p_loo"]) > 0,
            "pareto_k_high": 0 <= int(row["pareto_k_high"]) <= 150,
        }
        problems += [f"{row['model']}: {name} ({row[name]})" for name, ok in checks.items() if not ok]
if problems:
    sys.exit(f"{path}: " + "; ".join(problems))
PY
}

chains=(G2_Q2/chain1 G2_Q2/chain2 G3_Q2/chain1 G3_Q2/chain2)

nothing_to_do() {
  local log=$1
  shift
  workflow "$@" -n >"$log" 2>&1 || fail "snakemake -n failed: $(tail -n 20 "$log")"
  grep -q "Nothing to be done" "$log" ||
    fail "a rerun after a finished run has work to do: $(cat "$log")"
}

# --- config --------------------------------------------------------------------------------------
step "config: options as flags, entries the schema refuses"
# A dry run prints every shell command: G2_Q2's chains get the bare flag of a true option, G3_Q2's,
# where the model sets it false, nothing; loglik-sweeps goes to the models' summaries, not to the
# summaries for LOO, which score loo: sweeps.
printf 'velmora: {adapt-proposals: true, alpha: 1}\nmodels:\n  G3_Q2: {adapt-proposals: false}\n' \
  >"$tmp/flags.yaml"
printf 'loglik-sweeps: 20\n' >>"$tmp/flags.yaml"
workflow "$tmp/dry" --configfile "$root/config/tiny.yaml" "$tmp/flags.yaml" -n -p --cores 1 \
  >"$tmp/dry.log" 2>&1 || fail "the dry run failed: $(tail -n 20 "$tmp/dry.log")"
for model in G2_Q2 G3_Q2; do
  line=$(grep -E -- "--output-dir results-tiny/$model/chain1/Output " "$tmp/dry.log" |
    grep -F -- "--alpha 1" | head -n 1) || true
  [ -n "$line" ] || fail "$model: no velmora command in the dry run: $(tail -n 20 "$tmp/dry.log")"
  case $model in
    G2_Q2) [[ $line =~ --adapt-proposals\ --alpha ]] || fail "$model: no bare flag: $line" ;;
    G3_Q2) [[ $line != *adapt-proposals* ]] || fail "$model: a false option was passed: $line" ;;
  esac
  summary=$(grep -F -- "--write-dir results-tiny/$model/summary " "$tmp/dry.log") || true
  [[ $summary == *"--loglik-sweeps 20 "* ]] || fail "$model: summary without --loglik-sweeps 20: $summary"
  loo=$(grep -F -- "--write-dir results-tiny/$model/loo " "$tmp/dry.log") || true
  [[ $loo == *"--loglik-sweeps 40 "* && $loo != *"sweeps 20"* ]] ||
    fail "$model: the LOO summary does not score loo: sweeps alone: $loo"
done
# Each refused config (one line of YAML) and what the message must name.
while IFS='|' read -r entry message; do
  printf '%s\n' "$entry" >"$tmp/refused.yaml"
  if workflow "$tmp/dry" --configfile "$root/config/tiny.yaml" "$tmp/refused.yaml" -n \
    --cores 1 >"$tmp/refused.log" 2>&1; then
    fail "the config entry '$entry' was accepted"
  fi
  grep -qF -- "$message" "$tmp/refused.log" ||
    fail "the refusal of '$entry' does not say '$message': $(tail -n 5 "$tmp/refused.log")"
done <<'CASES'
velmora: {seed: 3}|config: velmora: 'seed' should not be valid
init: {G: 3}|config: init: 'G' should not be valid
G: []|config: G: [] is too short
chains: 0|config: chains: 0 is less than the minimum of 1
models: {G2_Q2: {alpha: [1, 2]}}|config: models: G2_Q2: alpha: [1, 2] is not of type
models: {G9_Q2: {alpha: 1}}|config: models: G9_Q2 not in the grid
loo: {sweep: 5}|config: loo: Additional properties are not allowed ('sweep' was unexpected)
loglik-sweeps: 0|config: loglik-sweeps: 0 is less than the minimum of 1
pool: best|config: pool: 'best' is not one of
CASES
# velmora-init's failure names the chain and the file that keeps its message (Snakemake removes
# the failed job's init.txt).
printf 'init: {no-such-option: 1}\n' >"$tmp/badinit.yaml"
if workflow "$tmp/initfail" --configfile "$root/config/tiny.yaml" "$tmp/badinit.yaml" --cores 1 \
  results-tiny/G2_Q2/chain1/init.txt >"$tmp/initfail.log" 2>&1; then
  fail "velmora-init with an unknown option succeeded"
fi
grep -qF "velmora-init failed on chain 1 of model G2_Q2 (its message in results-tiny/G2_Q2/chain1/init.err): " \
  "$tmp/initfail.log" || fail "velmora-init's failure is not named so: $(tail -n 20 "$tmp/initfail.log")"
grep -qF -- "no-such-option" "$tmp/initfail/results-tiny/G2_Q2/chain1/init.err" ||
  fail "init.err does not hold velmora-init's message: $(cat "$tmp/initfail/results-tiny/G2_Q2/chain1/init.err")"

# --- local ---------------------------------------------------------------------------------------
# Chains of 2,200 sweeps (80 recorded, as in tiny.yaml), long enough to stop them while they run.
printf 'velmora: {MaxIter: 2000, Thin: 25}\n' >"$tmp/long.yaml"
step "local: the tiny grid with --cores 4, killed while its chains run"
workflow "$tmp/local" --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" --cores 4 \
  >"$tmp/local-killed.log" 2>&1 &
snakemake_pid=$!
running=
for _ in $(seq 1200); do
  for point in "$tmp"/local/results-tiny/G*/chain*/Output/checkpoint.bin; do
    [ -e "$point" ] && running=$(dirname "$(dirname "$point")") && break 2
  done
  kill -0 "$snakemake_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$running" ] || fail "no chain ran locally: $(tail -n 40 "$tmp/local-killed.log")"
# Snakemake is killed at once (its jobs stay incomplete), then every velmora it started stops as
# on a termination (writing its checkpoint), each by its pid.
kill -KILL "$snakemake_pid"
wait "$snakemake_pid" 2>/dev/null || true
snakemake_pid=
local_velmoras() { # the pids of the velmora runs of the local workflow
  local pid
  for pid in $(pgrep -f -- "^$build/src/velmora .*--output-dir results-tiny/" || true); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$tmp/local" ] && echo "$pid"
  done
  true
}
for pid in $(local_velmoras); do kill -TERM "$pid" 2>/dev/null || true; done
for _ in $(seq 100); do
  [ -z "$(local_velmoras)" ] && break
  sleep 0.1
done
cp "$running/velmora.log" "$tmp/killed-velmora.log"
step "local: resumed with --rerun-incomplete"
# The killed Snakemake left its lock, which --unlock removes, as its message says.
workflow "$tmp/local" --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" --unlock \
  >"$tmp/unlock.log" 2>&1 || fail "snakemake --unlock failed: $(tail -n 20 "$tmp/unlock.log")"
workflow "$tmp/local" --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" --cores 4 \
  --rerun-incomplete >"$tmp/local.log" 2>&1 ||
  fail "the resumed local run failed: $(tail -n 40 "$tmp/local.log")"
grep -q "continuing the interrupted run of ${running#"$tmp/local/"}/Output" "$tmp/local.log" ||
  fail "$running did not continue from its checkpoint: $(tail -n 40 "$tmp/local.log")"
# The resumed chain's log goes on from what the killed run wrote.
head -c "$(stat -c %s "$tmp/killed-velmora.log")" "$running/velmora.log" |
  cmp -s - "$tmp/killed-velmora.log" ||
  fail "$running/velmora.log does not begin with the lines of the killed run: $(head -n 3 "$running/velmora.log")"
[ "$(stat -c %s "$running/velmora.log")" -gt "$(stat -c %s "$tmp/killed-velmora.log")" ] ||
  fail "$running/velmora.log has nothing of the resumed run"
check_models "$tmp/local/results-tiny/models.csv" || fail "local models.csv"
for chain in "${chains[@]}"; do
  grep -qx "scheduler = local" "$tmp/local/results-tiny/$chain/job.txt" ||
    fail "$chain: job.txt does not say it ran locally"
done
nothing_to_do "$tmp/local-rerun.log" "$tmp/local" --configfile "$root/config/tiny.yaml" \
  "$tmp/long.yaml" --cores 4

step "local: pool: stacked, on a copy of the finished run"
# The chains stay; each model's summary weighs them by the weights of its chain_weights.csv.
cp -a "$tmp/local" "$tmp/stacked"
printf 'pool: stacked\n' >"$tmp/stacked.yaml"
workflow "$tmp/stacked" --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" "$tmp/stacked.yaml" \
  --cores 2 -p >"$tmp/stacked.log" 2>&1 ||
  fail "the run with pool: stacked failed: $(tail -n 40 "$tmp/stacked.log")"
for model in G2_Q2 G3_Q2; do
  grep -qF -- "--pool stacked --chain-weights results-tiny/$model/chain_weights.csv" \
    "$tmp/stacked.log" || fail "$model: no velmora-summary --pool stacked in the run"
  weights=$tmp/stacked/results-tiny/$model/summary/chain_weights.csv
  [ -s "$weights" ] || fail "$model: the summary wrote no chain_weights.csv"
  head -n 1 "$weights" | grep -q "^chain,weight,elpd_loo,elpd_loo_se" ||
    fail "$model: chain_weights.csv: $(head -n 2 "$weights")"
  grep -q "^Chains weighted by stacking: 1 " "$tmp/stacked/results-tiny/$model/summary.txt" ||
    fail "$model: summary.txt does not give the weights"
done
if grep -q "rule velmora:" "$tmp/stacked.log"; then fail "pool: stacked ran chains again"; fi
rm -rf "$tmp/stacked"

# --- failure: a bad option for one model ---------------------------------------------------------
printf 'models:\n  G2_Q2: {sig_MH: -1}\n' >"$tmp/bad.yaml"

# check_failure WORKDIR LOG NAMING BEFORE: the run of config/tiny.yaml and long.yaml with bad.yaml
# in WORKDIR, with --keep-going, fails; LOG names each chain of G2_Q2 in a line matching NAMING
# (with C for the chain), whose velmora.log holds velmora's message; G2_Q2 has no new summary (none
# or that of BEFORE, the results of an earlier run, when not empty), G3_Q2 its line, and no
# models.csv is there.
check_failure() {
  local workdir=$1 log=$2 naming=$3 before=$4 c
  shift 4
  if workflow "$workdir" --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" "$tmp/bad.yaml" \
    --keep-going "$@" >"$log" 2>&1; then
    fail "a run with a failing chain exited 0"
  fi
  for c in 1 2; do
    grep -q "${naming//C/$c}" "$log" ||
      fail "the failure does not name chain $c of G2_Q2: $(tail -n 40 "$log")"
    grep -q -- "--sig_MH" "$workdir/results-tiny/G2_Q2/chain$c/velmora.log" ||
      fail "chain $c of G2_Q2: velmora.log does not hold velmora's message"
  done
  if [ -e "$workdir/results-tiny/G2_Q2/summary.txt" ]; then
    [ -n "$before" ] && cmp -s "$before/G2_Q2/summary.txt" "$workdir/results-tiny/G2_Q2/summary.txt" ||
      fail "G2_Q2 was summarised after its chains failed"
  fi
  [ ! -e "$workdir/results-tiny/models.csv" ] || fail "a models.csv is there after G2_Q2 failed"
  [ -s "$workdir/results-tiny/G3_Q2/model.csv" ] || fail "G3_Q2 did not finish while G2_Q2 failed"
}

step "failure: G2_Q2 with --sig_MH -1, --keep-going, over the finished local run"
cp -r "$tmp/local/results-tiny" "$tmp/local-before"
check_failure "$tmp/local" "$tmp/failure.log" "velmora failed on chain C of model G2_Q2" \
  "$tmp/local-before" --cores 4
# The earlier comparison and G2_Q2's line are set aside, unchanged, and said so; G3_Q2's line,
# whose chains did not change, stays.
for file in models.csv G2_Q2/model.csv loo/loo.csv; do
  cmp -s "$tmp/local-before/$file" "$tmp/local/results-tiny/$file.stale" ||
    fail "$file of the earlier run was not set aside as $file.stale"
done
[ ! -e "$tmp/local/results-tiny/G2_Q2/model.csv" ] || fail "G2_Q2's stale model.csv stayed"
cmp -s "$tmp/local-before/G3_Q2/model.csv" "$tmp/local/results-tiny/G3_Q2/model.csv" ||
  fail "G3_Q2's current model.csv was changed"
grep -q "no longer describe the chains on disk.*models.csv.stale" "$tmp/failure.log" ||
  fail "the failed run does not say that models.csv is stale: $(tail -n 10 "$tmp/failure.log")"

# --- Slurm ---------------------------------------------------------------------------------------
step "slurm: starting munged, slurmctld and slurmd in $tmp/slurm"
s=$tmp/slurm
mkdir -p "$s/munge" "$s/state" "$s/spool" "$s/log"
chmod 755 "$s" "$s/munge"
dd if=/dev/urandom of="$s/munge/munge.key" bs=1024 count=1 status=none
chmod 600 "$s/munge/munge.key"
munged --foreground --key-file="$s/munge/munge.key" --socket="$s/munge/munge.socket" \
  --pid-file="$s/munge/munged.pid" --log-file="$s/munge/munged.log" \
  --seed-file="$s/munge/munged.seed" >"$s/log/munged.out" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do [ -S "$s/munge/munge.socket" ] && break; sleep 0.1; done
[ -S "$s/munge/munge.socket" ] || fail "munged did not start: $(cat "$s/log/munged.out")"

# Two free ports, so that this test never meets another Slurm on the machine.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in sockets])')
node=$(slurmd -C | head -n 1) # NodeName=<short hostname> CPUs=... RealMemory=...
[[ $node == NodeName=* ]] || fail "slurmd -C does not describe this node: $node"
user=$(id -un)
cat >"$s/slurm.conf" <<CONF
ClusterName=velmora-test
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$s/munge/munge.socket
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/log/slurmctld.log
SlurmdLogFile=$s/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
slurm_conf=$s/slurm.conf
export SLURM_CONF=$slurm_conf
slurmctld -D -f "$SLURM_CONF" >"$s/log/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" >"$s/log/slurmd.out" 2>&1 &
daemons+=($!)
for _ in $(seq 60); do
  [ "$(sinfo --noheader --format=%T 2>/dev/null)" = idle ] && break
  sleep 0.5
done
[ "$(sinfo --noheader --format=%T 2>/dev/null)" = idle ] ||
  fail "Slurm did not start: $(tail -n 5 "$s/log/slurmctld.out" "$s/log/slurmd.out")"

step "slurm: the tiny grid through workflow/slurm, one chain requeued while it runs"
# Snakemake polls its cluster jobs every 10 s, or every second where CI=true.
CI=true workflow "$tmp/cluster" --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" \
  --profile "$root/workflow/slurm" >"$tmp/cluster.log" 2>&1 &
snakemake_pid=$!
# The first chain whose velmora has written its first checkpoint is running: requeue its job,
# as a pre-emption does, and let it start again at once (Slurm holds a requeued job back for two
# minutes).
requeued=
for _ in $(seq 1200); do
  for job in "$tmp"/cluster/results-tiny/G*/chain*/job.txt; do
    if [ -s "$job" ] && grep -q "^host = " "$job" && [ -e "$(dirname "$job")/Output/checkpoint.bin" ]; then
      requeued=$(dirname "$job")
      break 2
    fi
  done
  kill -0 "$snakemake_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$requeued" ] || fail "no chain started through Slurm: $(tail -n 40 "$tmp/cluster.log")"
requeued_id=$(sed -n 's/^job_id = //p' "$requeued/job.txt")
scontrol requeue "$requeued_id" || fail "cannot requeue job $requeued_id of $requeued"
for _ in $(seq 100); do
  [[ $(scontrol show job --oneliner "$requeued_id") == *"JobState=PENDING"* ]] && break
  sleep 0.1
done
scontrol update JobId="$requeued_id" StartTime=now ||
  fail "cannot release the requeued job $requeued_id"
wait "$snakemake_pid" || fail "the Slurm run failed: $(tail -n 40 "$tmp/cluster.log")"
snakemake_pid=
check_models "$tmp/cluster/results-tiny/models.csv" || fail "Slurm models.csv"
submitted=$(grep -o "with external jobid '[0-9]*'" "$tmp/cluster.log" | grep -o '[0-9]*' | sort -u)
for chain in "${chains[@]}"; do
  job=$tmp/cluster/results-tiny/$chain/job.txt
  grep -qx "scheduler = slurm" "$job" || fail "$chain did not run through Slurm: $(cat "$job")"
  id=$(sed -n 's/^job_id = //p' "$job")
  [[ $id =~ ^[0-9]+$ ]] || fail "$chain: job.txt records no Slurm job id: $(cat "$job")"
  grep -qx "$id" <<<"$submitted" || fail "$chain: job $id is not one the workflow submitted"
  shown=$(scontrol show job --oneliner "$id")
  [[ $shown == *"JobName=velmora."* && $shown == *"JobState=COMPLETED"* ]] ||
    fail "$chain: Slurm job $id is not a completed velmora job: $shown"
done
if ! grep -qx "job_id = $requeued_id" "$requeued/job.txt" ||
  ! grep -qx "restarts = 1" "$requeued/job.txt"; then
  fail "$requeued: job $requeued_id did not run the chain again: $(cat "$requeued/job.txt")"
fi
# It continued from its checkpoint, and finished: no checkpoint is left.
grep -q "continuing the interrupted run" "$tmp"/cluster/slurm-logs/velmora/*-"$requeued_id".out ||
  fail "$requeued: the requeued job did not continue from its checkpoint: $(cat \
    "$tmp"/cluster/slurm-logs/velmora/*-"$requeued_id".out)"
[ ! -e "$requeued/Output/checkpoint.bin" ] || fail "$requeued: a finished chain kept its checkpoint"
CI=true nothing_to_do "$tmp/cluster-rerun.log" "$tmp/cluster" \
  --configfile "$root/config/tiny.yaml" "$tmp/long.yaml" --profile "$root/workflow/slurm"

step "resume: the chains killed and resumed locally are those of the Slurm run"
local_chain=${running#"$tmp/local/results-tiny/"}
for file in Z_mean.txt ngNew.txt piNew.txt lambdaNew.txt indNew.txt; do
  cmp -s "$tmp/local-before/$local_chain/Output/$file" "$tmp/cluster/results-tiny/$local_chain/Output/$file" ||
    fail "$local_chain: the resumed local chain's $file differs from the Slurm run's"
done
cmp -s "$tmp/local-before/loo/loo.csv" "$tmp/cluster/results-tiny/loo/loo.csv" ||
  fail "the LOO comparison of the resumed local run differs from the Slurm run's"

step "slurm: failure of G2_Q2 with --sig_MH -1, --keep-going"
CI=true check_failure "$tmp/cluster-failure" "$tmp/cluster-failure.log" \
  "Slurm job [0-9]* ended FAILED: velmora.g2.q2.cC," "" --profile "$root/workflow/slurm"

step "test_workflow: local, failure and Slurm runs all as expected"
