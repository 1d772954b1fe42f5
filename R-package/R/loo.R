# Leave-one-out cross-validation and WAIC of a run from its pointwise log-likelihood.

#' Approximate leave-one-out cross-validation of a run
#'
#' Pareto-smoothed importance sampling (PSIS-LOO) of the loo package on the
#' observed-data log-likelihood of every observation at every scored sweep
#' (`fit$pointwise`, from `read_velmora(..., pointwise = TRUE)`, which runs
#' `velmora-summary --pointwise`). The relative efficiency of each
#' observation's importance ratios comes from its chains
#' ([loo::relative_eff()]); chains that differ in length keep the last
#' sweeps of each, as many as the shortest has. Models fitted to the same
#' data and scored on the same variables (`variables` of [read_velmora()])
#' are ranked by [loo::loo_compare()].
#'
#' @param x A `"velmora"` object from [read_velmora()] with pointwise values.
#' @param ... Passed on to [loo::loo()] (for instance `cores`).
#' @return A `psis_loo` object of the loo package.
#' @examples
#' # The package's tiny run, whose summary holds pointwise.csv.
#' fit <- read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
#' suppressWarnings(loo(fit))
#' # Two models of your own, each read with pointwise = TRUE:
#' # loo::loo_compare(loo(read_velmora(c("a1", "a2"), pointwise = TRUE)),
#' #                  loo(read_velmora(c("b1", "b2"), pointwise = TRUE)))
#' @importFrom loo loo
#' @method loo velmora
#' @export
loo.velmora <- function(x, ...) {
  ll <- pointwise_matrix(x, "loo")
  r_eff <- loo::relative_eff(exp(ll$loglik), chain_id = ll$chain)
  loo::loo(ll$loglik, r_eff = r_eff, ...)
}

#' The widely applicable information criterion of a run
#'
#' [loo::waic()] of the observed-data log-likelihood of every observation at
#' every scored sweep (`fit$pointwise`); see [loo.velmora()].
#'
#' @param x A `"velmora"` object from [read_velmora()] with pointwise values.
#' @param ... Passed on to [loo::waic()].
#' @return A `waic` object of the loo package.
#' @importFrom loo waic
#' @method waic velmora
#' @export
waic.velmora <- function(x, ...) {
  loo::waic(pointwise_matrix(x, "waic")$loglik, ...)
}

#' @importFrom loo loo
#' @export
loo::loo

#' @importFrom loo waic
#' @export
loo::waic

# The scored sweeps x observations matrix and the chain of each row, the chains cut to one length.
pointwise_matrix <- function(x, what) {
  if (is.null(x$pointwise)) {
    stop(what, ": this fit has no pointwise log-likelihood: read it with ",
      "read_velmora(..., pointwise = TRUE), or give a summary_dir written by ",
      "velmora-summary --pointwise",
      call. = FALSE
    )
  }
  chain <- x$pointwise$chain
  kept <- min(table(chain))
  rows <- unlist(lapply(split(seq_along(chain), chain), function(r) utils::tail(r, kept)))
  list(loglik = x$pointwise$loglik[rows, , drop = FALSE], chain = chain[rows])
}
