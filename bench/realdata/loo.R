# Compares the models of several runs of run.sh by PSIS-LOO, set by set: every (run, Q) of a data
# set is one model (its chains pooled as velmora-summary pools them), scored on the variables that
# every chain of every model of the set retained, by the R package's compare_models(). Prints a
# table per set, each model's ARI (its chains' point partitions, from the run's chains.csv) beside
# its elpd_loo and its difference from the best model, and writes OUT/loo.csv.
#
# Usage: Rscript loo.R OUT LABEL=RESULT_DIR [LABEL=RESULT_DIR ...]
# Settings from the environment: LOO_SWEEPS=100 (recorded sweeps scored per chain), THREADS=4.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: loo.R OUT LABEL=RESULT_DIR [LABEL=RESULT_DIR ...]")
out <- args[[1]]
runs <- stats::setNames(sub("^[^=]*=", "", args[-1]), sub("=.*", "", args[-1]))
sweeps <- as.integer(Sys.getenv("LOO_SWEEPS", "100"))
threads <- Sys.getenv("THREADS", "4")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

chains <- do.call(rbind, lapply(names(runs), function(label) {
  table <- utils::read.csv(file.path(runs[[label]], "chains.csv"), stringsAsFactors = FALSE)
  table$run <- label
  table
}))
chains$model <- sprintf("%s Q%d", chains$run, chains$Q)
if (anyDuplicated(unique(chains[c("model", "start", "allocation", "alpha")])$model)) {
  stop("loo.R: a run holds several starts, allocation steps or alphas for one Q: give each its own")
}

rows <- list()
for (data in unique(chains$data)) {
  these <- chains[chains$data == data, ]
  models <- split(these$dir[order(these$chain)], these$model[order(these$chain)])
  if (length(models) < 2) next
  result <- velmora::compare_models(models,
    loglik_sweeps = sweeps,
    summary_args = c("--threads", threads)
  )
  table <- as.data.frame(unclass(result))
  ari <- vapply(table$model, function(m) {
    paste(sprintf("%.2f", these$ari_point[these$model == m][order(these$chain[these$model == m])]),
      collapse = " "
    )
  }, "")
  median_ari <- vapply(table$model, function(m) stats::median(these$ari_point[these$model == m]), 0)
  rows[[data]] <- data.frame(
    data = data, table[c("model", "elpd_loo", "elpd_loo_se", "p_loo", "pareto_k_high")],
    elpd_diff = table$elpd_diff, elpd_diff_se = table$elpd_diff_se, rank = table$rank,
    ari_median = unname(median_ari), ari = unname(ari),
    variables = paste(attr(result, "variables"), collapse = " ")
  )
}
all <- do.call(rbind, rows)
utils::write.csv(all, file.path(out, "loo.csv"), row.names = FALSE)

cat("| data | model | ARI of the chains | elpd_loo ± se | elpd_diff ± se | p_loo | k > 0.7 |\n")
cat("|---|---|---|---|---|---|---|\n")
for (k in order(all$data, all$rank)) {
  r <- all[k, ]
  cat(sprintf(
    "| %s | %s | %s | %.1f ± %.1f | %s | %.1f | %d |\n", r$data, r$model, r$ari,
    r$elpd_loo, r$elpd_loo_se,
    if (r$rank == 1) "0 (best)" else sprintf("%.1f ± %.1f", r$elpd_diff, r$elpd_diff_se),
    r$p_loo, r$pareto_k_high
  ))
}
