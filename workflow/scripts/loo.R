# results/loo/loo.csv and loo.txt: the models of the grid compared by PSIS-LOO through the R
# package's compare_models(), from the pointwise log-likelihood of every model on the same
# variables (results/G{g}_Q{q}/loo/, velmora-summary --pointwise --variables).
#
# Usage: Rscript loo.R OUT_CSV OUT_TXT VARIABLES MODEL=SUMMARY_DIR:RUN_DIR,RUN_DIR... ...
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 5) stop("usage: loo.R OUT_CSV OUT_TXT VARIABLES MODEL=SUMMARY:RUNS ...")
specs <- args[-(1:3)]
names <- sub("=.*", "", specs)
summary_dirs <- stats::setNames(sub("^[^=]*=([^:]*):.*", "\\1", specs), names)
models <- stats::setNames(lapply(strsplit(sub("^[^:]*:", "", specs), ",", fixed = TRUE), c), names)
variables <- scan(args[3], what = integer(), quiet = TRUE)
result <- tryCatch(
  velmora::compare_models(models, summary_dirs = as.list(summary_dirs), variables = variables),
  error = function(e) {
    message("the models' comparison failed: ", conditionMessage(e))
    quit(status = 1)
  }
)
table <- as.data.frame(unclass(result))[c(
  "model", "elpd_loo", "elpd_loo_se", "p_loo", "pareto_k_high", "elpd_diff", "elpd_diff_se", "rank"
)]
# Six significant digits, as the models' other columns.
for (column in c("elpd_loo", "elpd_loo_se", "p_loo", "elpd_diff", "elpd_diff_se")) {
  table[[column]] <- sprintf("%.6g", table[[column]])
}
utils::write.csv(table, args[1], row.names = FALSE, quote = FALSE)
report <- utils::capture.output(print(result))
writeLines(report, args[2])
for (note in attr(result, "notes")) message(note)
