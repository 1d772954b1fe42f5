# Stacking weights of chains that do not mix, from each chain's leave-one-out predictive density.

#' Stacking weights of the chains
#'
#' Chains that stay in different modes each describe part of the posterior,
#' and pooling them with equal weights states a certainty that no single
#' chain supports. Stacking (Yao, Vehtari and Gelman 2022, "Stacking for
#' non-mixing Bayesian computations: the curse and blessing of
#' multimodal posteriors") weighs the chains by how well their mixture
#' predicts each observation left out: each chain's pointwise
#' leave-one-out log predictive density is estimated by PSIS-LOO on its
#' own sweeps ([loo::loo()], with the chain's relative efficiency), and
#' [loo::stacking_weights()] finds the weights of the chains that maximise
#' the leave-one-out log score of their mixture. Chains in the same mode
#' share their mode's weight; a chain whose mode predicts worse gets
#' little or none.
#'
#' @param x A `"velmora"` object from [read_velmora()] with pointwise values
#'   (`pointwise = TRUE`), of at least one chain.
#' @param ... Passed on to [loo::loo()] (for instance `cores`).
#' @return A data frame with a row per chain: `chain`, `weight` (the
#'   stacking weights, summing to 1), `elpd_loo` and `elpd_loo_se` (the
#'   chain's own estimate and its standard error) and `pareto_k_high` (its
#'   observations with Pareto k above 0.7, whose estimates are unreliable).
#' @examples
#' \dontrun{
#' fit <- read_velmora(c("chain1", "chain2", "chain3"), pointwise = TRUE)
#' chain_weights(fit)
#' }
#' @export
chain_weights <- function(x, ...) {
  if (is.null(x$pointwise)) pointwise_matrix(x, "chain_weights")
  chain <- x$pointwise$chain
  chains <- sort(unique(chain))
  per_chain <- lapply(chains, function(k) {
    loglik <- x$pointwise$loglik[chain == k, , drop = FALSE]
    r_eff <- loo::relative_eff(exp(loglik), chain_id = rep(1L, nrow(loglik)))
    loo::loo(loglik, r_eff = r_eff, ...)
  })
  lpd <- vapply(per_chain, function(l) l$pointwise[, "elpd_loo"], numeric(ncol(x$pointwise$loglik)))
  lpd <- matrix(lpd, ncol = length(chains))
  estimate <- function(l, column) l$estimates["elpd_loo", column]
  data.frame(
    chain = chains,
    # One chain has all the weight (loo's stacking needs two).
    weight = if (length(chains) > 1) as.numeric(loo::stacking_weights(lpd)) else 1,
    elpd_loo = vapply(per_chain, estimate, numeric(1), column = "Estimate"),
    elpd_loo_se = vapply(per_chain, estimate, numeric(1), column = "SE"),
    pareto_k_high = vapply(
      per_chain, function(l) sum(l$diagnostics$pareto_k > 0.7), numeric(1)
    )
  )
}

#' Write the stacking weights of the chains for velmora-summary
#'
#' Writes the chains' weights as the CSV file that `velmora-summary --pool
#' stacked --chain-weights FILE` reads: a header row and one row per chain,
#' `chain`, `weight`, `elpd_loo` and `elpd_loo_se`. The summary then weighs
#' every recorded sweep by its chain's weight over the chain's recorded
#' sweeps, and copies the rows to its `chain_weights.csv`.
#'
#' @param x A `"velmora"` object with pointwise values (as for
#'   [chain_weights()]), or a data frame of [chain_weights()].
#' @param file The file to write.
#' @param ... Passed on to [chain_weights()] when `x` is a `"velmora"` object.
#' @return The data frame of the weights, invisibly.
#' @examples
#' \dontrun{
#' fit <- read_velmora(c("chain1", "chain2"), pointwise = TRUE)
#' write_chain_weights(fit, "weights.csv")
#' # velmora-summary chain1 chain2 --pool stacked --chain-weights weights.csv
#' }
#' @export
write_chain_weights <- function(x, file, ...) {
  weights <- if (inherits(x, "velmora")) chain_weights(x, ...) else x
  if (!is.data.frame(weights) || !all(c("chain", "weight") %in% names(weights))) {
    stop("write_chain_weights: x must be a velmora fit or a data frame of chain_weights()",
      call. = FALSE
    )
  }
  columns <- intersect(c("chain", "weight", "elpd_loo", "elpd_loo_se"), names(weights))
  out <- weights[columns]
  out$weight <- sprintf("%.17g", out$weight)
  utils::write.csv(out, file, row.names = FALSE, quote = FALSE)
  invisible(weights)
}
