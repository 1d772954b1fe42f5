#!/usr/bin/env bash
# The calibration benchmark of the pooling rules: are the stated memberships right as often as
# they say, when the chains are pooled by the best mode, all alike, or weighted by stacking?
#
# For each separation of SEPARATIONS and each of SETS data sets (seeds 1 … SETS), velmora-simulate
# makes a data set (N 400, G 3, Q 2; 6 continuous, 24 ordinal and 30 nominal variables, half of
# each type separating the groups by the separation, in noise deviations). Four chains c = 1 … 4
# start from velmora-init's EM start (its recommended restarts) with --seed c and run with the
# recommended settings (--allocation marginal --adapt-proposals --alpha 1, --seed c) for BURNIN
# burn-in and MAXITER sampling sweeps, every THIN-th recorded. Then:
#   best-mode: velmora-summary --pointwise (the default rule), LOGLIK_SWEEPS scored sweeps per chain
#              (OTHER_LOGLIK_SWEEPS for the other rules, whose scores serve only the modes);
#   stacked:   the R package's write_chain_weights() on that summary's pointwise values (per-chain
#              PSIS-LOO with loo, loo::stacking_weights), then velmora-summary --pool stacked;
#   all:       velmora-summary --pool all.
# Prints, per separation and rule, the calibration pooled over the sets: the rows whose largest
# membership probability falls in 0.5–0.6, …, 0.9–1.0, their mean stated probability and the
# share whose most probable group is their true group (the summary's groups matched to the true
# ones by the permutation that agrees on most observations), for bins of at least 50 rows (the
# others are shown in brackets), and the largest gap over those bins; the chains' agreement (the
# worst pairwise adjusted Rand index of their point partitions, mean and smallest over the sets);
# the ARI of the point estimate with the truth (mean over the sets) and the stacking weights.
#
# Usage: bench/membership-calibration.sh [BUILD_DIR] [OUT_DIR]. Environment: JOBS=6 (data sets
# run at once, one thread each), TABLES_ONLY (set: only the tables of OUT_DIR), SEPARATIONS="1.0 0.5 0.75", SETS=5, BURNIN=2000, MAXITER=8000,
# THIN=8, LOGLIK_SWEEPS=100, OTHER_LOGLIK_SWEEPS=25, INIT_OPTIONS (more options of velmora-init,
# such as "--start kmeans --restarts 1 --select objective" for starts that differ).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
out=${2:-$(mktemp -d /tmp/velmora-calibration.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
JOBS=${JOBS:-6}
SEPARATIONS=${SEPARATIONS:-1.0 0.5 0.75}
SETS=${SETS:-5}
BURNIN=${BURNIN:-2000}
MAXITER=${MAXITER:-8000}
THIN=${THIN:-8}
LOGLIK_SWEEPS=${LOGLIK_SWEEPS:-100}
OTHER_LOGLIK_SWEEPS=${OTHER_LOGLIK_SWEEPS:-25}
INIT_OPTIONS=${INIT_OPTIONS:-}
# A folder of the programs alone (a copy of the build's src/ and tools/) is used as it is.
[ ! -f "$build/build.ninja" ] || ninja -C "$build" -j 4 velmora velmora-init velmora-simulate velmora-summary >/dev/null
# The R package of this tree, in a library of its own.
mkdir -p "$out/R-library"
R CMD INSTALL --no-test-load --library="$out/R-library" "$here/R-package" >"$out/R-install.log" 2>&1
echo "Results in $out"

# One data set: its chains, the three summaries and the weights.
run_set() {
  local separation=$1 seed=$2
  local dir="$out/sep-$separation/set-$seed" layout=(--N 400 --J 60 --CnsIndx 6 --OrdIndx 30 --G 3 --Q 2)
  rm -rf "$dir"
  mkdir -p "$dir"
  "$build/tools/velmora-simulate" "${layout[@]}" --Kord 4 --separation "$separation" \
    --separating 0.5 --seed "$seed" --output-dir "$dir/data" >/dev/null
  local chains=() c command options
  for c in 1 2 3 4; do
    # shellcheck disable=SC2086
    "$build/tools/velmora-init" --data "$dir/data/Y.txt" "${layout[@]}" --seed "$c" $INIT_OPTIONS \
      --run-dir "$dir/chain$c" >"$dir/init$c.log" 2>&1
    # The last line is the velmora command that runs from the state; its folders and layout are
    # kept, the recommended options given here.
    command=$(tail -n 1 "$dir/init$c.log")
    command=${command#* --input-dir }
    read -r -a options <<<"--input-dir ${command%% --allocation *}"
    "$build/src/velmora" "${options[@]}" --Burnin "$BURNIN" --MaxIter "$MAXITER" --Thin "$THIN" \
      --Verb "$((BURNIN + MAXITER + 1))" --allocation marginal --adapt-proposals --alpha 1 \
      --seed "$c" >"$dir/chain$c/velmora.log"
    chains+=("$dir/chain$c")
  done
  # The weights need the pointwise values of many sweeps; the other rules score fewer (their
  # scores serve the modes and diagnostics only).
  local common=(--truth-dir "$dir/data/truth" --loglik-sweeps "$OTHER_LOGLIK_SWEEPS")
  "$build/tools/velmora-summary" "${chains[@]}" --truth-dir "$dir/data/truth" \
    --loglik-sweeps "$LOGLIK_SWEEPS" --pointwise --write-dir "$dir/best-mode" >/dev/null
  "$build/tools/velmora-summary" "${chains[@]}" "${common[@]}" --pool all \
    --write-dir "$dir/all" >/dev/null
  R_LIBS="$out/R-library" Rscript -e '
    args <- commandArgs(TRUE)
    fit <- velmora::read_velmora(args[-(1:2)], summary_dir = args[1], pointwise = TRUE)
    velmora::write_chain_weights(fit, args[2])
  ' "$dir/best-mode" "$dir/weights.csv" "${chains[@]}" >"$dir/weights.log" 2>&1
  "$build/tools/velmora-summary" "${chains[@]}" "${common[@]}" --pool stacked \
    --chain-weights "$dir/weights.csv" --write-dir "$dir/stacked" >/dev/null
  rm -f "$dir/best-mode/pointwise.csv" "$dir"/*/relabelling.csv
}
export -f run_set
export out build BURNIN MAXITER THIN LOGLIK_SWEEPS OTHER_LOGLIK_SWEEPS INIT_OPTIONS

start=$(date +%s)
# TABLES_ONLY=1 prints the tables of the sets already in OUT_DIR.
[ -n "${TABLES_ONLY:-}" ] || for separation in $SEPARATIONS; do
  for seed in $(seq 1 "$SETS"); do echo "$separation $seed"; done
done | xargs -P "$JOBS" -L 1 bash -c 'run_set "$0" "$1" || echo "set $0 $1 failed" >&2'
[ -n "${TABLES_ONLY:-}" ] || echo "Wall time: $(($(date +%s) - start)) s on $JOBS jobs; chains --Burnin $BURNIN --MaxIter" \
  "$MAXITER --Thin $THIN, summaries --loglik-sweeps $LOGLIK_SWEEPS (best-mode, for the" \
  "weights) and $OTHER_LOGLIK_SWEEPS"

# The tables, from the summaries' files.
Rscript -e '
  out <- commandArgs(TRUE)[1]
  separations <- strsplit(commandArgs(TRUE)[2], " ")[[1]]
  rules <- c("best-mode", "all", "stacked")
  perms <- function(n) if (n == 1) list(1) else do.call(c, lapply(seq_len(n), function(i)
    lapply(perms(n - 1), function(p) c(i, setdiff(seq_len(n), i)[p]))))
  ari <- function(a, b) {
    tab <- table(a, b); pairs <- function(x) sum(x * (x - 1) / 2)
    e <- pairs(rowSums(tab)) * pairs(colSums(tab)) / pairs(length(a))
    m <- (pairs(rowSums(tab)) + pairs(colSums(tab))) / 2
    if (m == e) 1 else (pairs(tab) - e) / (m - e)
  }
  breaks <- c(0, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0 + 1e-9)
  for (separation in separations) {
    sets <- Sys.glob(file.path(out, paste0("sep-", separation), "set-*"))
    sets <- sets[order(as.integer(sub(".*set-", "", sets)))]
    sets <- sets[file.exists(file.path(sets, "stacked", "membership.csv"))]
    if (length(sets) == 0) next
    cat(sprintf("\nSeparation %s, %d data sets:\n\n", separation, length(sets)))
    cat("| rule | below 0.5 | 0.5-0.6 | 0.6-0.7 | 0.7-0.8 | 0.8-0.9 | 0.9-1.0 | largest gap |",
      "point ARI |\n")
    cat("|---|---|---|---|---|---|---|---|---|\n")
    for (rule in rules) {
      stated <- right <- numeric(); point_ari <- numeric()
      for (set in sets) {
        truth <- scan(file.path(set, "data", "truth", "groups.txt"), quiet = TRUE) + 1
        m <- read.csv(file.path(set, rule, "membership.csv"))
        prob <- as.matrix(m[grep("^p[0-9]+$", names(m))])
        largest <- apply(prob, 1, max)
        modal <- max.col(prob, ties.method = "first")
        G <- ncol(prob)
        best <- NULL; agree <- -1
        for (p in perms(G)) {
          k <- sum(p[modal] == truth)
          if (k > agree) { agree <- k; best <- p }
        }
        stated <- c(stated, largest); right <- c(right, best[modal] == truth)
        point_ari <- c(point_ari, ari(truth, m$point))
      }
      bin <- cut(stated, breaks, right = FALSE)
      cells <- character(); gap <- 0
      for (b in levels(bin)) {
        k <- which(bin == b)
        if (length(k) == 0) { cells <- c(cells, "0 rows"); next }
        cell <- sprintf("%d rows: %.3f stated, %.3f right", length(k), mean(stated[k]),
          mean(right[k]))
        if (length(k) >= 50) gap <- max(gap, abs(mean(stated[k]) - mean(right[k]))) else
          cell <- paste0("(", cell, ")")
        cells <- c(cells, cell)
      }
      cat("|", rule, "|", paste(cells, collapse = " | "), "|", sprintf("%.3f", gap), "|",
        sprintf("%.2f", mean(point_ari)), "|\n")
    }
    worst <- weights <- character()
    for (set in sets) {
      a <- read.csv(file.path(set, "best-mode", "chain_agreement.csv"))
      worst <- c(worst, sprintf("%.2f", min(a$ari)))
      w <- read.csv(file.path(set, "weights.csv"))
      weights <- c(weights, paste(sprintf("%.2f", w$weight), collapse = "/"))
    }
    cat(sprintf("\nWorst pairwise ARI of the chains per set: %s; stacking weights per set: %s\n",
      paste(worst, collapse = ", "), paste(weights, collapse = "; ")))
  }
' "$out" "$SEPARATIONS" | tee "$out/calibration.md"
