# results/G{g}_Q{q}/chain_weights.csv: a model's chains weighted by stacking, for
# velmora-summary --pool stacked --chain-weights, from the pointwise log-likelihood of its
# chains (velmora-summary --pointwise, results/G{g}_Q{q}/loo/).
#
# Usage: Rscript chain_weights.R OUT_CSV POINTWISE_SUMMARY_DIR RUN_DIR...
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 3) stop("usage: chain_weights.R OUT_CSV POINTWISE_SUMMARY_DIR RUN_DIR...")
tryCatch(
  {
    fit <- velmora::read_velmora(args[-(1:2)], summary_dir = args[2], parameters = FALSE)
    weights <- velmora::write_chain_weights(fit, args[1])
    message(
      "Chains of ", args[2], " weighted by stacking: ",
      paste(sprintf("%d %.2f", weights$chain, weights$weight), collapse = ", ")
    )
  },
  error = function(e) {
    message("the chains' weights failed: ", conditionMessage(e))
    quit(status = 1)
  }
)
